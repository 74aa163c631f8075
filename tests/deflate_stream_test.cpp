// Whole deflate streams framed by hand with the block functions (final-block bit, block type,
// write_block_header, symbols in the block's codes, finish_block, fill to a byte) and inflated by
// zlib: the bytes must come back and the stream must end cleanly. Each configuration runs several
// passes, every pass from the lengths the one before built.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/block_header.h"
#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/huffman.h"
#include "engine/output_stream.h"
#include "engine/settings.h"
#include "tests/support/engine_test.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_util.h"

namespace {

// How often each symbol was written, over a whole test: shows that every code got exercised.
int64_t written[320];

// Writes symbols of the current block with its codes and counts them as the emitter does.
struct Emitter {
    std::string out;  // what the stream decodes to
    std::mt19937& gen;

    BlockRecord& block() { return block_records[current_block]; }
    uint32_t pick(uint32_t n) { return gen() % n; }

    void literal(int b) {
        BlockRecord& r = block();
        ASSERT_NE(r.lengths[b], 0);
        put_bits(static_cast<uint32_t>(literal_codes[b]), r.lengths[b]);
        r.counts[b] += 1;
        written[b]++;
        out.push_back(static_cast<char>(b));
    }
    void match(int len, int dist) {
        BlockRecord& r = block();
        ASSERT_GE(dist, 1);
        ASSERT_LE(dist, static_cast<int>(std::min<size_t>(out.size(), 32768)));
        const int li = length_code_of[len - 3];
        const int sym = 227 + li;
        const int dc = distance_code_of[dist - 1];
        ASSERT_NE(r.lengths[sym], 0);
        ASSERT_NE(r.lengths[288 + dc], 0);
        put_bits(static_cast<uint32_t>(literal_codes[sym]), r.lengths[sym]);
        put_bits(static_cast<uint32_t>(len - code_table[li].base_value), code_table[li].extra_bits);
        put_bits(static_cast<uint32_t>(distance_codes[dc]), r.lengths[288 + dc]);
        put_bits(static_cast<uint32_t>(dist - code_table[dc].base_value),
                 code_table[dc].extra_bits);
        r.counts[sym] += 1;
        r.counts[288 + dc] += 1;
        written[sym]++;
        written[288 + dc]++;
        for (int i = 0; i < len; i++) out.push_back(out[out.size() - static_cast<size_t>(dist)]);
    }
    // A random length within length code sym (257..285).
    int length_in(int sym) {
        const CodeTableEntry e = code_table[sym - 227];
        const int span = sym == 284 ? 31 : 1 << e.extra_bits;  // 258 belongs to 285
        return e.base_value + static_cast<int>(pick(static_cast<uint32_t>(span)));
    }
    // A random distance within distance code dc that reaches back into the output, or 0.
    int distance_in(int dc) {
        const CodeTableEntry e = code_table[dc];
        const int reach = static_cast<int>(std::min<size_t>(out.size(), 32768));
        if (e.base_value > reach) return 0;
        const int top = std::min(reach, e.base_value + (1 << e.extra_bits) - 1);
        return e.base_value + static_cast<int>(pick(static_cast<uint32_t>(top - e.base_value + 1)));
    }

    std::vector<int> coded(int from, int to) {
        std::vector<int> v;
        for (int s = from; s < to; s++)
            if (block().lengths[s] != 0) v.push_back(s);
        return v;
    }

    // Every coded literal, length code and distance code of the block at least once (as far as
    // the output reaches back), then `extra` random symbols; a few literals are marked as met.
    void fill_block(int extra) {
        const std::vector<int> lits = coded(0, 256);
        const std::vector<int> lens = coded(257, 286);
        std::vector<int> dists = coded(288, 318);
        for (int& d : dists) d -= 288;
        std::vector<int> order = lits;
        std::shuffle(order.begin(), order.end(), gen);
        for (int b : order) literal(b);
        const bool matches = !lens.empty() && !dists.empty();
        auto random_match = [&](int sym, int dc) {
            const int d = distance_in(dc);
            if (d) match(length_in(sym), d);
        };
        if (matches) {
            for (int sym : lens)
                random_match(sym, dists[pick(static_cast<uint32_t>(dists.size()))]);
            const int longest = lens.back();
            for (int dc : dists) {
                // Grow the output with long matches until this code's distances exist.
                for (int guard = 0; guard < 200 && distance_in(dc) == 0; guard++) {
                    int near = -1;
                    for (int c : dists)
                        if (near < 0 && distance_in(c)) near = c;
                    if (near < 0) break;
                    random_match(longest, near);
                }
                random_match(lens[pick(static_cast<uint32_t>(lens.size()))], dc);
            }
        }
        for (int i = 0; i < extra; i++) {
            if (matches && pick(3) == 0) {
                random_match(lens[pick(static_cast<uint32_t>(lens.size()))],
                             dists[pick(static_cast<uint32_t>(dists.size()))]);
            } else if (!lits.empty()) {
                literal(lits[pick(static_cast<uint32_t>(lits.size()))]);
            }
        }
        for (int i = 0; i < 3; i++) block().counts[pick(256)] |= seen_mark;
    }
};

class DeflateStreamTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        for (auto& w : written) w = 0;
    }
    // Every literal, length code and distance code was written at least once.
    static void expect_all_codes_written() {
        for (int s = 0; s < 318; s++) {
            if (s == 256 || s == 286 || s == 287) continue;
            EXPECT_GT(written[s], 0) << "symbol " << s;
        }
    }

    // One pass over block_count blocks with the blocks' current lengths; returns the stream and
    // the bytes it must decode to. symbols_per_block < 0 writes empty blocks.
    static std::string run_pass(std::mt19937& gen, int symbols_per_block, std::string* expected) {
        OutputCapture cap;
        Emitter em{{}, gen};
        predicted_saving = 0;
        current_block = 0;
        prepare_block(0);
        put_bits(block_count == 1 ? 1u : 0u, 1);
        put_bits(2, 2);
        write_block_header(block_records[0].lengths);
        while (current_block < block_count) {
            if (symbols_per_block >= 0) em.fill_block(symbols_per_block);
            finish_block();
        }
        put_bits(0, (-pending_bit_count) & 7);
        EXPECT_EQ(pending_bit_count, 0);
        *expected = em.out;
        return cap.bytes();
    }

    // Runs `passes` passes and inflates each with zlib.
    static void check_passes(const char* what, std::mt19937& gen, int passes, int symbols) {
        for (int pass = 0; pass < passes; pass++) {
            std::string expected;
            const std::string stream = run_pass(gen, symbols, &expected);
            ASSERT_TRUE(inflates_to(stream, expected)) << what << " pass " << pass;
            ASSERT_EQ(current_block, block_count);
        }
    }
};

