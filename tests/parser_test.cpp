// The parser and emitter through whole passes: begin_pass, parse_and_emit in pieces, end_pass,
// captured through the output stream. zlib decodes every stream; a small symbol decoder here
// shows which literals and matches were written and where the blocks end.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/match_finder.h"
#include "engine/output_stream.h"
#include "engine/parser.h"
#include "engine/pass.h"
#include "engine/settings.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_util.h"

namespace {

// ---- A symbol-level decoder for dynamic-Huffman blocks (RFC 1951), independent of the engine.

struct Symbol {
    int length;  // 1 literal, else match length
    int value;   // byte or distance
    bool operator==(const Symbol& o) const { return length == o.length && value == o.value; }
};
struct DecodedBlock {
    bool final = false;
    std::vector<Symbol> symbols;
    size_t bytes = 0;  // bytes the block decodes to
};

Symbol lit(char c) { return Symbol{1, static_cast<unsigned char>(c)}; }
Symbol match(int len, int dist) { return Symbol{len, dist}; }

std::ostream& operator<<(std::ostream& os, const Symbol& s) {
    if (s.length == 1) return os << "lit(" << s.value << ")";
    return os << "match(" << s.length << "," << s.value << ")";
}

struct Bits {
    const std::string& s;
    size_t pos = 0;
    bool overrun = false;
    int bit() {
        if (pos >= s.size() * 8) {
            overrun = true;
            return 0;
        }
        const int b = (static_cast<unsigned char>(s[pos >> 3]) >> (pos & 7)) & 1;
        pos++;
        return b;
    }
    int get(int n) {
        int v = 0;
        for (int i = 0; i < n; i++) v |= bit() << i;
        return v;
    }
};

struct Huff {
    int count[16] = {};
    std::vector<int> symbol;
    void build(const int* lengths, int n) {
        for (int& c : count) c = 0;
        for (int i = 0; i < n; i++) count[lengths[i]]++;
        count[0] = 0;
        int offs[16] = {};
        for (int l = 1; l < 16; l++) offs[l] = offs[l - 1] + count[l - 1];
        symbol.assign(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; i++)
            if (lengths[i] != 0) symbol[static_cast<size_t>(offs[lengths[i]]++)] = i;
    }
    int decode(Bits& in) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; len++) {
            code |= in.bit();
            const int c = count[len];
            if (code - c < first) return symbol[static_cast<size_t>(index + code - first)];
            index += c;
            first += c;
            first <<= 1;
            code <<= 1;
        }
        return -1;
    }
};

const int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const int dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes a stream of dynamic blocks; false on anything else or on a malformed stream.
bool decode_symbols(const std::string& stream, std::vector<DecodedBlock>& blocks, std::string& out) {
    Bits in{stream};
    blocks.clear();
    out.clear();
    for (;;) {
        DecodedBlock blk;
        blk.final = in.bit() != 0;
        if (in.get(2) != 2) return false;
        const int hlit = in.get(5) + 257, hdist = in.get(5) + 1, hclen = in.get(4) + 4;
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int cl[19] = {};
        for (int i = 0; i < hclen; i++) cl[order[i]] = in.get(3);
        Huff clh;
        clh.build(cl, 19);
        int lengths[320] = {};
        for (int i = 0; i < hlit + hdist;) {
            const int sym = clh.decode(in);
            if (sym < 0) return false;
            if (sym < 16) {
                lengths[i++] = sym;
            } else {
                int rep = 0, val = 0;
                if (sym == 16) {
                    if (i == 0) return false;
                    val = lengths[i - 1];
                    rep = 3 + in.get(2);
                } else if (sym == 17) {
                    rep = 3 + in.get(3);
                } else {
                    rep = 11 + in.get(7);
                }
                if (i + rep > hlit + hdist) return false;
                while (rep-- > 0) lengths[i++] = val;
            }
        }
        Huff lh, dh;
        lh.build(lengths, hlit);
        dh.build(lengths + hlit, hdist);
        const size_t start = out.size();
        for (;;) {
            const int sym = lh.decode(in);
            if (sym < 0 || in.overrun) return false;
            if (sym < 256) {
                out.push_back(static_cast<char>(sym));
                blk.symbols.push_back(Symbol{1, sym});
            } else if (sym == 256) {
                break;
            } else {
                if (sym > 285) return false;
                const int len = length_base[sym - 257] + in.get(length_extra[sym - 257]);
                const int dsym = dh.decode(in);
                if (dsym < 0 || dsym > 29) return false;
                const int dist = dist_base[dsym] + in.get(dist_extra[dsym]);
                if (static_cast<size_t>(dist) > out.size()) return false;
                for (int k = 0; k < len; k++) out.push_back(out[out.size() - static_cast<size_t>(dist)]);
                blk.symbols.push_back(Symbol{len, dist});
            }
        }
        blk.bytes = out.size() - start;
        blocks.push_back(blk);
        if (blk.final) break;
    }
    // Only zero fill bits may follow the last block, up to the byte boundary.
    return !in.overrun && (in.pos + 7) / 8 == stream.size() &&
           (in.pos % 8 == 0 || (static_cast<unsigned char>(stream.back()) >> (in.pos % 8)) == 0);
}

