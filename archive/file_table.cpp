// Gathering turns file specifications into the file table, in the order the archive will hold
// the members: specifications in command-line order, names in directory-listing order, and the
// contents of a directory appended when the entry loop reaches it (breadth-first). Strings live
// back to back in one name buffer and entries refer to them by offset, so both heap areas can
// grow by reallocation without fixing anything up.
//
// Only regular files and directories are gathered, and each directory is expanded once, by its
// first path. A directory, list file or name that is there but cannot be read ends the run: an
// archive that silently lacks part of what was asked for is worse than none. Each file's stored
// name is checked as it is added (stored_names), and so is everything that could later overrun
// a 4,096-byte path buffer or wrap a 32-bit field: its path, its size and the member count.
#include "archive/file_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/console.h"
#include "archive/listing.h"
#include "archive/options.h"
#include "archive/slot_table.h"
#include "archive/stored_names.h"
#include "engine/pass.h"

FileEntry* file_table = nullptr;
int32_t entry_count = 0;
int32_t entry_capacity = 0;
char* name_buffer = nullptr;
int32_t name_used = 0;
int32_t name_capacity = 0;

static int32_t file_entry_count = 0;  // entries that will become members
// Directories expanded so far, by identity, in an open-addressing table kept at most half full.
struct ExpandedSlot {
    uint64_t device;
    uint64_t inode;
    bool used;
};
static ExpandedSlot* expanded = nullptr;
static int32_t expanded_capacity = 0;  // a power of two
static int32_t expanded_count = 0;
// The archive's files: an old one it replaces and the one being written.
constexpr int max_excluded = 2;
static int excluded_count = 0;
static uint64_t excluded_device[max_excluded];
static uint64_t excluded_inode[max_excluded];

void init_file_table() {
    std::free(file_table);
    std::free(name_buffer);
    entry_count = 0;
    entry_capacity = initial_entry_capacity;
    file_table = static_cast<FileEntry*>(std::malloc(sizeof(FileEntry) * initial_entry_capacity));
    name_used = 0;
    name_capacity = initial_name_capacity;
    name_buffer = static_cast<char*>(std::malloc(static_cast<size_t>(initial_name_capacity)));
    if (file_table == nullptr || name_buffer == nullptr) fail_run("Error: malloc failed\n");
    file_entry_count = 0;
    std::free(expanded);
    expanded = nullptr;
    expanded_capacity = 0;
    expanded_count = 0;
    reset_stored_names();
    forget_listings();
    excluded_count = 0;
}

void exclude_file_identity(uint64_t device, uint64_t inode) {
    const int slot = excluded_count < max_excluded ? excluded_count++ : max_excluded - 1;
    excluded_device[slot] = device;
    excluded_inode[slot] = inode;
}

static bool is_excluded(const struct stat& st) {
    for (int k = 0; k < excluded_count; k++) {
        if (static_cast<uint64_t>(st.st_dev) == excluded_device[k] &&
            static_cast<uint64_t>(st.st_ino) == excluded_inode[k]) {
            return true;
        }
    }
    return false;
}

int32_t append_name(const char* s, int32_t len) {
    const int64_t needed = static_cast<int64_t>(name_used) + len + 1;
    if (needed > name_capacity) {
        if (needed > INT32_MAX) fail_run("Error: malloc failed\n");
        int64_t capacity = static_cast<int64_t>(name_capacity) * 2;
        if (capacity < needed) capacity = needed;
        if (capacity > INT32_MAX) capacity = INT32_MAX;
        char* grown = static_cast<char*>(std::realloc(name_buffer, static_cast<size_t>(capacity)));
        if (grown == nullptr) fail_run("Error: malloc failed\n");
        name_buffer = grown;
        name_capacity = static_cast<int32_t>(capacity);
    }
    const int32_t offset = name_used;
    std::memcpy(name_buffer + offset, s, static_cast<size_t>(len));
    name_buffer[offset + len] = '\0';
    name_used = offset + len + 1;
    return offset;
}