TEST_F(DeflateStreamTest, StartingTables) {
    struct Case {
        const char* what;
        int strat;
        int random;
        int zl121;
        int blocks;
    };
    const Case cases[] = {
        {"default, one block", 0, 0, 0, 1},
        {"default, five blocks", 0, 0, 0, 5},
        {"huffman only", 3, 0, 0, 1},
        {"huffman only, three blocks", 3, 0, 0, 3},
        {"random", 1, 1, 0, 1},
        {"random, four blocks", 2, 1, 0, 4},
        {"default, zl121", 0, 0, 1, 2},
        {"huffman only, zl121", 3, 0, 1, 2},
    };
    std::mt19937 gen(99);
    for (const auto& c : cases) {
        reset_block_state();
        strategy = c.strat;
        random_tables = c.random;
        zl121_mode = c.zl121;
        block_count = c.blocks;
        set_initial_lengths();
        check_passes(c.what, gen, 4, 400);
    }
    expect_all_codes_written();
}

// Lengths that build_limited_lengths makes of many random count vectors, of every shape the
// encoder meets: sparse, dense, skewed enough to need scaling, with and without distances.
TEST_F(DeflateStreamTest, BuiltLengths) {
    std::mt19937 gen(12345);
    for (int round = 0; round < 150; round++) {
        reset_block_state();
        zl121_mode = round % 7 == 0;
        block_count = 1 + static_cast<int>(gen() % 3);
        const int kind = round % 4;
        for (int b = 0; b < block_count; b++) {
            int32_t counts[320] = {};
            for (int s = 0; s < 286; s++) {
                const uint32_t r = gen();
                if (kind == 0) counts[s] = static_cast<int32_t>(r % 3);
                if (kind == 1) counts[s] = static_cast<int32_t>(r % 5000);
                if (kind == 2) counts[s] = r % 4 ? 0 : static_cast<int32_t>(1u << (r % 22));
                if (kind == 3) counts[s] = s < 256 ? static_cast<int32_t>(r % 10) : 0;
            }
            counts[256] = 1 + static_cast<int32_t>(gen() % 4);
            for (int d = 0; d < 30; d++) {
                const uint32_t r = gen();
                counts[288 + d] =
                    kind == 3 ? 0 : (r % 3 ? 0 : static_cast<int32_t>(1u << (r % 20)));
            }
            build_limited_lengths(counts, 286, block_records[b].lengths, 16);
            build_limited_lengths(counts + 288, 30, block_records[b].lengths + 288, 16);
        }
        check_passes("built lengths", gen, 3, 200);
        if (testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
    expect_all_codes_written();
}

// Empty blocks: only end-of-block codes; the next pass has end-of-block as its only code.
TEST_F(DeflateStreamTest, EmptyBlocks) {
    std::mt19937 gen(3);
    for (int blocks : {1, 2, 7}) {
        for (int zl : {0, 1}) {
            reset_block_state();
            zl121_mode = zl;
            block_count = blocks;
            set_initial_lengths();
            check_passes("empty", gen, 3, -1);
        }
    }
}

// Fibonacci counts make the next pass's Huffman tree far deeper than 15 bits, so its lengths
// come from scaled counts; they must still decode.
TEST_F(DeflateStreamTest, LongSkewedBlocks) {
    std::mt19937 gen(8);
    block_count = 2;
    set_initial_lengths();
    OutputCapture cap;
    Emitter em{{}, gen};
    predicted_saving = 0;
    current_block = 0;
    prepare_block(0);
    put_bits(0, 1);
    put_bits(2, 2);
    write_block_header(block_records[0].lengths);
    for (int blk = 0; blk < 2; blk++) {
        int a = 1, b = 1;
        for (int s = 0; s < 256; s++) {
            const int times = s < 26 ? a : 1;
            for (int i = 0; i < times; i++) em.literal(s);
            if (s < 26) {
                const int next = a + b;
                a = b;
                b = next;
            }
        }
        for (int i = 0; i < 50; i++)
            em.match(3 + static_cast<int>(gen() % 256), 1 + static_cast<int>(gen() % 30000));
        finish_block();
    }
    put_bits(0, (-pending_bit_count) & 7);
    ASSERT_TRUE(inflates_to(cap.bytes(), em.out));
    for (int blk = 0; blk < 2; blk++) {
        int maxlen = 0;
        for (int s = 0; s < 286; s++) maxlen = std::max(maxlen, block_records[blk].lengths[s]);
        EXPECT_GE(maxlen, 12);
        EXPECT_LE(maxlen, 15);
    }
    check_passes("after skewed", gen, 2, 300);
}

}  // namespace
