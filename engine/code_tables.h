// Deflate length and distance codes (RFC 1951 3.2.5) as lookup tables, and the starting code
// lengths of a member's blocks (default, Huffman-only, random).
#pragma once
#include <cstdint>

struct CodeTableEntry {
    int32_t extra_bits;
    int32_t base_value;
};

// Entries 0..29: distance codes 0..29; entries 30..58: length codes 257..285.
extern CodeTableEntry code_table[59];
// Entry L - 3: code_table index (30..58) of match length L (3..258).
extern uint8_t length_code_of[256];
// Entry D - 1: distance code (0..29) of distance D (1..32768).
extern uint8_t distance_code_of[32768];
extern int32_t deflate_tables_ready;

// Fills the three tables on its first call of the run; later calls return at once.
void build_code_tables();

// Gives blocks 0..block_count-1 their starting lengths by strategy and random_tables.
void set_initial_lengths();

// The two fixed starting tables in the 320-entry layout (for tests and the pass loop).
void default_lengths(int32_t lengths[320]);
void huffman_only_lengths(int32_t lengths[320]);
