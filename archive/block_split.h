// Cutting a member into deflate blocks by split threshold or exact block count.
#pragma once
#include <cstdint>
#include <cstdio>

// Sets block_count and the blocks' ascending end_pos for the open file of size bytes (read
// whole once, then rewound), prints the verbose block report and gives every block its
// starting code lengths. Ends the run with "malloc failed\n" when the copy cannot be made, and
// as read_member_bytes does (naming current_entry's file) when the file cannot be read whole.
void split_into_blocks(FILE* file, int32_t size);
// Cuts blocks (block 0 spanning the copy) wherever the estimated saving exceeds split_threshold.
void split_by_threshold(const uint8_t* data);
// Cuts the size-byte copy (block 0 spanning it) into n blocks (2..2048), the largest estimated
// saving first; one block per byte when the file has fewer than n bytes.
void split_to_count(const uint8_t* data, int32_t size, int32_t n);
// Sorts the end_pos values of blocks 0..block_count-1 ascending (Shell sort, halving gaps).
void sort_block_ends();
