// The block table and the framing of blocks: prepare_block opens a block (counts cleared,
// code costs, codes), finish_block closes it (end-of-block, next pass's lengths, predicted saving)
// and opens the next one.
#pragma once
#include <cstdint>

constexpr int32_t max_blocks = 2048;
constexpr int32_t seen_mark = static_cast<int32_t>(0x80000000u);
constexpr int32_t zero_length_cost = 4096;

// 320-entry layout: 0..255 literals, 256 end-of-block, 257..285 length codes, 286/287 unused,
// 288..317 distance codes 0..29, 318/319 unused.
struct BlockRecord {
    int32_t counts[320];   // bit 31 is the seen mark (literals only)
    int32_t lengths[320];  // 0..15; 0 = no code this pass
    int32_t split_pos;
    int32_t start_pos;
    int32_t end_pos;
    int32_t parent;
    double gain;
};

extern BlockRecord block_records[max_blocks];
extern int32_t block_count;
extern int32_t current_block;
extern int32_t predicted_saving;
extern int32_t symbol_cost[59];  // indexed like code_table: code length + extra bits, 4096 if absent
extern uint8_t next_cheaper[30]; // strategy 0 only
extern int32_t match_length_cost[256];  // entry L - 3: symbol_cost of the length code of L
extern int32_t literal_codes[288];
extern int32_t distance_codes[32];
extern int32_t new_lengths[320];

// Puts the block table and the per-block tables back to their program-start state (tests).
void reset_block_state();

// Readies block's counts, symbol_cost, next_cheaper (strategy 0) and codes.
void prepare_block(int32_t block);

// Closes current_block and opens the next one, if any.
void finish_block();