// Puts the identity into the first free slot of its probe sequence in the table of expanded
// directories, unless it is there already; returns whether it was put.
static bool note_expanded(uint64_t device, uint64_t inode) {
    const uint64_t hash = inode * 0x9E3779B97F4A7C15ull ^ device * 0xC2B2AE3D27D4EB4Full;
    const uint32_t mask = static_cast<uint32_t>(expanded_capacity - 1);
    for (uint32_t k = static_cast<uint32_t>(hash >> 32) & mask;; k = (k + 1) & mask) {
        ExpandedSlot& slot = expanded[k];
        if (!slot.used) {
            slot = {device, inode, true};
            expanded_count++;
            return true;
        }
        if (slot.device == device && slot.inode == inode) return false;
    }
}

// True the first time a directory (by device and inode) is to be expanded in the run. A second
// path to it, through links or given twice, is passed over, and so is every loop.
static bool first_expansion(uint64_t device, uint64_t inode) {
    if (expanded_count * 2 >= expanded_capacity) {
        const int32_t old_capacity = expanded_capacity;
        ExpandedSlot* old = expanded;
        expanded = doubled_table<ExpandedSlot>(&expanded_capacity);
        expanded_count = 0;
        for (int32_t k = 0; k < old_capacity; k++) {
            if (old[k].used) note_expanded(old[k].device, old[k].inode);
        }
        std::free(old);
    }
    return note_expanded(device, inode);
}

static FileEntry* new_entry() {
    if (entry_count >= entry_capacity) {
        if (entry_capacity > INT32_MAX / 2) fail_run("Error: malloc failed\n");
        const int32_t capacity = entry_capacity * 2;
        auto* grown = static_cast<FileEntry*>(
            std::realloc(file_table, sizeof(FileEntry) * static_cast<size_t>(capacity)));
        if (grown == nullptr) fail_run("Error: malloc failed\n");
        file_table = grown;
        entry_capacity = capacity;
    }
    FileEntry* e = &file_table[entry_count];
    std::memset(e, 0, sizeof *e);
    return e;
}

void dos_time_date(time_t mtime, uint16_t* dos_time, uint16_t* dos_date) {
    const struct tm* t = std::localtime(&mtime);
    if (t == nullptr || t->tm_year + 1900 < 1980) {
        *dos_time = 0;
        *dos_date = (1 << 5) | 1;  // 1980-01-01 00:00:00
        return;
    }
    if (t->tm_year + 1900 > 2107) {
        *dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);  // 23:59:58
        *dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);  // 2107-12-31
        return;
    }
    *dos_time = static_cast<uint16_t>((t->tm_hour << 11) + (t->tm_min << 5) + (t->tm_sec >> 1));
    *dos_date = static_cast<uint16_t>(((t->tm_year + 1900 - 1980) << 9) + ((t->tm_mon + 1) << 5) +
                                      t->tm_mday);
}

// The '/' between a directory string and a name: none after an empty directory string, and
// none after the root's, which is "/" itself.
static const char* separator_for(const char* dir) {
    return dir[0] == '\0' || std::strcmp(dir, "/") == 0 ? "" : "/";
}

// Joins a directory string and a name with separator_for into out; returns the length, or -1
// when it would not fit a path buffer.
static int32_t join_path(char* out, const char* dir, const char* name) {
    const size_t dir_length = std::strlen(dir);
    const size_t name_length = std::strlen(name);
    const size_t separator_length = std::strlen(separator_for(dir));
    const size_t length = dir_length + separator_length + name_length;
    if (length > static_cast<size_t>(path_buffer_size - 1)) {
        out[0] = '\0';
        return -1;
    }
    char* p = out;
    std::memcpy(p, dir, dir_length);
    p += dir_length;
    if (separator_length > 0) *p++ = '/';
    std::memcpy(p, name, name_length + 1);
    return static_cast<int32_t>(length);
}

// Ends the run: path is there but cannot be read (errno says why).
[[noreturn]] static void fail_unreadable(const char* path) {
    const char* reason = std::strerror(errno);
    fail_run("Error: %s could not be read: %s\n", shown(path).c_str(), reason);
}

