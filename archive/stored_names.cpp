// A file is opened by the path it was found under, but stored under a name resolved as a path,
// so that it cannot point outside the directory it is extracted into. The archive says it was
// made on MS-DOS, so readers take '\' for a separator too, and a leading letter and ':' for a
// drive: both are dealt with here as such a reader would see them.
//
// Readers create a stored name's leading parts as directories, so a name that is a file in one
// member must not be a leading part of another ("d" and "d/x"), in either order of meeting them.
// The stored file names are kept back to back, with a hash table over them and a set of them in
// byte order. A new name's leading parts are looked up in the table (one pass over the name
// gives the hash of each), and the set tells whether an earlier name begins with the new one and
// '/', since all such names follow each other there. So the memory is the names' bytes and a few
// words per name, however many parts they have, and checking a name costs about its length and
// the logarithm of the number of names.
#include "archive/stored_names.h"

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/slot_table.h"
#include "archive/zip_records.h"

struct StoredName {
    int32_t offset;  // in stored_text
    int32_t length;
    int32_t entry;   // the file entry that has it
    uint32_t hash;
};
static std::string stored_text;  // the stored names, back to back
static std::vector<StoredName> stored;
static std::string_view text_of(int32_t k) {
    return {stored_text.data() + stored[static_cast<size_t>(k)].offset,
            static_cast<size_t>(stored[static_cast<size_t>(k)].length)};
}
// Open addressing over stored, kept at most half full: a number in stored + 1 (0: free).
static int32_t* slots = nullptr;
static int32_t slot_capacity = 0;  // a power of two
// Numbers in stored, by their names in byte order ('/' included as it stands).
struct ByName {
    using is_transparent = void;
    bool operator()(int32_t a, int32_t b) const { return text_of(a) < text_of(b); }
    bool operator()(int32_t a, std::string_view b) const { return text_of(a) < b; }
    bool operator()(std::string_view a, int32_t b) const { return a < text_of(b); }
};
static std::set<int32_t, ByName> in_order;

void reset_stored_names() {
    std::free(slots);
    slots = nullptr;
    slot_capacity = 0;
    std::string().swap(stored_text);
    std::vector<StoredName>().swap(stored);
    in_order.clear();
}

// A drive: a letter and ':'.
static bool is_drive(const char* part, int32_t length) {
    const char letter = static_cast<char>(part[0] | 0x20);
    return length >= 2 && part[1] == ':' && letter >= 'a' && letter <= 'z';
}

int32_t resolve_stored_name(char* path) {
    int32_t out = 0;  // the name so far is path[0..out), never longer than what it came from
    char* part = path;
    for (;;) {
        char* end = part;
        while (*end != '\0' && *end != '/' && *end != '\\') end++;
        const bool last = *end == '\0';
        // Where the name begins, also after ".." has taken everything away ("C:D:x" is "x").
        while (out == 0 && is_drive(part, static_cast<int32_t>(end - part))) part += 2;
        const int32_t length = static_cast<int32_t>(end - part);
        if (length == 2 && part[0] == '.' && part[1] == '.') {
            while (out > 0 && path[out - 1] != '/') out--;
            if (out > 0) out--;
        } else if (length > 0 && !(length == 1 && part[0] == '.')) {
            if (out > 0) path[out++] = '/';
            std::memmove(path + out, part, static_cast<size_t>(length));
            out += length;
        }
        if (last) break;
        part = end + 1;
    }
    path[out] = '\0';
    return out;
}

// FNV-1a, a byte at a time, so that one pass over a name gives the hash of each of its parts.
constexpr uint32_t hash_start = 2166136261u;
static uint32_t hash_step(uint32_t hash, char c) { return (hash ^ static_cast<uint8_t>(c)) * 16777619u; }

// The slot of the length bytes at key (of hash): the one that holds them, or the free slot where
// they go.
static int32_t& slot_of(const char* key, int32_t length, uint32_t hash) {
    const uint32_t mask = static_cast<uint32_t>(slot_capacity - 1);
    for (uint32_t k = hash & mask;; k = (k + 1) & mask) {
        int32_t& slot = slots[k];
        if (slot == 0) return slot;
        const StoredName& name = stored[static_cast<size_t>(slot - 1)];
        if (name.hash == hash && text_of(slot - 1) == std::string_view(key, static_cast<size_t>(length))) {
            return slot;
        }
    }
}

