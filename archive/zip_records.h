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

void write_header_bytes(int n);
void write_local_header(int32_t i, int method);
void patch_local_header(int32_t i);
void store_entry(int32_t i, FILE* file);
void write_central_directory();

// Reads exactly n bytes of the member into io_buffer; bytes the file no longer has are zeros.
void read_member_piece(FILE* file, int32_t n);
