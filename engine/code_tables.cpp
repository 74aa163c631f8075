// The length and distance codes of RFC 1951 3.2.5 as three lookup tables, and the code lengths a
// member's blocks start from before their first pass.
//
// code_table holds {extra bits, base} for distance codes 0..29 (entries 0..29) and length codes
// 257..285 (entries 30..58), so one index space serves both alphabets and symbol_cost. The two
// byte tables turn a match length or distance into its code with one read, which the parser and
// match finder need in their inner loops.
//
// Starting lengths: the default table is a complete code that favours short matches a little more
// than the fixed code does (26 seven-bit symbols, 4-bit distance codes 0 and 1); the Huffman-only
// table codes the literals and end-of-block alone; the random table is built from pseudo-counts
// drawn after seeding with the clock, once per block.
#include "engine/code_tables.h"

#include <cstdlib>
#include <ctime>

#include "engine/blocks.h"
#include "engine/huffman.h"
#include "engine/settings.h"

CodeTableEntry code_table[59];
uint8_t length_code_of[256];
uint8_t distance_code_of[32768];
int32_t deflate_tables_ready = 0;

void build_code_tables() {
    if (deflate_tables_ready) return;
    deflate_tables_ready = 1;

    int32_t e = 0;
    int32_t b = 1;
    for (int32_t c = 0; c < 30; c++) {
        code_table[c] = CodeTableEntry{e, b};
        b += 1 << e;
        if ((c & 1) != 0 && c >= 3) e += 1;
    }

    e = 0;
    b = 3;
    for (int32_t c = 257; c <= 284; c++) {
        code_table[30 + c - 257] = CodeTableEntry{e, b};
        b += 1 << e;
        if (c % 4 == 0 && c > 263) e += 1;
    }
    // Code 285 stands for 258 alone; the rule above would give {6, 259}.
    code_table[58] = CodeTableEntry{0, 258};

    int32_t k = 58;
    for (int32_t len = 258; len >= 3; len--) {
        while (code_table[k].base_value > len) k--;
        length_code_of[len - 3] = static_cast<uint8_t>(k);
    }
    k = 29;
    for (int32_t dist = 32768; dist >= 1; dist--) {
        while (code_table[k].base_value > dist) k--;
        distance_code_of[dist - 1] = static_cast<uint8_t>(k);
    }
}

void default_lengths(int32_t lengths[320]) {
    for (int32_t s = 0; s < 320; s++) {
        int32_t len = 0;
        if (s <= 143) len = 8;
        else if (s <= 255) len = 9;
        else if (s <= 281) len = 7;
        else if (s <= 285) len = 8;
        else if (s == 288 || s == 289) len = 4;
        else if (s >= 290 && s <= 317) len = 5;
        lengths[s] = len;
    }
}

void huffman_only_lengths(int32_t lengths[320]) {
    for (int32_t s = 0; s < 320; s++) lengths[s] = 0;
    for (int32_t s = 0; s < 256; s++) lengths[s] = 8;
    lengths[128] = 9;
    lengths[256] = 9;
}

static void random_lengths(BlockRecord& r) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (int32_t s = 0; s < 286; s++) r.counts[s] = (std::rand() & 0x7fff) + 0x4000;
    r.counts[286] = 0;
    r.counts[287] = 0;
    for (int32_t s = 288; s < 318; s++) r.counts[s] = (std::rand() & 0x7fff) + 0x4000;
    r.counts[318] = 0;
    r.counts[319] = 0;
    build_limited_lengths(r.counts, 286, r.lengths, 16);
    build_limited_lengths(r.counts + 288, 30, r.lengths + 288, 16);
}

void set_initial_lengths() {
    for (int32_t i = 0; i < block_count; i++) {
        BlockRecord& r = block_records[i];
        if (strategy > 2) huffman_only_lengths(r.lengths);
        else if (random_tables) random_lengths(r);
        else default_lengths(r.lengths);
    }
}
