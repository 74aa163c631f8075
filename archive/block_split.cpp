// STUB: to be replaced by the real module.
#include "archive/block_split.h"
void split_into_blocks(FILE*, int32_t) {}
void split_by_threshold(const uint8_t*) {}
void split_to_count(const uint8_t*, int32_t, int32_t) {}
void sort_block_ends() {}
