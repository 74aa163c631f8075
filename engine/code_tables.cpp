// STUB: to be replaced by the real module.
#include "engine/code_tables.h"
CodeTableEntry code_table[59];
uint8_t length_code_of[256];
uint8_t distance_code_of[32768];
int32_t deflate_tables_ready = 0;
void build_code_tables() {}
void set_initial_lengths() {}
void default_lengths(int32_t*) {}
void huffman_only_lengths(int32_t*) {}
