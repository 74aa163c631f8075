// Deflate length/distance code tables and the starting code lengths of a member's blocks.
#include "engine/code_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "engine/blocks.h"
#include "engine/huffman.h"
#include "engine/settings.h"
#include "tests/support/engine_test.h"

namespace {

using Vec = std::vector<int32_t>;

using CodeTablesTest = EngineTest;

// RFC 1951 3.2.5, written out independently of the construction rule.
constexpr int rfc_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base lengths of codes 257 to 285; the last, 258, belongs to code 285, which has no extra bits.
constexpr int rfc_length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int rfc_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Each distance base is the previous base plus 2 to the previous code's extra bits; for example,
// code 5 starts at 5 + 2 = 7.
constexpr int rfc_dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                   33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

// code_table holds distance codes 0 to 29 at indices 0 to 29, and length codes 257 to 285 at
// indices 30 to 58, so length code n sits at index n - 227.
TEST_F(CodeTablesTest, CodeTableIsRfc1951) {
    for (int c = 0; c < 30; c++) {
        EXPECT_EQ(code_table[c].extra_bits, rfc_dist_extra[c]) << "distance code " << c;
        EXPECT_EQ(code_table[c].base_value, rfc_dist_base[c]) << "distance code " << c;
    }
    for (int i = 0; i < 29; i++) {
        EXPECT_EQ(code_table[30 + i].extra_bits, rfc_length_extra[i]) << "length code " << 257 + i;
        EXPECT_EQ(code_table[30 + i].base_value, rfc_length_base[i]) << "length code " << 257 + i;
    }
    EXPECT_EQ(code_table[58].extra_bits, 0);
    EXPECT_EQ(code_table[58].base_value, 258);
    EXPECT_EQ(deflate_tables_ready, 1);
}

TEST_F(CodeTablesTest, Lookups) {
    struct Case {
        int value;
        int code;
    };
    // Each pair is a value and its table index; length 12 falls in index 38, which is code 265
    // with base 11 and one extra bit, so it covers 11 and 12.
    const Case lengths[] = {{3, 30},  {10, 37},  {11, 38},  {12, 38},
                            {13, 39}, {227, 57}, {257, 57}, {258, 58}};
    for (const Case c : lengths)
        EXPECT_EQ(length_code_of[c.value - 3], c.code) << "length " << c.value;
    // Distance 6 is code 4 (base 5, one extra bit, covering 5 and 6); 32768 is the top of code 29,
    // which is 24577 + 2^13 - 1.
    const Case dists[] = {{1, 0}, {4, 3},      {5, 4},      {6, 4},
                          {7, 5}, {24576, 28}, {24577, 29}, {32768, 29}};
    for (const Case c : dists)
        EXPECT_EQ(distance_code_of[c.value - 1], c.code) << "distance " << c.value;

    // Every value lies within the range of its code.
    for (int len = 3; len <= 258; len++) {
        const CodeTableEntry e = code_table[length_code_of[len - 3]];
        ASSERT_GE(len, e.base_value);
        ASSERT_LT(len, e.base_value + (1 << e.extra_bits) + (len == 258 ? 1 : 0));
        // Only 258 maps to index 58; lengths 227 to 257 use index 57, even though its five extra
        // bits would reach 258.
        ASSERT_EQ(length_code_of[len - 3] == 58, len == 258);
    }
    for (int d = 1; d <= 32768; d++) {
        const CodeTableEntry e = code_table[distance_code_of[d - 1]];
        ASSERT_GE(d, e.base_value);
        ASSERT_LT(d, e.base_value + (1 << e.extra_bits));
    }
}

// While deflate_tables_ready is set, a build leaves planted values in place; once the flag is
// cleared, the build overwrites them, giving distance code 5 back its base of 7 and length 3 its
// index of 30.
TEST_F(CodeTablesTest, BuiltOncePerRun) {
    code_table[5].base_value = 999;
    length_code_of[0] = 7;
    build_code_tables();
    EXPECT_EQ(code_table[5].base_value, 999);
    EXPECT_EQ(length_code_of[0], 7);
    deflate_tables_ready = 0;
    build_code_tables();
    EXPECT_EQ(code_table[5].base_value, 7);
    EXPECT_EQ(length_code_of[0], 30);
}

// This is the Kraft sum scaled by 2^15: each nonzero length l adds 2^(15 - l), so a complete
// prefix code sums to exactly 2^15.
int64_t kraft(const int32_t* lengths, int n) {
    int64_t sum = 0;
    for (int k = 0; k < n; k++)
        if (lengths[k]) sum += int64_t{1} << (15 - lengths[k]);
    return sum;
}

TEST_F(CodeTablesTest, FixedStartingTables) {
    // The vectors are filled with -1 so that any slot the functions leave unwritten, the zero ones
    // included, fails the check.
    Vec d(320, -1), h(320, -1);
    default_lengths(d.data());
    huffman_only_lengths(h.data());
    // Literal/length lengths take slots 0 to 287 and distance lengths take slots 288 to 319,
    // following the fixed code of RFC 1951; slots 286, 287, 318 and 319 stay zero.
    for (int s = 0; s < 320; s++) {
        int want = 0;
        if (s < 144)
            want = 8;
        else if (s < 256)
            want = 9;
        else if (s < 282)
            want = 7;
        else if (s < 286)
            want = 8;
        else if (s == 288 || s == 289)
            want = 4;
        else if (s >= 290 && s < 318)
            want = 5;
        EXPECT_EQ(d[s], want) << "default " << s;
        // Huffman-only gives every literal 8 bits except literal 128, which gets 9, as does
        // end-of-block; that keeps the code complete, since 255 * 2^7 + 2 * 2^6 = 2^15.
        EXPECT_EQ(h[s], s < 256 ? (s == 128 ? 9 : 8) : (s == 256 ? 9 : 0)) << "huffman only " << s;
    }
    // Literal/length sum: 144*128 + 112*64 + 26*256 + 4*128 = 32768; distance sum: 2*2048 +
    // 28*1024 = 32768.
    EXPECT_EQ(kraft(d.data(), 286), 1 << 15);
    EXPECT_EQ(kraft(d.data() + 288, 30), 1 << 15);
    EXPECT_EQ(kraft(h.data(), 286), 1 << 15);
}

// Fills every field of the first blocks with a marker so that untouched fields can be seen.
void fill_records(int n) {
    // One record past n is marked too, so the tests can check that records beyond block_count are
    // not touched.
    for (int b = 0; b < n + 1; b++) {
        BlockRecord& r = block_records[b];
        for (int s = 0; s < 320; s++) r.counts[s] = 1000 + s;
        for (int s = 0; s < 320; s++) r.lengths[s] = 77;
        // Marker 77 is not a valid length, so any slot that set_initial_lengths writes becomes
        // visible.
        for (int s : {286, 287, 318, 319}) r.lengths[s] = 0;
        r.split_pos = 11;
        r.start_pos = 12;
        r.end_pos = 13;
        r.parent = 14;
        r.gain = 1.5;
    }
}

void expect_other_fields_untouched(int b) {
    const BlockRecord& r = block_records[b];
    EXPECT_EQ(r.split_pos, 11);
    EXPECT_EQ(r.start_pos, 12);
    EXPECT_EQ(r.end_pos, 13);
    EXPECT_EQ(r.parent, 14);
    EXPECT_EQ(r.gain, 1.5);
}

TEST_F(CodeTablesTest, InitialLengthsByStrategy) {
    Vec d(320), h(320);
    default_lengths(d.data());
    huffman_only_lengths(h.data());
    struct Case {
        int strat;
        int random;
        const Vec* table;
    };
    const Case cases[] = {{0, 0, &d}, {1, 0, &d}, {2, 0, &d}, {3, 0, &h}, {3, 1, &h}};
    for (const Case c : cases) {
        strategy = c.strat;
        random_tables = c.random;
        block_count = 3;
        fill_records(3);
        // Seeding with the same value before and after the call lets the next rand() show whether
        // set_initial_lengths drew any numbers.
        std::srand(4242);
        const int first_draw = std::rand();
        std::srand(4242);
        set_initial_lengths();
        // Huffman-only wins over random_tables and draws nothing.
        EXPECT_EQ(std::rand(), first_draw) << "strategy " << c.strat;
        for (int b = 0; b < 3; b++) {
            EXPECT_EQ(Vec(block_records[b].lengths, block_records[b].lengths + 320), *c.table)
                << "strategy " << c.strat << " block " << b;
            EXPECT_EQ(block_records[b].counts[5], 1005);  // counts stay as they were
            expect_other_fields_untouched(b);
        }
        EXPECT_EQ(block_records[3].lengths[0], 77) << "records past block_count untouched";
    }
}

TEST_F(CodeTablesTest, RandomLengths) {
    random_tables = 1;
    block_count = 4;
    fill_records(4);
    time_t before, after;
    int attempts = 0;
    // set_initial_lengths seeds from time(), and reading the same second on both sides pins that
    // seed; the loop makes at most five tries.
    do {  // the same second on both sides pins the seed
        before = std::time(nullptr);
        set_initial_lengths();
        after = std::time(nullptr);
    } while (before != after && ++attempts < 5);
    ASSERT_EQ(before, after);

    // Expected: srand(time), 286 draws, then 30 draws, lengths from those pseudo-counts.
    std::srand(static_cast<unsigned>(before));
    int32_t counts[320] = {};
    // Each pseudo-count lies between 0x4000 and 0xBFFF and is never zero, while the unused slots
    // keep a count of 0.
    for (int s = 0; s < 286; s++) counts[s] = (std::rand() & 0x7fff) + 0x4000;
    for (int s = 288; s < 318; s++) counts[s] = (std::rand() & 0x7fff) + 0x4000;
    int32_t lengths[320] = {};
    build_limited_lengths(counts, 286, lengths, 16);
    build_limited_lengths(counts + 288, 30, lengths + 288, 16);

    // All blocks share a single draw, so each one holds the same counts and lengths.
    for (int b = 0; b < 4; b++) {
        const BlockRecord& r = block_records[b];
        for (int s = 0; s < 320; s++) {
            ASSERT_EQ(r.counts[s], counts[s]) << "block " << b << " count " << s;
            ASSERT_EQ(r.lengths[s], lengths[s]) << "block " << b << " length " << s;
            const bool coded = s < 286 || (s >= 288 && s < 318);
            if (coded) {
                ASSERT_GE(r.lengths[s], 1);
                ASSERT_LE(r.lengths[s], 15);
            }
        }
        EXPECT_GE(r.counts[0], 0x4000);
        EXPECT_LE(r.counts[0], 0xBFFF);
        expect_other_fields_untouched(b);
    }
    EXPECT_EQ(kraft(block_records[0].lengths, 286), 1 << 15);
    EXPECT_EQ(kraft(block_records[0].lengths + 288, 30), 1 << 15);
    EXPECT_EQ(block_records[4].lengths[0], 77);
}

}  // namespace
