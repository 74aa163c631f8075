// The dynamic block header: HLIT/HDIST, the run-length tokens of the code lengths, the code-length
// code and HCLEN, read back with an independent bit reader and canonical decoder.
#include "engine/block_header.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <stdexcept>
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

struct BitReader {
    const std::string& s;
    int64_t pos = 0;
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++) {
            if (pos >= static_cast<int64_t>(s.size()) * 8) throw std::runtime_error("past end");
            v |= static_cast<uint32_t>((static_cast<uint8_t>(s[pos >> 3]) >> (pos & 7)) & 1) << i;
        }
        return v;
    }
};

// Canonical decoding, built from the lengths alone (RFC 1951 3.2.2), MSB-first bit by bit.
int decode_symbol(BitReader& in, const Vec& lengths) {
    int bl_count[16] = {};
    for (int32_t len : lengths) bl_count[len]++;
    bl_count[0] = 0;
    int code = 0, first = 0, index = 0;
    std::vector<int> sorted;
    for (int len = 1; len < 16; len++)
        for (size_t s = 0; s < lengths.size(); s++)
            if (lengths[s] == len) sorted.push_back(static_cast<int>(s));
    for (int len = 1; len < 16; len++) {
        code |= static_cast<int>(in.bits(1));
        const int count = bl_count[len];
        if (code - first < count) return sorted[index + code - first];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    throw std::runtime_error("bad code");
}

struct Token {
    int symbol;
    int repeat;  // 0 for a plain length
    bool operator==(const Token&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Token& t) {
    return t.repeat ? os << t.symbol << "(" << t.repeat << ")" : os << t.symbol;
}

struct Header {
    int hlit = 0, hdist = 0, hclen = 0;
    Vec cl_fields;  // the 3-bit fields in transmission order
    std::vector<Token> tokens;
    std::vector<int> token_start;  // position in S of each token
    Vec lit, dist;                 // the decoded lengths
    int64_t end_bit = 0;
};

constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

Header read_header(BitReader& in) {
    Header h;
    h.hlit = static_cast<int>(in.bits(5));
    h.hdist = static_cast<int>(in.bits(5));
    h.hclen = static_cast<int>(in.bits(4));
    Vec cl(19, 0);
    for (int i = 0; i < h.hclen + 4; i++) {
        h.cl_fields.push_back(static_cast<int32_t>(in.bits(3)));
        cl[order[i]] = h.cl_fields.back();
    }
    const int n = h.hlit + 257 + h.hdist + 1;
    Vec s;
    while (static_cast<int>(s.size()) < n) {
        const int sym = decode_symbol(in, cl);
        h.token_start.push_back(static_cast<int>(s.size()));
        if (sym < 16) {
            h.tokens.push_back({sym, 0});
            s.push_back(sym);
            continue;
        }
        int rep;
        int32_t value = 0;
        if (sym == 16) {
            if (s.empty()) throw std::runtime_error("16 first");
            rep = 3 + static_cast<int>(in.bits(2));
            value = s.back();
        } else if (sym == 17) {
            rep = 3 + static_cast<int>(in.bits(3));
        } else {
            rep = 11 + static_cast<int>(in.bits(7));
        }
        h.tokens.push_back({sym, rep});
        s.insert(s.end(), rep, value);
    }
    if (static_cast<int>(s.size()) != n) throw std::runtime_error("repeat past end");
    h.lit.assign(s.begin(), s.begin() + h.hlit + 257);
    h.dist.assign(s.begin() + h.hlit + 257, s.end());
    h.end_bit = in.pos;
    return h;
}

// Writes the header of lengths and reads it back; checks the lengths it carries, that the
// caller's array is unchanged and that the header used every bit written.
Header write_and_read(Vec lengths, int lead_bits = 0) {
    OutputCapture cap;
    put_bits(0, lead_bits);
    const Vec before = lengths;
    write_block_header(lengths.data());
    EXPECT_EQ(lengths, before) << "array changed";
    const int64_t written = cap.bits_written();
    const std::string bytes = cap.bytes();
    BitReader in{bytes, lead_bits};
    Header h = read_header(in);
    EXPECT_EQ(h.end_bit, written);
    for (int i = 0; i < 286; i++)
        EXPECT_EQ(i < static_cast<int>(h.lit.size()) ? h.lit[i] : 0, before[i]) << "literal " << i;
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(i < static_cast<int>(h.dist.size()) ? h.dist[i] : 0, before[288 + i])
            << "distance " << i;
    return h;
}

// Expands {symbol, repeat, times} groups.
std::vector<Token> tokens(std::initializer_list<std::array<int, 3>> groups) {
    std::vector<Token> out;
    for (const auto& g : groups) out.insert(out.end(), g[2], Token{g[0], g[1]});
    return out;
}

class BlockHeaderTest : public ::testing::Test {
protected:
    void SetUp() override { reset_engine_settings(); }
};

TEST_F(BlockHeaderTest, StartingTables) {
    struct Case {
        const char* what;
        Vec lengths;
        int hlit, hdist, hclen;
        Vec cl_fields;
        std::vector<Token> tokens;
    };
    // Token groups are {symbol, repeat, times}, one line per run of equal lengths.
    const Case cases[] = {
        {"default", default_table(), 29, 29, 8, {1, 0, 0, 0, 3, 3, 4, 0, 0, 4, 0, 3},
         tokens({
             {8, 0, 1}, {16, 6, 23}, {16, 5, 1},  // literals 0..143: 8
             {9, 0, 1}, {16, 6, 18}, {16, 3, 1},  // literals 144..255: 9
             {7, 0, 1}, {16, 6, 4}, {7, 0, 1},    // 256..281: 7
             {8, 0, 1}, {16, 3, 1},               // 282..285: 8
             {4, 0, 2},                           // distance codes 0, 1: 4
             {5, 0, 1}, {16, 6, 4}, {16, 3, 1},   // distance codes 2..29: 5
         })},
        {"huffman only", huffman_only_table(), 0, 0, 3, {1, 0, 0, 3, 2, 0, 3},
         tokens({
             {8, 0, 1}, {16, 6, 21}, {8, 0, 1},  // literals 0..127: 8
             {9, 0, 1},                          // literal 128: 9
             {8, 0, 1}, {16, 6, 21},             // literals 129..255: 8
             {9, 0, 1},                          // end-of-block: 9
             {0, 0, 1},                          // the single distance length
         })},
    };
    for (const auto& c : cases) {
        for (int lead = 0; lead < 8; lead += 3) {  // the header may start at any bit
            const Header h = write_and_read(c.lengths, lead);
            EXPECT_EQ(h.hlit, c.hlit) << c.what;
            EXPECT_EQ(h.hdist, c.hdist) << c.what;
            EXPECT_EQ(h.hclen, c.hclen) << c.what;
            EXPECT_EQ(h.cl_fields, c.cl_fields) << c.what;
            EXPECT_EQ(h.tokens, c.tokens) << c.what;
        }
    }
}

// S position -> index in the 320-entry array, for nlit 286.
int array_index(int pos) { return pos < 286 ? pos : 288 + pos - 286; }

// Runs of one value at S positions 1..run, with `before` at position 0 (or the run at position 0
// when before < 0) and a different value after it; the tokens covering the run.
TEST_F(BlockHeaderTest, RunTokens) {
    struct Case {
        int before;  // -1: the run starts S
        int value;
        int run;
        std::vector<Token> expected;
    };
    const Case cases[] = {
        {5, 0, 1, tokens({{0, 0, 1}})},
        {5, 0, 2, tokens({{0, 0, 2}})},
        {5, 0, 3, tokens({{17, 3, 1}})},
        {5, 0, 5, tokens({{17, 5, 1}})},  // a 16 never repeats a zero after a nonzero length
        {5, 0, 10, tokens({{17, 10, 1}})},
        {5, 0, 11, tokens({{18, 11, 1}})},
        {5, 0, 138, tokens({{18, 138, 1}})},
        {5, 0, 139, tokens({{18, 138, 1}, {0, 0, 1}})},
        {5, 0, 140, tokens({{18, 138, 1}, {0, 0, 2}})},
        {5, 0, 141, tokens({{18, 138, 1}, {16, 3, 1}})},
        {5, 0, 144, tokens({{18, 138, 1}, {16, 6, 1}})},
        {5, 0, 145, tokens({{18, 138, 1}, {17, 7, 1}})},
        {5, 0, 148, tokens({{18, 138, 1}, {17, 10, 1}})},
        {5, 0, 149, tokens({{18, 138, 1}, {18, 11, 1}})},
        {5, 0, 277, tokens({{18, 138, 2}, {0, 0, 1}})},
        {-1, 0, 4, tokens({{17, 4, 1}})},  // a leading run has no previous zero
        {-1, 0, 2, tokens({{0, 0, 2}})},
        {7, 5, 1, tokens({{5, 0, 1}})},
        {7, 5, 3, tokens({{5, 0, 3}})},
        {7, 5, 4, tokens({{5, 0, 1}, {16, 3, 1}})},
        {7, 5, 7, tokens({{5, 0, 1}, {16, 6, 1}})},
        {7, 5, 8, tokens({{5, 0, 1}, {16, 6, 1}, {5, 0, 1}})},
        {7, 5, 9, tokens({{5, 0, 1}, {16, 5, 1}, {16, 3, 1}})},
        {7, 5, 10, tokens({{5, 0, 1}, {16, 6, 1}, {16, 3, 1}})},
        {7, 5, 15, tokens({{5, 0, 1}, {16, 5, 1}, {16, 6, 1}, {16, 3, 1}})},
        {7, 5, 16, tokens({{5, 0, 1}, {16, 6, 2}, {16, 3, 1}})},
        {-1, 5, 3, tokens({{5, 0, 3}})},
        {-1, 5, 4, tokens({{5, 0, 1}, {16, 3, 1}})},
    };
    for (const auto& c : cases) {
        const int first = c.before < 0 ? 0 : 1;
        const int other = c.value == 0 ? 6 : 7 + 1;  // differs from the run and from `before`
        Vec lengths(320, 0);
        for (int pos = 0; pos < 316; pos++) lengths[array_index(pos)] = other + (pos & 1);
        if (c.before >= 0) lengths[array_index(0)] = c.before;
        for (int pos = first; pos < first + c.run; pos++) lengths[array_index(pos)] = c.value;
        const Header h = write_and_read(lengths);
        ASSERT_EQ(h.hlit, 29);
        ASSERT_EQ(h.hdist, 29);
        std::vector<Token> got;
        for (size_t t = 0; t < h.tokens.size(); t++)
            if (h.token_start[t] >= first && h.token_start[t] < first + c.run)
                got.push_back(h.tokens[t]);
        EXPECT_EQ(got, c.expected)
            << "value " << c.value << " run " << c.run << " before " << c.before;
        // The run ends on a token boundary.
        bool boundary = false;
        for (int s : h.token_start) boundary |= s == first + c.run;
        EXPECT_TRUE(boundary);
    }
}

TEST_F(BlockHeaderTest, AlphabetSizes) {
    struct Case {
        const char* what;
        std::vector<int> lit_set;   // entries 257..285 given length 5
        std::vector<int> dist_set;  // distance codes given length 5
        int hlit, hdist;
    };
    const Case cases[] = {
        {"no length or distance codes", {}, {}, 0, 0}, {"distance code 0 alone", {}, {0}, 0, 0},
        {"distance code 1", {}, {0, 1}, 0, 1},         {"distance code 28", {}, {28}, 0, 28},
        {"distance code 29", {}, {29}, 0, 29},         {"length code 257", {257}, {}, 1, 0},
        {"length code 284", {260, 284}, {3}, 28, 3},   {"length code 285 alone", {285}, {}, 29, 0},
    };
    for (const auto& c : cases) {
        Vec lengths(320, 0);
        for (int s = 0; s <= 256; s++) lengths[s] = 9;
        for (int s : c.lit_set) lengths[s] = 5;
        for (int d : c.dist_set) lengths[288 + d] = 5;
        const Header h = write_and_read(lengths);
        EXPECT_EQ(h.hlit, c.hlit) << c.what;
        EXPECT_EQ(h.hdist, c.hdist) << c.what;
    }
    // With only entry 285 set, entries 257..284 go out as one zero run.
    Vec lengths = default_table();
    for (int s = 257; s <= 284; s++) lengths[s] = 0;
    const Header h = write_and_read(lengths);
    bool found = false;
    for (size_t t = 0; t < h.tokens.size(); t++)
        if (h.token_start[t] == 257) found = h.tokens[t] == Token{18, 28};
    EXPECT_TRUE(found);
}

TEST_F(BlockHeaderTest, RunSpansIntoDistanceLengths) {
    Vec lengths(320, 0);
    for (int s = 0; s < 256; s++) lengths[s] = 8 + (s & 1);
    lengths[256] = 6;
    for (int d = 0; d < 4; d++) lengths[288 + d] = 6;
    const Header h = write_and_read(lengths);
    ASSERT_EQ(h.hlit, 0);
    ASSERT_EQ(h.hdist, 3);
    ASSERT_GE(h.tokens.size(), 2u);
    EXPECT_EQ(h.token_start[h.tokens.size() - 2], 256);
    EXPECT_EQ(h.tokens[h.tokens.size() - 2], (Token{6, 0}));
    EXPECT_EQ(h.tokens.back(), (Token{16, 4}));
}

// Lengths of random codes, the ranges overlapping (nlit 286, ndist 30) or not: the array comes
// back unchanged, the header carries exactly these lengths, and the code-length code is a
// complete prefix code of at most 7 bits.
TEST_F(BlockHeaderTest, RandomLengthsRoundTrip) {
    std::mt19937 gen(77);
    for (int round = 0; round < 300; round++) {
        Vec counts(320, 0);
        const int lit_top = 257 + static_cast<int>(gen() % 29);
        const int dist_top = static_cast<int>(gen() % 31);  // 0: no distance codes
        const int sparsity = 1 + static_cast<int>(gen() % 4);
        for (int s = 0; s < lit_top; s++)
            counts[s] = gen() % sparsity == 0 ? static_cast<int32_t>(gen() % 5000) : 0;
        counts[256] = 1;
        if (round % 3 == 0) counts[285] = 3;
        for (int d = 0; d < dist_top; d++)
            counts[288 + d] = gen() % sparsity == 0 ? static_cast<int32_t>(1 + gen() % 900) : 0;
        if (round % 5 == 0)
            for (int d = 0; d < 30; d++) counts[288 + d] = 10;
        Vec lengths(320, 0);
        build_limited_lengths(counts.data(), 286, lengths.data(), 16);
        build_limited_lengths(counts.data() + 288, 30, lengths.data() + 288, 16);
        const Header h = write_and_read(lengths, round % 8);
        int64_t kraft = 0;
        for (int32_t f : h.cl_fields) {
            ASSERT_LE(f, 7);
            if (f) kraft += 1 << (7 - f);
        }
        ASSERT_EQ(kraft, 128) << "round " << round;
        // HCLEN is as short as the fields allow.
        if (h.hclen > 0) {
            ASSERT_NE(h.cl_fields.back(), 0);
        }
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace
