// The block table and the framing of blocks within a pass.
//
// A member's block boundaries stay fixed for all its passes; what changes from pass to pass are
// each block's code lengths. A block is written with the lengths its previous pass produced, and
// at its end the symbols it wrote give the lengths for the next pass. The difference, weighted by
// the counts, is the saving the next pass can expect (predicted_saving); the pass loop stops when
// it is no longer positive.
//
// The parser marks every literal byte it visits in bit 31 of the count (the seen mark), whether
// it writes it or covers it with a match. A byte met but never written is counted once, so it
// keeps a code in the next pass and the parse can still choose it there.
//
// symbol_cost folds the extra bits into the code lengths once per block, so pricing a match is
// two table reads; a code without length costs 4096, more than any run of literals it could
// replace. next_cheaper lets the strategy-0 search skip distance codes no cheaper than the one
// at hand.
#include "engine/blocks.h"

#include "engine/block_header.h"
#include "engine/code_tables.h"
#include "engine/huffman.h"
#include "engine/output_stream.h"
#include "engine/settings.h"

BlockRecord block_records[max_blocks];
int32_t block_count = 1;
int32_t current_block = 0;
int32_t predicted_saving = 0;
int32_t symbol_cost[59];
uint8_t next_cheaper[30];
int32_t match_length_cost[256];
int32_t literal_codes[288];
int32_t distance_codes[32];
int32_t new_lengths[320];

void reset_block_state() {
    for (BlockRecord& r : block_records) r = BlockRecord{};
    block_count = 1;
    current_block = 0;
    predicted_saving = 0;
    for (int32_t& c : symbol_cost) c = 0;
    for (uint8_t& c : next_cheaper) c = 0;
    for (int32_t& c : literal_codes) c = 0;
    for (int32_t& c : distance_codes) c = 0;
    for (int32_t& c : new_lengths) c = 0;
}

void prepare_block(int32_t block) {
    BlockRecord& r = block_records[block];
    for (int32_t& c : r.counts) c = 0;
    for (int32_t i = 0; i < 30; i++) {
        const int32_t len = r.lengths[288 + i];
        symbol_cost[i] = len == 0 ? zero_length_cost : len + code_table[i].extra_bits;
    }
    for (int32_t i = 0; i < 29; i++) {
        const int32_t len = r.lengths[257 + i];
        symbol_cost[30 + i] = len == 0 ? zero_length_cost : len + code_table[30 + i].extra_bits;
    }
    // The parser prices every length of a match; one read per length instead of two.
    for (int32_t i = 0; i < 256; i++) match_length_cost[i] = symbol_cost[length_code_of[i]];
    if (strategy == 0) {
        for (int32_t i = 0; i < 29; i++) {
            int32_t j = i + 1;
            while (j < 30 && symbol_cost[j] >= symbol_cost[i]) j++;
            next_cheaper[i] = static_cast<uint8_t>(j);
        }
        next_cheaper[29] = 30;
    }
    assign_canonical_codes(r.lengths, 286, literal_codes);
    assign_canonical_codes(r.lengths + 288, 30, distance_codes);
}

void finish_block() {
    BlockRecord& r = block_records[current_block];
    put_bits(static_cast<uint32_t>(literal_codes[256]), r.lengths[256]);
    r.counts[256] += 1;

    // Before the lengths are built: a count with bit 31 set would read as an absent symbol.
    for (int32_t& c : r.counts) {
        if (c == seen_mark) c = 1;
        else c &= 0x7fffffff;
    }

    build_limited_lengths(r.counts, 286, new_lengths, 16);
    build_limited_lengths(r.counts + 288, 30, new_lengths + 288, 16);

    // The saving is a 32-bit count that may wrap; the sum is formed unsigned.
    uint32_t saving = static_cast<uint32_t>(predicted_saving);
    for (int32_t s = 0; s < 320; s++) {
        saving += static_cast<uint32_t>(r.lengths[s] - new_lengths[s]) *
                  static_cast<uint32_t>(r.counts[s]);
        r.lengths[s] = new_lengths[s];
    }
    predicted_saving = static_cast<int32_t>(saving);

    current_block += 1;
    if (current_block < block_count) {
        prepare_block(current_block);
        put_bits(current_block == block_count - 1 ? 1u : 0u, 1);
        put_bits(2, 2);
        write_block_header(block_records[current_block].lengths);
    }
}