// ---- Members and passes.

// One member of the given strategy, cut at the given block ends (the last block ends with the
// data), with starting lengths.
void setup_member(int32_t strat, const std::vector<int32_t>& ends = {}) {
    reset_engine_settings();
    reset_block_state();
    strategy = strat;
    block_count = static_cast<int32_t>(ends.size()) + 1;
    for (size_t i = 0; i < ends.size(); i++) block_records[i].end_pos = ends[i];
    set_initial_lengths();
}

void feed(const std::string& data, size_t from, size_t to, size_t piece = 32256) {
    for (size_t at = from; at < to; at += piece) {
        const size_t n = std::min(piece, to - at);
        parse_and_emit(reinterpret_cast<const uint8_t*>(data.data() + at), static_cast<int32_t>(n));
    }
}

// One pass over data; checks the end state of the parser.
std::string run_pass(const std::string& data, size_t piece = 32256) {
    OutputCapture cap;
    begin_pass();
    feed(data, 0, data.size(), piece);
    end_pass();
    EXPECT_EQ(bytes_fed, static_cast<int32_t>(data.size()));
    EXPECT_EQ(parse_position, bytes_fed);
    EXPECT_EQ(segment_start, bytes_fed);
    EXPECT_EQ(farthest_reached, bytes_fed);
    EXPECT_EQ(current_block, block_count);
    EXPECT_EQ(pending_bit_count, 0);
    return cap.bytes();
}

// Runs passes and checks each stream with zlib and with the symbol decoder: the member must come
// back, with block_count blocks, the final bit on the last one alone. Returns the last stream.
std::string check_passes(const std::string& data, int passes, size_t piece = 32256,
                         std::vector<DecodedBlock>* last_blocks = nullptr) {
    std::string stream;
    for (int pass = 0; pass < passes; pass++) {
        stream = run_pass(data, piece);
        EXPECT_TRUE(inflates_to(stream, data)) << "pass " << pass;
        std::vector<DecodedBlock> blocks;
        std::string out;
        EXPECT_TRUE(decode_symbols(stream, blocks, out)) << "pass " << pass;
        EXPECT_TRUE(out == data);
        EXPECT_EQ(blocks.size(), static_cast<size_t>(block_count));
        for (size_t i = 0; i < blocks.size(); i++) EXPECT_EQ(blocks[i].final, i + 1 == blocks.size());
        if (last_blocks != nullptr) *last_blocks = blocks;
        if (::testing::Test::HasFailure()) break;
    }
    return stream;
}

std::vector<Symbol> symbols_of(const std::string& stream) {
    std::vector<DecodedBlock> blocks;
    std::string out;
    EXPECT_TRUE(decode_symbols(stream, blocks, out));
    std::vector<Symbol> all;
    for (const DecodedBlock& b : blocks) all.insert(all.end(), b.symbols.begin(), b.symbols.end());
    return all;
}

std::string repeat_pattern(size_t period, size_t n, unsigned seed) {
    const std::string unit = random_bytes(period, seed);
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
}

// ---- Tests.

TEST(Parser, EmptyMemberHoldsOnlyEndOfBlock) {
    for (int32_t strat = 0; strat <= 3; strat++) {
        setup_member(strat);
        const std::string stream = check_passes("", 2);
        std::vector<DecodedBlock> blocks;
        std::string out;
        ASSERT_TRUE(decode_symbols(stream, blocks, out));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_TRUE(blocks[0].symbols.empty());
    }
}