// Makes room for one more name in the table: doubles it when it is half full.
static void make_room() {
    const auto count = static_cast<int32_t>(stored.size());
    if (count * 2 < slot_capacity) return;
    std::free(slots);  // the names themselves tell where each goes
    slots = doubled_table<int32_t>(&slot_capacity);
    const uint32_t mask = static_cast<uint32_t>(slot_capacity - 1);
    for (int32_t k = 0; k < count; k++) {
        uint32_t at = stored[static_cast<size_t>(k)].hash & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = k + 1;
    }
}

// The path of a file entry, as the console shows it.
static std::string shown_path(int32_t entry) {
    char path[path_buffer_size];
    entry_file_path(path, entry);
    return shown(path);
}

// Ends the run: the name of length bytes at name would be the file of entry first and a
// directory of the file at path, or the other way round.
[[noreturn]] static void fail_file_and_directory(int32_t first, const char* path, const char* name,
                                                 int32_t length) {
    const std::string both = std::string(name, static_cast<size_t>(length));
    fail_run("Error: %s and %s cannot both be stored: %s would be a file and a directory\n",
             shown_path(first).c_str(), shown(path).c_str(), shown(both.c_str()).c_str());
}

// The first file entry whose stored name begins with directory (which ends in '/'), or -1.
static int32_t first_entry_below(std::string_view directory) {
    int32_t first = -1;
    for (auto at = in_order.lower_bound(directory); at != in_order.end(); ++at) {
        if (!text_of(*at).starts_with(directory)) break;
        const int32_t entry = stored[static_cast<size_t>(*at)].entry;
        if (first < 0 || entry < first) first = entry;
    }
    return first;
}

bool claim_stored_name(const char* path, const char* name, const struct stat& st, int32_t entry) {
    char stored_name[path_buffer_size];
    std::strcpy(stored_name, recurse ? path : name);
    const int32_t length = resolve_stored_name(stored_name);
    if (length == 0) fail_run("Error: %s resolves to an empty name\n", shown(path).c_str());
    if (length > max_stored_name) {
        fail_run("Error: name too long to store (over %d bytes): %s\n", max_stored_name,
                 shown(stored_name).c_str());
    }
    // The hash of the whole name, and of the name up to each '/' (its directory parts).
    int32_t part_ends[max_stored_name / 2 + 1];
    uint32_t part_hashes[max_stored_name / 2 + 1];
    int32_t parts = 0;
    uint32_t hash = hash_start;
    for (int32_t k = 0; k < length; k++) {
        if (stored_name[k] == '/') {
            part_ends[parts] = k;
            part_hashes[parts++] = hash;
        }
        hash = hash_step(hash, stored_name[k]);
    }
    make_room();
    const int32_t same = slot_of(stored_name, length, hash);
    if (same != 0) {
        const StoredName& first = stored[static_cast<size_t>(same - 1)];
        const FileEntry& first_entry = file_table[first.entry];
        if (first_entry.device == static_cast<uint64_t>(st.st_dev) &&
            first_entry.inode == static_cast<uint64_t>(st.st_ino)) {
            return false;
        }
        fail_run("Error: %s and %s would both be stored as %s\n", shown_path(first.entry).c_str(),
                 shown(path).c_str(), shown(stored_name).c_str());
    }
    stored_name[length] = '/';  // for a moment: the name as a directory
    const int32_t below = first_entry_below(std::string_view(stored_name, static_cast<size_t>(length) + 1));
    stored_name[length] = '\0';
    if (below >= 0) fail_file_and_directory(below, path, stored_name, length);
    // No two stored names are a file and a directory, so at most one leading part is a file.
    while (parts-- > 0) {
        const int32_t part = slot_of(stored_name, part_ends[parts], part_hashes[parts]);
        if (part != 0) {
            fail_file_and_directory(stored[static_cast<size_t>(part - 1)].entry, path, stored_name,
                                    part_ends[parts]);
        }
    }
    const auto number = static_cast<int32_t>(stored.size());
    stored.push_back({static_cast<int32_t>(stored_text.size()), length, entry, hash});
    stored_text.append(stored_name, static_cast<size_t>(length));
    slot_of(stored_name, length, hash) = number + 1;
    in_order.insert(number);
    return true;
}