// Appends the entry for a name listed in the directory of the string at dir_offset, when it is
// a regular file or (with -r) a directory, and it is not the archive, another run's unfinished
// one or a file that has its stored name already.
static void add_listed_name(int32_t dir_offset, const char* name) {
    char path[path_buffer_size];
    const char* dir = name_buffer + dir_offset;
    const int32_t path_length = join_path(path, dir, name);
    if (path_length < 0) {
        fail_run("Error: path too long (over %d bytes): %s%s%s\n", path_buffer_size - 1,
                 shown(dir).c_str(), separator_for(dir), shown(name).c_str());
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        // Gone since the listing, a dangling link or a link loop: nothing is there to be read.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
        fail_unreadable(path);
    }
    uint8_t attributes = 0x20;
    if (S_ISDIR(st.st_mode)) {
        if (!recurse) return;
        attributes = 0x30;
    } else if (!S_ISREG(st.st_mode)) {
        return;  // FIFOs, sockets and devices: opening or reading one can block or never end
    }
    if (is_excluded(st)) return;  // the archive is never its own input
    if (attributes == 0x20 && is_temporary_archive_name(name)) return;
    if (attributes == 0x20 && !claim_stored_name(path, name, st, entry_count)) return;
    if (attributes == 0x30 && path_length + 2 > path_buffer_size - 1) {
        fail_run("Error: path too long (over %d bytes): %s/*\n", path_buffer_size - 1, shown(path).c_str());
    }
    if (attributes == 0x20 && st.st_size > max_pass_bytes) {
        fail_run("Error: %s is too large (over %d bytes)\n", shown(path).c_str(), max_pass_bytes);
    }
    if (attributes == 0x20 && file_entry_count >= max_members) {
        fail_run("Error: too many files (an archive holds at most %d)\n", max_members);
    }
    FileEntry* e = new_entry();
    e->dir_offset = dir_offset;
    e->attributes = attributes;
    e->uncompressed_size = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    e->device = static_cast<uint64_t>(st.st_dev);
    e->inode = static_cast<uint64_t>(st.st_ino);
    dos_time_date(st.st_mtime, &e->dos_time, &e->dos_date);
    e->name_offset = append_name(name, static_cast<int32_t>(std::strlen(name)));
    entry_count++;
    if (attributes == 0x20) file_entry_count++;
}

// Appends the entries for the names of listing (of the directory string at dir_offset) that
// match pattern. With is_expansion, the listing counts as the directory's expansion: no other
// path to it is expanded later.
static void gather_listing(int32_t dir_offset, Listing& listing, const char* pattern, bool is_expansion) {
    if (!listing.exists) return;
    if (is_expansion && listing.has_identity) first_expansion(listing.device, listing.inode);
    std::vector<int32_t> found;
    matching_names(listing, pattern, &found);
    for (const int32_t at : found) add_listed_name(dir_offset, listing.names.data() + at);
}

// gather_files, with a listing kept since the caller last forgot them, when one is of the same
// directory string.
static void gather_specification(const char* filespec) {
    // Split at the last separator: the directory string (with '\' made '/') and the pattern.
    const char* last_separator = nullptr;
    for (const char* p = filespec; *p != '\0'; p++) {
        if (*p == '/' || *p == '\\') last_separator = p;
    }
    size_t split = last_separator != nullptr ? static_cast<size_t>(last_separator - filespec) : 0;
    if (last_separator == filespec) split = 1;  // "/name": the directory string is the root, "/"
    const char* pattern = last_separator != nullptr ? last_separator + 1 : filespec;
    const int32_t dir_offset = append_name(filespec, static_cast<int32_t>(split));
    for (int32_t k = dir_offset; k < dir_offset + static_cast<int32_t>(split); k++) {
        if (name_buffer[k] == '\\') name_buffer[k] = '/';
    }
    // A listing has no "." or "..": as the last part they name the directory itself, as its own
    // name in its parent's listing would (with -r an entry expanded in its turn, else nothing).
    if (std::strcmp(pattern, ".") == 0 || std::strcmp(pattern, "..") == 0) {
        if (recurse) add_listed_name(dir_offset, pattern);
        return;
    }
    // With -r, a pattern that takes every name ("*", or none at all) expands the directory just
    // as an entry of it would, so a link met later that leads back to it is passed over. A
    // narrower pattern takes only some names: the directory's other files still come through
    // its own entry, if there is one.
    Listing& listing = remembered_listing(name_buffer + dir_offset);
    gather_listing(dir_offset, listing, pattern, recurse && std::strspn(pattern, "*") == std::strlen(pattern));
}

void gather_files(const char* filespec) {
    gather_specification(filespec);
    forget_listings();
}