// Strategy 3 lags 260 bytes behind the data and settles every position at once.
TEST(Parser, LiteralsOnlyLagBehindTheData) {
    setup_member(3);
    const std::string data = random_bytes(1000, 3);
    OutputCapture cap;
    begin_pass();
    feed(data, 0, 1000, 1000);
    EXPECT_EQ(parse_position, 740);
    EXPECT_EQ(segment_start, 740);
    EXPECT_EQ(farthest_reached, 740);
    // Each visited byte is written as soon as it is visited: 740 literals are counted already.
    int64_t written = 0;
    for (int s = 0; s < 256; s++) written += block_records[0].counts[s] & 0x7fffffff;
    EXPECT_EQ(written, 740);
    end_pass();
    EXPECT_EQ(parse_position, 1000);
    EXPECT_EQ(segment_start, 1000);
    EXPECT_EQ(farthest_reached, 1000);
    const std::string stream = cap.bytes();
    std::vector<Symbol> expect;
    for (char c : data) expect.push_back(lit(c));
    EXPECT_EQ(symbols_of(stream), expect);
    EXPECT_TRUE(inflates_to(stream, data));
}

TEST(Parser, LongestMatchTakesTheLongestAndSkips) {
    setup_member(2);
    const std::string stream = check_passes("abcabcabc", 3);
    EXPECT_EQ(symbols_of(stream),
              (std::vector<Symbol>{lit('a'), lit('b'), lit('c'), match(6, 3)}));
}

// The emitter notes every symbol it writes without a code in its block. A codeless literal
// costs nothing, so every strategy writes it when the data holds its byte; a codeless length or
// distance code is dear, so strategies 0 and 1 parse around it while strategy 2 still takes its
// longest match. Starting lengths give every symbol a code: nothing is noted.
TEST(Parser, CodelessSymbolsAreNoted) {
    struct Case {
        int32_t strategy;
        int32_t codeless;  // symbol index in the 320-entry layout, -1 for none
        const char* data;
        bool noted;
    };
    const Case cases[] = {
        {0, -1, "abcabcabc zzz", false}, {1, -1, "abcabcabc zzz", false},
        {2, -1, "abcabcabc zzz", false}, {3, -1, "abcabcabc zzz", false},
        {0, 'z', "abcabcabc zzz", true},  {1, 'z', "abcabcabc zzz", true},
        {2, 'z', "abcabcabc zzz", true},  {3, 'z', "abcabcabc zzz", true},
        {3, 'z', "abcabcabc", false},  // the byte does not occur
        {2, 260, "abcabcabc", true},   // match(6, 3): length code 260
        {2, 290, "abcabcabc", true},   // distance 3: distance code 2
        {1, 260, "abcabcabc", false},  // literals instead
        {0, 260, "abcabcabc", false},
    };
    for (const auto& c : cases) {
        setup_member(c.strategy);
        if (c.codeless >= 0) block_records[0].lengths[c.codeless] = 0;
        const std::string stream = run_pass(c.data);
        EXPECT_EQ(codeless_symbol_written, c.noted)
            << "strategy " << c.strategy << ", symbol " << c.codeless << ", data " << c.data;
        if (c.codeless < 0) {
            EXPECT_TRUE(inflates_to(stream, c.data));
        } else if (!c.noted) {
            // A code with a hole is no complete code for zlib; the symbol decoder reads it.
            std::vector<DecodedBlock> blocks;
            std::string out;
            EXPECT_TRUE(decode_symbols(stream, blocks, out));
            EXPECT_EQ(out, c.data);
        }
    }
}

// Strategy 2 leaves the bytes it jumps over unmarked; strategies 0 and 1 visit (and mark) every
// position. In the second block every byte after its first stands inside the one match.
TEST(Parser, SeenMarksFollowVisitedPositions) {
    const std::string data = "abcdefgh" "abcdefgh";
    for (int32_t strat : {1, 2}) {
        setup_member(strat, {8});
        check_passes(data, 1);
        const int32_t* next = block_records[1].lengths;  // built from block 1's counts
        EXPECT_NE(next['a'], 0) << "strategy " << strat;
        for (char c = 'b'; c <= 'h'; c++) EXPECT_EQ(next[static_cast<int>(c)] != 0, strat == 1) << c;
        EXPECT_NE(next[257 + 5], 0);  // the match of length 8 (code 262)
    }
}

