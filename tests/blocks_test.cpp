// Block opening (counts, symbol_cost, next_cheaper, codes) and closing (end-of-block, seen marks,
// next pass's lengths, predicted_saving, opening of the next block).
#include "engine/blocks.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "engine/code_tables.h"
#include "engine/huffman.h"
#include "engine/output_stream.h"
#include "engine/settings.h"
#include "tests/support/engine_test.h"
#include "tests/support/output_capture.h"

namespace {

using Vec = std::vector<int32_t>;

uint32_t reversed(uint32_t code, int len) {
    uint32_t v = 0;
    for (int i = 0; i < len; i++) v |= ((code >> i) & 1u) << (len - 1 - i);
    return v;
}

class BlocksTest : public EngineTest {
protected:
    static void set_lengths(int block, const Vec& lengths) {
        for (int s = 0; s < 320; s++) block_records[block].lengths[s] = lengths[s];
    }
};

TEST_F(BlocksTest, PrepareWithDefaultTable) {
    set_lengths(0, default_table());
    for (int s = 0; s < 320; s++) block_records[0].counts[s] = s | seen_mark;
    prepare_block(0);
    for (int s = 0; s < 320; s++) ASSERT_EQ(block_records[0].counts[s], 0) << s;

    // Distance codes: 4, 4, 5, 5, 6, 6, ..., 18, 18 (never falling).
    const int dist_cost[30] = {4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11,
                               11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
    for (int i = 0; i < 30; i++) EXPECT_EQ(symbol_cost[i], dist_cost[i]) << "distance code " << i;
    // Length codes: 7-bit codes to 281, 8-bit above, plus the extra bits.
    const int len_cost[29] = {7, 7,  7,  7,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9, 9,
                              9, 10, 10, 10, 10, 11, 11, 11, 11, 12, 13, 13, 13, 8};
    for (int i = 0; i < 29; i++)
        EXPECT_EQ(symbol_cost[30 + i], len_cost[i]) << "length code " << 257 + i;
    for (int i = 0; i < 30; i++) EXPECT_EQ(next_cheaper[i], 30) << i;

    // Canonical codes of the default table: 7 bits from 0 for 256..281, 8 bits from 52 for
    // 0..143 then 282..285, 9 bits from 400 for 144..255; distances 4 bits from 0, 5 bits from 4.
    EXPECT_EQ(literal_codes[256], 0);
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[281]), reversed(25, 7));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[0]), reversed(52, 8));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[143]), reversed(195, 8));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[282]), reversed(196, 8));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[285]), reversed(199, 8));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[144]), reversed(400, 9));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[255]), reversed(511, 9));
    EXPECT_EQ(distance_codes[0], 0);
    EXPECT_EQ(static_cast<uint32_t>(distance_codes[1]), reversed(1, 4));
    EXPECT_EQ(static_cast<uint32_t>(distance_codes[2]), reversed(4, 5));
    EXPECT_EQ(static_cast<uint32_t>(distance_codes[29]), reversed(31, 5));
}

TEST_F(BlocksTest, PrepareWithHuffmanOnlyTable) {
    strategy = 3;
    set_lengths(0, huffman_only_table());
    for (auto& c : next_cheaper) c = 99;
    literal_codes[257] = 5555;
    distance_codes[0] = 6666;
    prepare_block(0);
    for (int i = 0; i < 59; i++) EXPECT_EQ(symbol_cost[i], 4096) << i;
    for (auto c : next_cheaper) EXPECT_EQ(c, 99);  // only strategy 0 writes it
    EXPECT_EQ(literal_codes[257], 5555);           // symbols without length keep their entry
    EXPECT_EQ(distance_codes[0], 6666);
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[128]), reversed(510, 9));
    EXPECT_EQ(static_cast<uint32_t>(literal_codes[256]), reversed(511, 9));
}

