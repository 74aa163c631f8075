// Length-limited Huffman lengths (tie rules, scaling, equal-neighbour order) and canonical codes.
#include "engine/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "engine/settings.h"

namespace {

using Vec = std::vector<int32_t>;

Vec lengths_of(const Vec& counts, int32_t limit) {
    Vec lengths(counts.size(), -1);
    build_limited_lengths(counts.data(), static_cast<int32_t>(counts.size()), lengths.data(),
                          limit);
    return lengths;
}

// Sum of 2^-length over the nonzero lengths, scaled by 2^15.
int64_t kraft_sum(const Vec& lengths) {
    int64_t sum = 0;
    for (int32_t len : lengths)
        if (len > 0) sum += int64_t{1} << (15 - len);
    return sum;
}

// Cost of an optimal (unlimited) Huffman code over the positive counts.
int64_t optimal_cost(const Vec& counts) {
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> q;
    for (int32_t c : counts)
        if (c > 0) q.push(c);
    int64_t cost = 0;
    while (q.size() > 1) {
        const int64_t a = q.top();
        q.pop();
        const int64_t b = q.top();
        q.pop();
        cost += a + b;
        q.push(a + b);
    }
    return cost;
}

class HuffmanTest : public ::testing::Test {
protected:
    void SetUp() override { reset_engine_settings(); }
    void TearDown() override { reset_engine_settings(); }
};

struct LengthsCase {
    const char* what;
    Vec counts;
    int32_t limit;
    Vec lengths;
};

TEST_F(HuffmanTest, WorkedExamples) {
    const LengthsCase cases[] = {
        {"nothing used", {0, 0, 0, -3}, 16, {0, 0, 0, 0}},
        {"one used symbol", {0, 0, 5, 0}, 16, {0, 0, 1, 0}},
        {"two used symbols", {0, 4, 0, 9}, 16, {0, 1, 0, 1}},
        {"three equal: neighbours sorted", {1, 1, 1}, 16, {1, 2, 2}},
        {"absent symbol decides a tie", {2, 1, 2, 0}, 16, {2, 2, 1, 0}},
        {"absent symbols break runs", {1, 0, 1, 0, 1}, 16, {2, 0, 1, 0, 2}},
        {"negative count is absent", {1, -1, 1, 1}, 16, {2, 0, 1, 2}},
        {"fibonacci fits at limit-1", {1, 1, 2, 3, 5, 8, 13, 21}, 8, {7, 7, 6, 5, 4, 3, 2, 1}},
        {"fibonacci scaled once", {1, 1, 2, 3, 5, 8, 13, 21, 34}, 8, {5, 5, 5, 5, 4, 4, 2, 2, 2}},
        {"code-length alphabet scaled",
         {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         8,
         {5, 5, 5, 5, 4, 4, 3, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(lengths_of(c.counts, c.limit), c.lengths) << c.what;
}

TEST_F(HuffmanTest, EqualCountsOverFullLiteralAlphabet) {
    const Vec lengths = lengths_of(Vec(286, 7), 16);
    for (int32_t k = 0; k < 286; k++) EXPECT_EQ(lengths[k], k < 226 ? 8 : 9) << k;
}

TEST_F(HuffmanTest, Zl121GivesSymbolZeroALengthOnlyWhenNothingIsUsed) {
    zl121_mode = 1;
    EXPECT_EQ(lengths_of(Vec(30, 0), 16), [] {
        Vec v(30, 0);
        v[0] = 1;
        return v;
    }());
    EXPECT_EQ(lengths_of({0, 0, 3}, 16), (Vec{0, 0, 1}));
    EXPECT_EQ(lengths_of({2, 1, 2, 0}, 16), (Vec{2, 2, 1, 0}));

    Vec lengths(1, 0), codes(1, 77);
    build_limited_lengths(Vec{0}.data(), 1, lengths.data(), 16);
    assign_canonical_codes(lengths.data(), 1, codes.data());
    EXPECT_EQ(lengths[0], 1);
    EXPECT_EQ(codes[0], 0);
}

// Writes exactly n entries: the entries around the caller's range stay untouched.
TEST_F(HuffmanTest, WritesOnlyItsOutputRange) {
    Vec counts = {3, 0, 1, 1};
    Vec out(6, 99);
    build_limited_lengths(counts.data(), 4, out.data() + 1, 16);
    EXPECT_EQ(out, (Vec{99, 1, 0, 2, 2, 99}));
}

TEST_F(HuffmanTest, CanonicalCodesAreBitReversed) {
    struct Case {
        const char* what;
        Vec lengths;
        Vec codes;  // -1: entry must keep its old value
    };
    const Case cases[] = {
        // RFC 1951 3.2.2: 010, 011, 100, 101, 110, 00, 1110, 1111.
        {"rfc example", {3, 3, 3, 3, 3, 2, 4, 4}, {2, 6, 1, 5, 3, 0, 7, 15}},
        {"zero length keeps entry", {2, 2, 1, 0}, {1, 3, 0, -1}},
        {"single code", {0, 0, 1, 0}, {-1, -1, 0, -1}},
        {"two codes in symbol order", {0, 1, 0, 1}, {-1, 0, -1, 1}},
        {"fifteen bits",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15},
         {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767}},
    };
    for (const auto& c : cases) {
        Vec codes(c.lengths.size(), 12345);
        assign_canonical_codes(c.lengths.data(), static_cast<int32_t>(c.lengths.size()),
                               codes.data());
        for (size_t k = 0; k < codes.size(); k++)
            EXPECT_EQ(codes[k], c.codes[k] < 0 ? 12345 : c.codes[k]) << c.what << " symbol " << k;
    }
}

// Canonical codes decoded MSB-first from the stored (reversed) values must be prefix-free and
// increase with (length, symbol).
void expect_canonical_prefix_code(const Vec& lengths) {
    Vec codes(lengths.size(), 0);
    assign_canonical_codes(lengths.data(), static_cast<int32_t>(lengths.size()), codes.data());
    struct Code {
        int32_t len;
        uint32_t msb_first;
    };
    std::vector<std::pair<int32_t, Code>> all;
    for (size_t k = 0; k < lengths.size(); k++) {
        const int32_t len = lengths[k];
        if (len == 0) continue;
        ASSERT_LT(static_cast<uint32_t>(codes[k]), 1u << len);
        uint32_t v = 0;
        for (int32_t i = 0; i < len; i++)
            v |= ((static_cast<uint32_t>(codes[k]) >> i) & 1u) << (len - 1 - i);
        all.push_back({static_cast<int32_t>(k), Code{len, v}});
    }
    for (size_t a = 0; a < all.size(); a++) {
        for (size_t b = a + 1; b < all.size(); b++) {
            const Code x = all[a].second, y = all[b].second;
            const int32_t shorter = std::min(x.len, y.len);
            ASSERT_NE(x.msb_first >> (x.len - shorter), y.msb_first >> (y.len - shorter))
                << "symbols " << all[a].first << " and " << all[b].first << " share a prefix";
            // Canonical order: (length, symbol) ascending gives ascending left-aligned codes.
            const uint64_t xl = uint64_t{x.msb_first} << (16 - x.len);
            const uint64_t yl = uint64_t{y.msb_first} << (16 - y.len);
            if (x.len < y.len || (x.len == y.len && all[a].first < all[b].first))
                ASSERT_LT(xl, yl);
            else
                ASSERT_GT(xl, yl);
        }
    }
}

// Random count vectors of the callers' shapes: every built code is a complete prefix code within
// its limit, used symbols are exactly those with positive counts, a code that needed no scaling
// is optimal, and equal neighbours are in non-decreasing order.
TEST_F(HuffmanTest, RandomCountsGiveCompleteLimitedCodes) {
    std::mt19937 gen(20240611);
    struct Shape {
        int32_t n;
        int32_t limit;
    };
    const Shape shapes[] = {{286, 16}, {30, 16}, {19, 8}, {288, 16}, {2, 2}, {5, 3}};
    int scaled = 0;
    for (const Shape sh : shapes) {
        for (int round = 0; round < 150; round++) {
            Vec counts(sh.n);
            const int kind = round % 5;
            for (auto& c : counts) {
                const uint32_t r = gen();
                if (kind == 0) c = static_cast<int32_t>(r % 4);  // small, many ties
                if (kind == 1) c = r % 3 == 0 ? 0 : static_cast<int32_t>(1 + r % 100000);
                if (kind == 2) c = static_cast<int32_t>(1u << (r % 24)) - 1;  // skewed: scaling
                if (kind == 3) c = static_cast<int32_t>(r % 7 == 0 ? r % 1000000 : r % 3);
                if (kind == 4) c = static_cast<int32_t>(r % 50) - 10;  // some negative
            }
            // Cap the number of used symbols at 2^(limit-1), the builder's precondition.
            int32_t used = 0;
            for (auto& c : counts) {
                if (c > 0 && ++used > (1 << (sh.limit - 1))) c = 0;
            }
            used = static_cast<int32_t>(
                std::count_if(counts.begin(), counts.end(), [](int32_t c) { return c > 0; }));

            const Vec lengths = lengths_of(counts, sh.limit);
            ASSERT_EQ(lengths.size(), counts.size());
            for (int32_t k = 0; k < sh.n; k++) {
                if (counts[k] > 0) {
                    ASSERT_GE(lengths[k], 1);
                    ASSERT_LT(lengths[k], sh.limit);
                } else {
                    ASSERT_EQ(lengths[k], 0);
                }
            }
            if (used >= 2) {
                ASSERT_EQ(kraft_sum(lengths), int64_t{1} << 15)
                    << "n " << sh.n << " round " << round;
                if (sh.limit == 16) expect_canonical_prefix_code(lengths);
            } else if (used == 1) {
                ASSERT_EQ(kraft_sum(lengths), int64_t{1} << 14);
            }

            // Within a run of equal counts the lengths never fall.
            for (int32_t k = 0; k + 1 < sh.n; k++) {
                if (counts[k] > 0 && counts[k] == counts[k + 1]) {
                    ASSERT_LE(lengths[k], lengths[k + 1]) << "equal neighbours " << k;
                }
            }
            // A tree that needed no scaling is a plain Huffman tree, hence optimal; only the
            // scaled ones may cost more.
            if (used >= 2) {
                int64_t cost = 0;
                for (int32_t k = 0; k < sh.n; k++)
                    cost += int64_t{std::max(counts[k], 0)} * lengths[k];
                const int64_t best = optimal_cost(counts);
                ASSERT_GE(cost, best);
                if (cost > best) scaled++;
            }
        }
    }
    EXPECT_GT(scaled, 0);  // the scaling path was exercised
}

}  // namespace