// Lengths for the tie cases on a run of 'a': literal 'a' 2 bits, match length 3 five bits and
// length 4 seven bits, distance code 0 one bit. A complete code, so the stream stays decodable.
void tie_lengths(int32_t* l) {
    for (int s = 0; s < 320; s++) l[s] = 0;
    l['a'] = 2;
    l['b'] = 2;
    l['c'] = 3;
    l['d'] = 4;
    l['e'] = 6;
    l['f'] = 7;
    l[256] = 2;
    l[257] = 5;
    l[258] = 7;
    l[288] = 1;
    l[289] = 1;
}

TEST(Parser, TiesGoToTheLiteralAndToTheFirstMatch) {
    const std::string data(600, 'a');
    setup_member(1);
    tie_lengths(block_records[0].lengths);
    OutputCapture cap;
    begin_pass();
    // Positions 0 to 2 visited; position 3 costs base + 4 (two literals after 1).
    feed(data, 0, 263, 263);
    EXPECT_EQ(parse_position, 3);
    const int32_t base = path_cost[3] - 4;
    // Into 5: (4, 1) from 1 costs base + 7 + 1; (3, 1) from 2 costs base + 2 + 5 + 1 as well,
    // and the first offer stays.
    EXPECT_EQ(path_edges[5].length, 4);
    EXPECT_EQ(path_edges[5].literal_or_distance, 1);
    EXPECT_EQ(path_cost[5], base + 8);
    // Into 4: (3, 1) from 1 costs base + 6; once 3 is visited its literal costs the same and
    // takes the place.
    EXPECT_EQ(path_edges[4].length, 3);
    EXPECT_EQ(path_cost[4], base + 6);
    feed(data, 263, 264, 1);
    EXPECT_EQ(parse_position, 4);
    EXPECT_EQ(path_edges[4].length, 1);
    EXPECT_EQ(path_edges[4].literal_or_distance, 'a');
    EXPECT_EQ(path_cost[4], base + 6);
    feed(data, 264, data.size());
    end_pass();
    EXPECT_TRUE(inflates_to(cap.bytes(), data));
}

// No edge crosses a block end: the settle at 100 happens although position 90 matches far
// beyond it, and the second block's path starts at 100 from -2^31.
TEST(Parser, BlockEndCutsMatches) {
    const std::string data = repeat_pattern(7, 400, 11);
    setup_member(1, {100});
    OutputCapture cap;
    begin_pass();
    feed(data, 0, 360, 360);  // visits up to 99
    EXPECT_EQ(current_block, 1);
    EXPECT_EQ(segment_start, 100);
    EXPECT_EQ(parse_position, 100);
    EXPECT_EQ(path_cost[100], block_start_cost);
    for (int i = 0; i < 512; i++) {
        if (i != 100) {
            EXPECT_EQ(path_cost[i], unreached_cost) << i;
        }
    }
    feed(data, 360, data.size());
    end_pass();
    std::vector<DecodedBlock> blocks;
    std::string out;
    ASSERT_TRUE(decode_symbols(cap.bytes(), blocks, out));
    EXPECT_EQ(out, data);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].bytes, 100u);
    EXPECT_FALSE(blocks[0].final);
    EXPECT_TRUE(blocks[1].final);
    // The last symbol of block 0 is a match that ends exactly at 100.
    EXPECT_GT(blocks[0].symbols.back().length, 1);
    // At the data end no match reaches past bytes_fed either: the whole member decodes, and
    // the second block holds the rest.
    EXPECT_EQ(blocks[1].bytes, 300u);
}

// A long run of zeros has no meeting point after 1: the segment stays open across calls until
// the cap fires at the visit of 261,884, which settles at 262,142.
TEST(Parser, CapOnTheOpenSegment) {
    const std::string data(300000, '\0');
    for (int32_t strat : {0, 1}) {
        setup_member(strat);
        OutputCapture cap;
        begin_pass();
        feed(data, 0, 262144);  // visits up to 261,883
        EXPECT_EQ(segment_start, 1);
        EXPECT_EQ(parse_position, 261884);
        EXPECT_EQ(farthest_reached, 261883 + 258);
        feed(data, 262144, 262145);  // visits 261,884
        EXPECT_EQ(segment_start, 262142);
        EXPECT_EQ(parse_position, 262142);
        EXPECT_EQ(farthest_reached, 262142);
        feed(data, 262145, data.size());
        end_pass();
        EXPECT_TRUE(inflates_to(cap.bytes(), data));
        check_passes(data, 1);  // a pass from the lengths this one built
    }
}

