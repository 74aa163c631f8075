// The file table and name buffer: gathering by wildcard, list file and directory expansion.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

struct FileEntry {
    int32_t dir_offset;   // directory string in name_buffer ("" for none)
    int32_t name_offset;  // name as the directory listing gave it
    int32_t header_offset;
    int32_t data_offset;
    int32_t data_end;
    int32_t uncompressed_size;
    uint32_t crc;
    uint16_t dos_time;
    uint16_t dos_date;
    uint8_t attributes;  // 0x20 file, 0x30 directory
    uint8_t method;      // 8 deflate, 0 stored
    uint64_t device;     // identity from the status
    uint64_t inode;
};

constexpr int32_t initial_entry_capacity = 960;
constexpr int32_t initial_name_capacity = 65536;
constexpr int32_t list_read_size = 65536;  // one read of a list file
constexpr int32_t max_members = 65535;  // the end record's counts are 16-bit

extern FileEntry* file_table;
extern int32_t entry_count;
extern int32_t entry_capacity;
extern char* name_buffer;
extern int32_t name_used;
extern int32_t name_capacity;

// Allocates the table (960 entries) and the name buffer (65,536 bytes), empty; frees any
// earlier ones, so tests can start clean. Also forgets the excluded identities, the stored
// names and the remembered listings.
void init_file_table();
// Gathers the arguments after the archive name ("*" when count is 0); those from lists_end on
// are file specifications even when they begin with '@'. Ends the run when the table stays
// empty.
void gather_specifications(int count, char** arguments, int lists_end);
// Gathers the names and patterns of a list file, read to its end; nothing when there is no such
// file, and the end of the run when it is there but cannot be opened or read.
void gather_list_file(const char* path);
// Appends the entries that one file specification names. With -r, one whose pattern takes every
// name counts as the expansion of the directory it lists. A directory that is there but cannot
// be listed ends the run, and so does a name whose status cannot be read or that cannot be
// stored (see claim_stored_name); the same file met again under its stored name is passed over.
void gather_files(const char* filespec);
// Appends the contents of directory entry i, unless a directory of its identity was expanded
// before in the run (reached again by another path, or a loop), by an entry or a specification.
void expand_directory(int32_t i);
// Entry i's stored name into out (4,096 bytes): the name, or with -r its directory and name,
// resolved as a path with '\' as a separator too, without any leading '/', drive, "." or "..".
void entry_archive_path(char* out, int32_t i);
// Entry i's file path (directory, '/', name) into out (4,096 bytes).
void entry_file_path(char* out, int32_t i);
// Opens path for reading when it is a regular file (checked on what was opened, so a name that
// has become a FIFO or a device since gathering neither blocks nor counts); nullptr otherwise,
// with *not_regular set for a name that is there but no longer a regular file, else errno
// saying why.
FILE* open_regular_file(const char* path, bool* not_regular);
// Appends a NUL-terminated copy of len bytes at s to the name buffer; returns its offset.
int32_t append_name(const char* s, int32_t len);

// MS-DOS time and date of a modification time, clamped to 1980-01-01 .. 2107-12-31 23:59:58.
void dos_time_date(time_t mtime, uint16_t* dos_time, uint16_t* dos_date);

// The archive's own files (device, inode) are never gathered as inputs: the old one and the
// one being written, two at most (a third call replaces the second).
void exclude_file_identity(uint64_t device, uint64_t inode);