TEST_F(BlocksTest, NextCheaper) {
    // Costs 9, 12, 10 for codes 0, 1, 2 and at least 12 above.
    Vec lengths = default_table();
    lengths[288] = 9;
    lengths[289] = 12;
    lengths[290] = 10;
    for (int c = 3; c < 30; c++) lengths[288 + c] = 12;
    set_lengths(0, lengths);
    prepare_block(0);
    EXPECT_EQ(symbol_cost[0], 9);
    EXPECT_EQ(symbol_cost[1], 12);
    EXPECT_EQ(symbol_cost[2], 10);
    EXPECT_EQ(next_cheaper[0], 30);
    EXPECT_EQ(next_cheaper[1], 2);
    EXPECT_EQ(next_cheaper[29], 30);

    // Against a brute-force search, for distance lengths of random codes.
    std::mt19937 gen(5);
    for (int round = 0; round < 200; round++) {
        int32_t counts[30];
        for (auto& c : counts) c = gen() % 4 == 0 ? 0 : static_cast<int32_t>(gen() % 3000);
        build_limited_lengths(counts, 30, lengths.data() + 288, 16);
        set_lengths(0, lengths);
        prepare_block(0);
        for (int i = 0; i < 30; i++) {
            int want = 30;
            for (int j = i + 1; j < 30 && want == 30; j++)
                if (symbol_cost[j] < symbol_cost[i]) want = j;
            ASSERT_EQ(next_cheaper[i], want) << "round " << round << " code " << i;
            const int32_t len = lengths[288 + i];
            ASSERT_EQ(symbol_cost[i], len ? len + code_table[i].extra_bits : 4096);
        }
    }
}

// An empty block: only the end-of-block code, which gets length 1 for the next pass; the saving
// is the starting end-of-block length minus 1.
TEST_F(BlocksTest, EmptyBlock) {
    struct Case {
        const char* what;
        Vec table;
        int zl121;
        int saving;
    };
    const Case cases[] = {
        {"default", default_table(), 0, 6},
        {"huffman only", huffman_only_table(), 0, 8},
        {"default, zl121", default_table(), 1, 6},
    };
    for (const auto& c : cases) {
        reset_block_state();
        zl121_mode = c.zl121;
        set_lengths(0, c.table);
        OutputCapture cap;
        prepare_block(0);
        predicted_saving = 0;
        current_block = 0;
        finish_block();
        EXPECT_EQ(cap.bits_written(), c.table[256]) << c.what;  // the end-of-block code alone
        EXPECT_EQ(predicted_saving, c.saving) << c.what;
        EXPECT_EQ(current_block, 1);
        const BlockRecord& r = block_records[0];
        for (int s = 0; s < 320; s++) {
            const int want = s == 256 || (c.zl121 && s == 288) ? 1 : 0;
            EXPECT_EQ(r.lengths[s], want) << c.what << " symbol " << s;
            EXPECT_EQ(r.counts[s], s == 256 ? 1 : 0) << c.what << " symbol " << s;
        }
    }
}

TEST_F(BlocksTest, SeenMarksAndSaving) {
    const Vec old = default_table();
    set_lengths(0, old);
    prepare_block(0);
    BlockRecord& r = block_records[0];
    r.counts['A'] = seen_mark;      // met, never written: counts once
    r.counts['B'] = seen_mark | 3;  // met and written 3 times: counts 3
    r.counts['C'] = 2;              // written twice
    r.counts[258] = 2;              // two matches of length 4 at distance 1
    r.counts[288] = 2;
    r.counts[300] = 0;  // absent: adds nothing, gets no length
    finish_block();
    const int32_t want_counts[][2] = {{'A', 1}, {'B', 3}, {'C', 2}, {256, 1}, {258, 2}, {288, 2}};
    int64_t saving = 0;
    int used = 0;
    for (int s = 0; s < 320; s++) {
        int32_t want = 0;
        for (const auto& wc : want_counts)
            if (wc[0] == s) want = wc[1];
        ASSERT_EQ(r.counts[s], want) << s;
        if (want == 0) {
            ASSERT_EQ(r.lengths[s], 0) << s;
        } else {
            ASSERT_GE(r.lengths[s], 1) << s;
            used++;
        }
        saving += int64_t{old[s] - r.lengths[s]} * want;
    }
    EXPECT_EQ(used, 6);
    EXPECT_EQ(predicted_saving, saving);
    // Counts 1, 3, 2, 1, 2 over 'A', 'B', 'C', 256, 258: an optimal code costs 20 bits.
    EXPECT_EQ(r.lengths['A'] + 3 * r.lengths['B'] + 2 * r.lengths['C'] + r.lengths[256] +
                  2 * r.lengths[258],
              20);
    EXPECT_EQ(r.lengths[288], 1);  // a single distance code
}