// When the edge recorded at the farthest position has a codeless symbol, the forced settle takes
// the farthest reached position whose edge is codeable. Here length code 285 (length 258) has no
// code, so (258, 1) reaches p + 258 first and unchallenged; the settle falls back to p + 257.
TEST(Parser, ForcedSettleAvoidsCodelessSymbols) {
    const std::string data(300000, '\0');
    for (int32_t strat : {0, 1}) {
        setup_member(strat);
        int32_t* l = block_records[0].lengths;
        l[284] = 7;  // keeps the code complete
        l[285] = 0;
        OutputCapture cap;
        begin_pass();
        feed(data, 0, 262145);
        EXPECT_EQ(segment_start, 262141) << "strategy " << strat;
        EXPECT_EQ(parse_position, 262141);
        feed(data, 262145, data.size());
        end_pass();
        EXPECT_TRUE(inflates_to(cap.bytes(), data));
        for (const Symbol& s : symbols_of(cap.bytes())) EXPECT_NE(s.length, 258);
    }
}

// The same with a codeless distance code, met in a later block: block 1 (zeros) gets lengths
// whose distance code 0 is missing, so every (L, 1) edge is codeless. The forced settle must
// then fall back to p + 1.
TEST(Parser, ForcedSettleFallsBackToTheLiteral) {
    const std::string head = random_bytes(1000, 5);
    const std::string data = head + std::string(300000, '\0');
    setup_member(1, {1000});
    int32_t* l = block_records[1].lengths;
    l[288] = 0;
    l[289] = 3;  // distance codes 1 and 2..29: 1/8 + 28/32 = 1
    OutputCapture cap;
    begin_pass();
    feed(data, 0, data.size());
    end_pass();
    const std::string stream = cap.bytes();
    EXPECT_TRUE(inflates_to(stream, data));
    // Strategy 1 offers only the nearest distance, 1, in the zeros: block 1 is all literals.
    std::vector<DecodedBlock> blocks;
    std::string out;
    ASSERT_TRUE(decode_symbols(stream, blocks, out));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].symbols, std::vector<Symbol>(300000, Symbol{1, 0}));
    // And the next passes start from what this one counted.
    check_passes(data, 2);
}

// Settling starts costs again at -2^31, so a block whose costs sit close to the top of the
// 32-bit range makes the same choices as one that starts at the bottom: no comparison meets a
// wrapped cost, wherever the wrap would fall. (Compared across a wrap, a dear edge looks cheap:
// with length code 285 codeless, as in the second table, that edge would then be written.)
TEST(Parser, CostsNearTheTopMakeTheSameChoices) {
    const std::string data = repeat_pattern(300, 6000, 8) + random_bytes(1000, 9);
    for (int32_t strat : {0, 1}) {
        for (bool codeless : {false, true}) {
            auto setup = [&] {
                setup_member(strat);
                if (codeless) {
                    block_records[0].lengths[284] = 7;
                    block_records[0].lengths[285] = 0;
                }
            };
            setup();
            const std::string plain = run_pass(data);
            for (int32_t below_top : {100, 2500, 2700, 3000, 5000, 7000}) {
                SCOPED_TRACE("strategy " + std::to_string(strat) + (codeless ? " codeless " : " ") +
                             std::to_string(below_top));
                setup();
                OutputCapture cap;
                begin_pass();
                path_cost[0] = INT32_MAX - below_top;
                feed(data, 0, data.size());
                end_pass();
                const std::string stream = cap.bytes();
                EXPECT_TRUE(inflates_to(stream, data));
                EXPECT_TRUE(stream == plain);
            }
        }
    }
}

// ---- Round trips.

struct Sample {
    std::string name;
    std::string data;
};

std::string read_prefix(const std::string& path, size_t n) {
    std::string s = read_file(path);
    if (s.size() > n) s.resize(n);
    return s;
}

