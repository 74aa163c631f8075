// One deflated member in repeated passes: repeat detection, best-pass rerun, stored fallback.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int32_t max_pass_history = 1024;

extern int32_t pass_index;
extern int32_t final_pass;
extern int32_t best_size;

void deflate_member(int32_t i, FILE* file);

// CRC-32 register over the pass's code lengths, two lengths a byte, from the last pair down.
uint32_t pass_hash();