// A literal met but never written while it had no code adds a negative term; the sum wraps
// modulo 2^32 like the 32-bit count it is.
TEST_F(BlocksTest, SavingCanFallAndWraps) {
    Vec lengths(320, 0);
    lengths['A'] = 1;
    lengths[256] = 1;
    set_lengths(0, lengths);
    prepare_block(0);
    BlockRecord& r = block_records[0];
    r.counts['A'] = seen_mark | 1;
    r.counts['x'] = seen_mark;  // had length 0, gets one now
    finish_block();
    // Counts 1, 1, 1 for A, x and end-of-block: lengths 1, 2, 2 in some order.
    EXPECT_EQ(r.lengths['A'] + r.lengths['x'] + r.lengths[256], 5);
    EXPECT_EQ(predicted_saving, (1 + 0 + 1) - 5);

    reset_block_state();
    set_lengths(0, default_table());
    prepare_block(0);
    predicted_saving = INT32_MAX - 2;
    finish_block();
    EXPECT_EQ(predicted_saving, INT32_MIN + 3);
}

// block_count 3: each finish_block opens the next block, with the final-block bit only on the
// last; the last finish_block opens nothing.
TEST_F(BlocksTest, OpensNextBlock) {
    block_count = 3;
    set_lengths(0, default_table());
    set_lengths(1, huffman_only_table());
    set_lengths(2, default_table());
    for (int s = 0; s < 320; s++) block_records[1].counts[s] = 9;
    OutputCapture cap;
    prepare_block(0);
    finish_block();  // 7-bit end-of-block, then block 1's header bits and header
    EXPECT_EQ(current_block, 1);
    for (int s = 0; s < 320; s++) ASSERT_EQ(block_records[1].counts[s], 0);
    for (int i = 0; i < 59; i++) ASSERT_EQ(symbol_cost[i], 4096);  // block 1's costs
    block_records[1].counts['Q'] = seen_mark;
    const int64_t after_first = cap.bits_written();
    finish_block();
    EXPECT_EQ(current_block, 2);
    EXPECT_EQ(symbol_cost[0], 4);
    finish_block();
    EXPECT_EQ(current_block, 3);
    const int64_t end = cap.bits_written();
    const std::string bytes = cap.bytes();
    auto bit = [&](int64_t pos) {
        return (static_cast<uint8_t>(bytes[pos >> 3]) >> (pos & 7)) & 1;
    };
    EXPECT_EQ(bit(7), 0);  // BFINAL of block 1
    EXPECT_EQ(bit(8), 0);  // BTYPE 2, LSB first
    EXPECT_EQ(bit(9), 1);
    // Block 1 (Huffman-only) closes with a 9-bit end-of-block, then block 2's header bits.
    EXPECT_EQ(bit(after_first + 9), 1);
    EXPECT_EQ(bit(after_first + 10), 0);
    EXPECT_EQ(bit(after_first + 11), 1);
    EXPECT_EQ(block_records[1].lengths['Q'], 1);
    EXPECT_EQ(block_records[1].lengths[256], 1);
    // Block 2 ends with its 7-bit end-of-block code and nothing after it.
    EXPECT_GT(end, after_first + 12 + 7);
}

}  // namespace
