// One deflated member in repeated passes: repeat detection, best-pass rerun, stored fallback.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/blocks.h"

constexpr int32_t max_pass_history = 1024;
constexpr int32_t feed_piece_size = 32256;  // largest piece parse_and_emit takes

extern int32_t pass_index;
extern int32_t final_pass;
extern int32_t best_size;
extern int32_t current_entry;  // the member being written; its file's reads name it on failure
extern uint8_t pass_lengths[max_blocks * 320];  // lengths the running pass codes with
extern uint8_t best_lengths[max_blocks * 320];  // those of the first smallest recorded pass
extern int32_t pass_sizes[max_pass_history];
extern uint32_t pass_hashes[max_pass_history];

// Writes entry i as a deflated member (stored when no pass beats the file size), with its size
// reports; file is open at its start. Ends the run when a pass codes other bytes than the first.
void deflate_member(int32_t i, FILE* file);

// CRC-32 register over the pass's code lengths, two lengths a byte, from the last pair down.
uint32_t pass_hash();

// One pass of entry i: local header, begin_pass, the file fed to the parser, end_pass, patch.
void write_member_pass(int32_t i, FILE* file);

// The pass that deflate_member runs; tests replace it to script sizes and predicted savings.
extern void (*member_pass)(int32_t i, FILE* file);

// Back to a clean state: member_pass is write_member_pass again and the pass state is cleared.
void reset_deflate_member();