// gather_list_file, with the listings remembered until the caller forgets them.
static void gather_list(const char* path) {
    // A list's names may name files made while it was being written (a pipe, a FIFO): a listing
    // read before it was opened would not hold them.
    forget_listings();
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;  // no such list: nothing to gather
        fail_unreadable(path);
    }
    // The whole list, however many reads it takes (a pipe hands it over in pieces), so that no
    // name is cut where one read ends; one byte is kept free for the NUL after the last token.
    int64_t capacity = list_read_size + 1;
    char* list = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
    if (list == nullptr) fail_run("Error: malloc failed\n");
    int64_t got = 0;
    for (;;) {
        if (got + list_read_size + 1 > capacity) {
            capacity *= 2;
            char* grown = capacity > INT32_MAX ? nullptr
                                               : static_cast<char*>(std::realloc(list, static_cast<size_t>(capacity)));
            if (grown == nullptr) fail_run("Error: malloc failed\n");
            list = grown;
        }
        const ssize_t n = ::read(fd, list + got, list_read_size);
        if (n < 0) fail_unreadable(path);
        if (n == 0) break;
        got += n;
    }
    ::close(fd);
    list[got] = '\0';
    // Tokens are runs of bytes above 0x20; each is cut off in place by the byte that follows.
    int64_t k = 0;
    while (k < got) {
        while (k < got && static_cast<uint8_t>(list[k]) <= 0x20) k++;
        if (k >= got) break;
        const int64_t start = k;
        while (k < got && static_cast<uint8_t>(list[k]) > 0x20) k++;
        list[k] = '\0';
        gather_specification(list + start);
        k++;
    }
    std::free(list);
}

void gather_list_file(const char* path) {
    gather_list(path);
    forget_listings();
}

void gather_specifications(int count, char** arguments, int lists_end) {
    if (count <= 0) {
        gather_specification("*");
    } else {
        for (int k = 0; k < count; k++) {
            if (k < lists_end && arguments[k][0] == '@') gather_list(arguments[k] + 1);
            else gather_specification(arguments[k]);
        }
    }
    forget_listings();
    if (entry_count < 1) fail_run("No files found\n");
}

void expand_directory(int32_t i) {
    if (!first_expansion(file_table[i].device, file_table[i].inode)) return;
    // The path found on disk is the directory string as it is: a '\' in it is part of a name.
    char path[path_buffer_size];
    entry_file_path(path, i);
    const size_t length = std::strlen(path);
    if (length + 2 > static_cast<size_t>(path_buffer_size - 1)) {
        fail_run("Error: path too long (over %d bytes): %s/*\n", path_buffer_size - 1, shown(path).c_str());
    }
    const int32_t dir_offset = append_name(path, static_cast<int32_t>(length));
    Listing listing;
    read_listing(name_buffer + dir_offset, &listing);
    gather_listing(dir_offset, listing, "*", false);
}

static void entry_path(char* out, int32_t i, bool with_directory) {
    const FileEntry& e = file_table[i];
    const char* dir = with_directory ? name_buffer + e.dir_offset : "";
    const char* name = name_buffer + e.name_offset;
    if (join_path(out, dir, name) < 0) {
        fail_run("Error: path too long (over %d bytes): %s%s%s\n", path_buffer_size - 1, shown(dir).c_str(),
                 separator_for(dir), shown(name).c_str());
    }
}

void entry_archive_path(char* out, int32_t i) {
    entry_path(out, i, recurse != 0);
    resolve_stored_name(out);
}

void entry_file_path(char* out, int32_t i) { entry_path(out, i, true); }

FILE* open_regular_file(const char* path, bool* not_regular) {
    *not_regular = false;
    // Without O_NONBLOCK the open itself waits for a writer when the name is now a FIFO.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        // What cannot even be opened may still be there as something else (a socket, say).
        const int error = errno;
        struct stat st;
        *not_regular = ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
        errno = error;
        return nullptr;
    }
    struct stat st;
    FILE* file = nullptr;
    if (::fstat(fd, &st) != 0) {
        // errno says why
    } else if (!S_ISREG(st.st_mode)) {
        *not_regular = true;
    } else if (::fcntl(fd, F_SETFL, 0) == 0) {
        file = ::fdopen(fd, "rb");
    }
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}
