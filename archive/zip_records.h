// ZIP records around the members: local headers and their patch, stored members, the central
// directory and the end record. All bytes go through the output stream.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int header_scratch_size = 4128;
constexpr int max_stored_name = header_scratch_size - 46;  // 4082
constexpr int io_buffer_size = 65536;

// The record being written; between records, the member's status text (NUL-terminated).
extern uint8_t header_scratch[header_scratch_size];
extern uint8_t io_buffer[io_buffer_size];

inline char* status_text() { return reinterpret_cast<char*>(header_scratch); }

// Writes header_scratch[0..n-1] through put_byte; nothing when n <= 0.
void write_header_bytes(int n);
// Writes entry i's local header at out_pos (CRC and sizes zero until the patch); sets its
// header_offset, method and data_offset.
void write_local_header(int32_t i, int method);
// Sets data_end := out_pos and crc := ~crc_state, patches them with the sizes into the local
// header (not into one that the limit cut off) and returns the output position to data_end.
void patch_local_header(int32_t i);
// Rewrites entry i stored from its header_offset on and prints the stored result text.
void store_entry(int32_t i, FILE* file);
// Writes the central directory (file entries in table order) and the end record at out_pos.
void write_central_directory();

// Reads the next n bytes of entry i's file into to. Ends the run when the read fails or the file
// has fewer bytes than it had when it was gathered.
void read_member_bytes(FILE* file, uint8_t* to, int32_t n, int32_t i);
// Ends the run: entry i's file is no longer what it was when it was gathered or first read.
[[noreturn]] void fail_member_changed(int32_t i);
