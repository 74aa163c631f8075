// A file is opened by the path it was found under, but stored under a name resolved as a path,
// so that it cannot point outside the directory it is extracted into. The archive says it was
// made on MS-DOS, so readers take '\' for a separator too, and a leading letter and ':' for a
// drive: both are dealt with here as such a reader would see them.
//
// Readers create a stored name's leading parts as directories, so a name that is a file in one
// member must not be a leading part of another ("d" and "d/x"), in either order of meeting them.
// One open-addressing table, kept at most half full, holds every stored file name and every
// leading directory part of one, with which it is. A new name is looked up as a file; its
// directory parts are looked up from the deepest up, and the walk stops at the first that is
// there, since the parts above it came in with it. So each part is hashed once per run however
// many files share it, and checking a name costs about its length.
#include "archive/stored_names.h"

#include <cstring>
#include <string>

#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/slot_table.h"
#include "archive/zip_records.h"

// A stored name, or a leading directory part of one: the first length bytes of the stored name
// at offset in stored_text.
struct NameSlot {
    uint32_t hash;
    int32_t entry_plus_one;  // the entry that brought it in, + 1 (0: a free slot)
    int32_t offset;
    int32_t length;
    bool is_directory;
};
static NameSlot* slots = nullptr;
static int32_t slot_capacity = 0;  // a power of two
static int32_t slot_count = 0;
static std::string stored_text;  // the stored names, back to back

void reset_stored_names() {
    std::free(slots);
    slots = nullptr;
    slot_capacity = 0;
    slot_count = 0;
    stored_text.clear();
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

// Makes room for one more slot: doubles the table when it is half full.
static void make_room() {
    if (slot_count * 2 < slot_capacity) return;
    const int32_t old_capacity = slot_capacity;
    NameSlot* old = slots;
    slots = doubled_table<NameSlot>(&slot_capacity);
    const uint32_t mask = static_cast<uint32_t>(slot_capacity - 1);
    for (int32_t k = 0; k < old_capacity; k++) {
        if (old[k].entry_plus_one == 0) continue;
        uint32_t at = old[k].hash & mask;
        while (slots[at].entry_plus_one != 0) at = (at + 1) & mask;
        slots[at] = old[k];
    }
    std::free(old);
}

// The slot of the length bytes at key (of hash): the one that holds them, or the free slot where
// they go. Call make_room first.
static NameSlot& slot_of(const char* key, int32_t length, uint32_t hash) {
    const uint32_t mask = static_cast<uint32_t>(slot_capacity - 1);
    for (uint32_t k = hash & mask;; k = (k + 1) & mask) {
        NameSlot& slot = slots[k];
        if (slot.entry_plus_one == 0) return slot;
        if (slot.hash == hash && slot.length == length &&
            std::memcmp(stored_text.data() + slot.offset, key, static_cast<size_t>(length)) == 0) {
            return slot;
        }
    }
}

// The path of the entry that brought slot in, as the console shows it.
static std::string shown_first_path(const NameSlot& slot) {
    char path[path_buffer_size];
    entry_file_path(path, slot.entry_plus_one - 1);
    return shown(path);
}

// Ends the run: the name of length bytes at name would be the file of slot's entry and a
// directory of the file at path, or the other way round.
[[noreturn]] static void fail_file_and_directory(const NameSlot& slot, const char* path, const char* name,
                                                 int32_t length) {
    const std::string both = std::string(name, static_cast<size_t>(length));
    fail_run("Error: %s and %s cannot both be stored: %s would be a file and a directory\n",
             shown_first_path(slot).c_str(), shown(path).c_str(), shown(both.c_str()).c_str());
}

bool claim_stored_name(const char* path, const char* name, const struct stat& st, int32_t entry) {
    char stored[path_buffer_size];
    std::strcpy(stored, recurse ? path : name);
    const int32_t length = resolve_stored_name(stored);
    if (length == 0) fail_run("Error: %s resolves to an empty name\n", shown(path).c_str());
    if (length > max_stored_name) {
        fail_run("Error: name too long to store (over %d bytes): %s\n", max_stored_name,
                 shown(stored).c_str());
    }
    // The hash of the whole name, and of the name up to each '/' (its directory parts).
    int32_t part_ends[max_stored_name / 2 + 1];
    uint32_t part_hashes[max_stored_name / 2 + 1];
    int32_t parts = 0;
    uint32_t hash = hash_start;
    for (int32_t k = 0; k < length; k++) {
        if (stored[k] == '/') {
            part_ends[parts] = k;
            part_hashes[parts++] = hash;
        }
        hash = hash_step(hash, stored[k]);
    }
    make_room();
    const NameSlot& same = slot_of(stored, length, hash);
    if (same.entry_plus_one != 0 && same.is_directory) fail_file_and_directory(same, path, stored, length);
    if (same.entry_plus_one != 0) {
        const FileEntry& first = file_table[same.entry_plus_one - 1];
        if (first.device == static_cast<uint64_t>(st.st_dev) && first.inode == static_cast<uint64_t>(st.st_ino)) {
            return false;
        }
        fail_run("Error: %s and %s would both be stored as %s\n", shown_first_path(same).c_str(),
                 shown(path).c_str(), shown(stored).c_str());
    }
    const auto offset = static_cast<int32_t>(stored_text.size());
    stored_text.append(stored, static_cast<size_t>(length));
    // Its directory parts, from the deepest up.
    while (parts-- > 0) {
        const int32_t part = part_ends[parts];
        make_room();
        NameSlot& slot = slot_of(stored, part, part_hashes[parts]);
        if (slot.entry_plus_one != 0 && !slot.is_directory) fail_file_and_directory(slot, path, stored, part);
        if (slot.entry_plus_one != 0) break;  // and every part above it with it
        slot = {part_hashes[parts], entry + 1, offset, part, true};
        slot_count++;
    }
    make_room();
    slot_of(stored, length, hash) = {hash, entry + 1, offset, length, false};
    slot_count++;
    return true;
}
