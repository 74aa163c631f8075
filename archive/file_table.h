// The file table and name buffer: gathering by wildcard, list file and directory expansion.
#pragma once
#include <cstdint>
#include <ctime>

struct FileEntry {
    int32_t dir_offset;
    int32_t name_offset;
    int32_t header_offset;
    int32_t data_offset;
    int32_t data_end;
    int32_t uncompressed_size;
    uint32_t crc;
    uint16_t dos_time;
    uint16_t dos_date;
    uint8_t attributes;  // 0x20 file, 0x30 directory
    uint8_t method;      // 8 deflate, 0 stored
};

extern FileEntry* file_table;
extern int32_t entry_count;
extern int32_t entry_capacity;
extern char* name_buffer;
extern int32_t name_used;
extern int32_t name_capacity;

void init_file_table();
void gather_specifications(int count, char** arguments);
void gather_list_file(const char* path);
void gather_files(const char* spec);
int match_wildcard(const char* name, const char* pattern);
void expand_directory(int32_t i);
void entry_archive_path(char* out, int32_t i);
void entry_file_path(char* out, int32_t i);

// MS-DOS time and date of a modification time, clamped to 1980-01-01 .. 2107-12-31 23:59:58.
void dos_time_date(time_t mtime, uint16_t* dos_time, uint16_t* dos_date);

// The archive's own file (device, inode) is never gathered as an input.
void exclude_file_identity(uint64_t device, uint64_t inode);
