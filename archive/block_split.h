// Cutting a member into deflate blocks by split threshold or exact block count.
#pragma once
#include <cstdint>
#include <cstdio>

void split_into_blocks(FILE* file, int32_t size);
void split_by_threshold(const uint8_t* data);
void split_to_count(const uint8_t* data, int32_t size, int32_t n);
// Sorts the end_pos values of blocks 0..block_count-1 ascending (Shell sort, halving gaps).
void sort_block_ends();