std::vector<Sample> samples() {
    std::vector<Sample> v;
    std::string source;
    for (const char* f : {"engine/parser.cpp", "engine/match_finder.cpp", "engine/blocks.cpp",
                          "engine/huffman.cpp", "archive/deflate_member.cpp"})
        source += read_file(std::string(QARN_SOURCE_DIR) + "/" + f);
    v.push_back({"source", source});
    v.push_back({"binary", read_prefix(QARN_BINARY, 120000)});
    std::string xml = "<?xml version=\"1.0\"?>\n<catalog>\n";
    for (int i = 0; xml.size() < 60000; i++) {
        xml += "  <book id=\"bk" + std::to_string(100 + i * 7 % 1000) + "\">\n    <author>" +
               std::string(i % 3 == 0 ? "Gambardella, Matthew" : "Ralls, Kim") + "</author>\n    <price>" +
               std::to_string(i * 37 % 100) + "." + std::to_string(i % 10) + "5</price>\n  </book>\n";
    }
    v.push_back({"xml", xml + "</catalog>\n"});
    {
        const std::string plain = source + xml;
        uLongf n = compressBound(plain.size());
        std::string z(n, '\0');
        compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
                  plain.size(), 9);
        z.resize(n);
        v.push_back({"compressed", z});
    }
    v.push_back({"random", random_bytes(70000, 1)});
    {
        // Text whose repeats stand exactly 32,768 bytes apart, and one byte farther.
        std::string t = read_prefix(std::string(QARN_SOURCE_DIR) + "/engine/parser.cpp", 32768);
        while (t.size() < 32768) t += t;
        t.resize(32768);
        v.push_back({"repeat32768", t + t + "x" + t.substr(0, 5000)});
    }
    return v;
}

TEST(Parser, RoundTripsEveryStrategy) {
    for (const Sample& s : samples()) {
        for (int32_t strat = 0; strat <= 3; strat++) {
            SCOPED_TRACE(s.name + " strategy " + std::to_string(strat));
            setup_member(strat);
            check_passes(s.data, 2);
            // Several blocks, with ends set by hand.
            const int32_t n = static_cast<int32_t>(s.data.size());
            setup_member(strat, {n / 7, n / 3, n / 3 + 1, n - 300});
            check_passes(s.data, 2);
        }
    }
}

// Runs of one byte, periodic data of many periods, and data that wraps the 64 KiB window many
// times, fed in pieces of different sizes.
TEST(Parser, RoundTripsRunsAndPeriods) {
    for (int32_t strat = 0; strat <= 3; strat++) {
        SCOPED_TRACE("strategy " + std::to_string(strat));
        setup_member(strat);
        check_passes(std::string(strat >= 2 ? 3 << 20 : 300000, 'q'), strat >= 2 ? 2 : 1);
        for (size_t period : {1, 2, 3, 4, 5, 7, 31, 64, 255, 256, 257, 258, 259, 300}) {
            SCOPED_TRACE("period " + std::to_string(period));
            setup_member(strat, {5000});
            check_passes(repeat_pattern(period, 12000, static_cast<unsigned>(period)), 2, 1000);
        }
        // Periodic and random pieces, so that the ring wraps about seven times.
        std::string mixed;
        for (unsigned i = 0; mixed.size() < 460000; i++)
            mixed += i % 3 == 2 ? random_bytes(20000, i) : repeat_pattern(1 + i * 37 % 3000, 20000, i);
        setup_member(strat, {100000, 250000, 400000});
        check_passes(mixed, strat >= 2 ? 2 : 1, 32256 - static_cast<size_t>(strat));
    }
}

// The same input gives the same bytes, whatever the pieces. With strategies 1 to 3 the bytes
// left in the window by an earlier member do not matter either (strategy 0's searches at the
// very end of a member may read them, so it is compared after the same earlier member).
TEST(Parser, SameInputGivesTheSameBytes) {
    const std::string data = samples()[0].data;
    for (int32_t strat = 0; strat <= 3; strat++) {
        setup_member(strat);
        run_pass(random_bytes(50000, 77));
        setup_member(strat);
        const std::string first = run_pass(data);
        setup_member(strat);
        run_pass(random_bytes(50000, 77));
        setup_member(strat);
        EXPECT_TRUE(run_pass(data, 977) == first) << "strategy " << strat;
        if (strat == 0) continue;
        setup_member(strat);
        run_pass(std::string(60000, '\xff'));
        setup_member(strat);
        EXPECT_TRUE(run_pass(data, 5000) == first) << "strategy " << strat;
    }
}

}  // namespace
