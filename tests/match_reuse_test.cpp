// What later passes take from a member's first pass. Whole members compressed with the reuse on
// and off must give the same archive, byte for byte, for inputs that reach every short cut and
// every case that turns one off (inexact lists near skipped positions, an overwritten store, a
// memo that runs out); and the lists the first pass records must hold, for every length, the
// nearest distance that reaches it, whatever the costs steered the search to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/block_split.h"
#include "archive/deflate_member.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/zip_records.h"
#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/crc32.h"
#include "engine/huffman.h"
#include "engine/match_finder.h"
#include "engine/match_memo.h"
#include "engine/output_stream.h"
#include "engine/parser.h"
#include "engine/pass.h"
#include "engine/settings.h"
#include "tests/support/console_capture.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_util.h"

namespace {

uint32_t next_random(uint32_t* x) {
    *x = *x * 1103515245u + 12345u;
    return *x >> 16;
}

// Lines of tagged records: markup, with long repeats at many distances.
std::string markup(size_t n) {
    std::string s = "<?xml version=\"1.0\"?>\n<entries>\n";
    uint32_t x = 7;
    while (s.size() < n) {
        s += "  <entry code=\"" + std::to_string(next_random(&x) % 900) + "\" name=\"";
        for (uint32_t k = next_random(&x) % 9 + 3; k > 0; k--) s += static_cast<char>('a' + next_random(&x) % 6);
        s += "\" type=\"" + std::string(next_random(&x) % 2 ? "Province" : "District") + "\"/>\n";
    }
    s.resize(n);
    return s;
}

// Runs of two bytes, each 1 to 8 long: run jumps at every length.
std::string two_symbol_runs(size_t n) {
    std::string s;
    uint32_t x = 11;
    while (s.size() < n) {
        s.append(next_random(&x) % 8 + 1, 'a');
        s.append(next_random(&x) % 8 + 1, 'b');
    }
    s.resize(n);
    return s;
}

// Stretches repeating with periods 1 to 7, with a changed byte now and then.
std::string short_periods(size_t n) {
    std::string s;
    uint32_t x = 5;
    while (s.size() < n) {
        const uint32_t period = next_random(&x) % 7 + 1;
        std::string unit;
        for (uint32_t k = 0; k < period; k++) unit += static_cast<char>('A' + next_random(&x) % 20);
        for (uint32_t k = next_random(&x) % 300; k > 0; k--) s += unit;
        s += static_cast<char>(next_random(&x));
    }
    s.resize(n);
    return s;
}

// Zeros past the open segment's cap (so positions are skipped), then text with zero runs of
// all lengths, whose searches step onto the lists near the skipped positions.
std::string skipped_then_text(const std::string& text) {
    std::string s(265000, '\0');
    uint32_t x = 3;
    for (size_t at = 0; at + 64 < text.size() && s.size() < 285000; at += 64) {
        s += text.substr(at, 64);
        s.append(next_random(&x) % 300, '\0');
    }
    return s;
}

// A random stretch repeated with a few bytes changed in every copy: the nearest copy often fails
// early, so searches climb through many copies.
std::string mutated_copies(size_t n) {
    const std::string unit = random_bytes(2000, 21);
    std::string s;
    uint32_t x = 13;
    while (s.size() < n) {
        std::string copy = unit;
        for (int k = 0; k < 3; k++) copy[next_random(&x) % copy.size()] = static_cast<char>(next_random(&x));
        s += copy;
    }
    s.resize(n);
    return s;
}

std::string source_text() {
    return read_file(QARN_SOURCE_DIR "/engine/match_finder.cpp") +
           read_file(QARN_SOURCE_DIR "/engine/parser.cpp");
}

struct Input {
    std::string name;
    std::string bytes;
    int32_t restart_index;  // of the list store (lower: overwritten lists within the window)
    int32_t memo_positions;  // the memo's limit
};

std::vector<Input> inputs() {
    const std::string source = source_text();
    std::string binary = read_file(QARN_BINARY);
    binary.resize(std::min<size_t>(binary.size(), 40000));
    return {
        {"source", source.substr(0, 40000), list_restart_index, memo_position_capacity},
        {"markup", markup(40000), list_restart_index, memo_position_capacity},
        {"binary", binary, list_restart_index, memo_position_capacity},
        {"zeros_past_the_cap", std::string(300000, '\0'), list_restart_index, memo_position_capacity},
        {"skipped_then_text", skipped_then_text(source), list_restart_index, memo_position_capacity},
        {"mutated_copies", mutated_copies(50000), list_restart_index, memo_position_capacity},
        {"short_periods", short_periods(30000), list_restart_index, memo_position_capacity},
        {"two_symbol_runs", two_symbol_runs(25000), list_restart_index, memo_position_capacity},
        {"random", random_bytes(20000, 9), list_restart_index, memo_position_capacity},
        {"store_starts_again", markup(40000), 1 << 13, memo_position_capacity},
        {"store_overwritten_often", two_symbol_runs(20000), 2000, memo_position_capacity},
        {"memo_runs_out", source.substr(0, 40000), list_restart_index, 15000},
        {"memo_runs_out_before_skips", std::string(300000, '\0'), list_restart_index, 100000},
    };
}

struct Options {
    std::string name;
    int32_t strategy;
    double split_threshold;
    int32_t exact_block_count;
};

const Options option_sets[] = {
    {"s0_one_block", 0, 0.0, 0},
    {"s0_five_blocks", 0, 256.0, 5},
    {"s1_split", 1, 256.0, 0},
    {"s2_five_blocks", 2, 256.0, 5},
};

class WholeMember : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        reset_deflate_member();
        build_crc_table();
        build_code_tables();
        console.attach();
    }
    void TearDown() override {
        set_match_reuse(true);
        set_memo_limits(memo_position_capacity, memo_run_capacity);
        set_list_restart_index(list_restart_index);
        reset_deflate_member();
        reset_settings();
    }

    // The whole archive of one member (the file written before), with the reuse on or off.
    std::string archive_of(const Input& in, const Options& o, bool reuse) {
        const std::string path = dir / "member.bin";
        reset_settings();
        console.attach();
        strategy = o.strategy;
        split_threshold = o.split_threshold;
        exact_block_count = o.exact_block_count;
        set_match_reuse(reuse);
        set_memo_limits(in.memo_positions, memo_run_capacity);
        set_list_restart_index(in.restart_index);
        init_file_table();
        gather_files(path.c_str());
        EXPECT_EQ(entry_count, 1);
        FILE* file = std::fopen(path.c_str(), "rb");
        EXPECT_NE(file, nullptr);
        const int fd = ::open((dir / "out.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        open_output(fd);
        split_into_blocks(file, file_table[0].uncompressed_size);
        deflate_member(0, file);
        std::fclose(file);
        write_central_directory();
        close_archive();
        return read_file(dir / "out.zip");
    }

    TempDir dir;
    ConsoleCapture console;
};

class MatchReuse : public WholeMember, public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(MatchReuse, SameArchiveWithAndWithout) {
    const Input in = inputs()[std::get<0>(GetParam())];
    const Options& o = option_sets[std::get<1>(GetParam())];
    write_file(dir / "member.bin", in.bytes);  // once, so that both archives hold one time stamp
    const int64_t replays_before = finder_replayed_searches();
    const std::string with = archive_of(in, o, true);
    const int64_t replays = finder_replayed_searches() - replays_before;
    const std::string without = archive_of(in, o, false);
    EXPECT_EQ(finder_replayed_searches() - replays_before, replays) << "replayed with the reuse off";
    ASSERT_EQ(with.size(), without.size());
    EXPECT_TRUE(with == without) << "archives differ";

    // The member itself inflates to the input (zlib as the independent decoder).
    const size_t data = 30 + le16(with, 26) + le16(with, 28);
    const std::string member = with.substr(data, le32(with, 18));
    if (le16(with, 8) == 8) {
        EXPECT_TRUE(inflates_to(member, in.bytes));
    } else {
        EXPECT_TRUE(member == in.bytes);
    }

    // Text and markup take the short cuts in every search strategy that can.
    if ((in.name == "source" || in.name == "markup") && o.strategy <= 1) {
        EXPECT_GT(replays, 1000);
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
    return inputs()[std::get<0>(info.param)].name + "_" + option_sets[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(InputsAndOptions, MatchReuse,
                         ::testing::Combine(::testing::Range<size_t>(0, 13),
                                            ::testing::Range<size_t>(0, std::size(option_sets))),
                         case_name);

// Lines of three short words: at block ends of -n2048 a list cut short met a longer list whose
// last run the sharing test did not finish comparing, and the archive changed. The expected
// stream is the one the full search made before any list was shared by comparing runs.
TEST_F(WholeMember, SmallVocabularyAtManyBlockEnds) {
    const char* words[] = {"hcgf", "hb", "hbdfee"};
    std::string text;
    uint32_t x = 33;
    for (int i = 0; i < 8000; i++) {
        if (i > 0) text += '\n';
        text += words[next_random(&x) % 3];
    }
    write_file(dir / "member.bin", text);
    const Input in{"vocabulary", text, list_restart_index, memo_position_capacity};
    const Options o{"s2_2048_blocks", 2, 256.0, 2048};
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
        const std::string archive = archive_of(in, o, reuse);
        const size_t data = 30 + le16(archive, 26) + le16(archive, 28);
        const std::string member = archive.substr(data, le32(archive, 18));
        EXPECT_TRUE(inflates_to(member, text));
        EXPECT_EQ(member.size(), 38543u);
        EXPECT_EQ(zlib_crc32(member), 0x49910af3u);
    }
}

// The runs of the nearest distance of every length from 3 to the longest match at p, found by
// comparing every earlier position.
std::vector<uint32_t> nearest_runs(const std::string& data, int32_t p) {
    const int32_t n = static_cast<int32_t>(data.size());
    std::vector<int32_t> nearest(259, 0);
    int32_t longest = 0;
    for (int32_t d = 1; d <= std::min(p, 32768); d++) {
        int32_t m = 0;
        while (m < 258 && p + m < n && data[p + m - d] == data[p + m]) m++;
        for (int32_t l = longest + 1; l <= m; l++) nearest[l] = d;
        longest = std::max(longest, m);
    }
    std::vector<uint32_t> runs;
    for (int32_t l = 3; l <= longest; l++) {
        if (l == longest || nearest[l + 1] != nearest[l]) runs.push_back(memo_run(nearest[l], l));
    }
    return runs;
}

// Random lengths of complete codes with every symbol present, so that farther distance codes are
// often cheaper and strategy 0 restarts at many positions.
void random_code_lengths(int32_t* lengths, uint32_t seed) {
    int32_t counts[320] = {};
    uint32_t x = seed;
    for (int32_t s = 0; s < 286; s++) counts[s] = 1 + static_cast<int32_t>(next_random(&x) % 400);
    for (int32_t c = 0; c < 30; c++) counts[288 + c] = 1 + static_cast<int32_t>(next_random(&x) % 2000);
    build_limited_lengths(counts, 286, lengths, 16);
    build_limited_lengths(counts + 288, 30, lengths + 288, 16);
}

TEST(MatchReuseMemo, FirstPassListsHoldTheNearestDistanceOfEveryLength) {
    const std::string text = source_text();
    std::string data = text.substr(0, 2500) + two_symbol_runs(1200) + short_periods(1500) + text.substr(9000, 2500);
    const int32_t n = static_cast<int32_t>(data.size());
    for (int32_t strat = 0; strat <= 1; strat++) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            SCOPED_TRACE("strategy " + std::to_string(strat) + " seed " + std::to_string(seed));
            reset_engine_settings();
            reset_block_state();
            build_code_tables();
            strategy = strat;
            block_count = 1;
            random_code_lengths(block_records[0].lengths, seed);
            start_member_memo();
            {
                OutputCapture out;
                begin_pass();
                parse_and_emit(reinterpret_cast<const uint8_t*>(data.data()), n);
                end_pass();
            }
            memo_begin_pass();
            ASSERT_TRUE(memo_reading);
            int32_t known = 0;
            for (int32_t p = 0; p < n; p++) {
                const uint32_t* runs = nullptr;
                const int32_t count = memo_next(&runs);
                if (count < 0) continue;
                ASSERT_LE(p, n - 261) << "a position whose comparisons reach past the end";
                const std::vector<uint32_t> got(runs, runs + count);
                ASSERT_EQ(got, nearest_runs(data, p)) << "position " << p;
                known++;
            }
            memo_end_pass();
            EXPECT_EQ(known, n - 260) << "every position but the last 260 is known";
        }
    }
    reset_engine_settings();
    reset_block_state();
}

using Offers = std::vector<std::pair<int32_t, int32_t>>;  // (length, distance) recorded from p

// One pass of the finder by hand over data in one block with the given lengths, skipping the
// positions marked; returns the offers of every visited position.
std::vector<Offers> finder_pass(const std::string& data, const int32_t* lengths,
                                const std::vector<bool>& skipped) {
    const int32_t n = static_cast<int32_t>(data.size());
    std::copy(lengths, lengths + 320, block_records[0].lengths);
    prepare_block(0);
    reset_parser();
    reset_hash_chains();
    reset_match_cache();
    memo_begin_pass();
    for (int32_t i = 0; i < n; i++) window[i & window_mask] = static_cast<uint8_t>(data[i]);
    std::memcpy(window + window_size, window, window_mirror);
    bytes_fed = n;
    match_limit = n;
    std::vector<Offers> offers(n);
    for (int32_t p = 0; p < n; p++) {
        if (skipped[p]) {
            skip_position(p);
            continue;
        }
        for (int32_t q = p + 1; q <= p + 258; q++) path_cost[q & 511] = unreached_cost;
        farthest_reached = p;
        find_matches(p, 0);
        for (int32_t q = p + 3; q <= p + 258 && q <= n; q++) {
            if (path_cost[q & 511] != unreached_cost)
                offers[p].emplace_back(q - p, path_edges[q & ((1 << 18) - 1)].literal_or_distance);
        }
    }
    memo_end_pass();
    return offers;
}

// A later pass may skip positions that the first pass visited (its segments end elsewhere): the
// lists there are gone, so the searches that would step onto them must not be replayed.
TEST(MatchReuseMemo, PositionsSkippedOnlyInALaterPassTurnTheReplayOff) {
    const std::string data = source_text().substr(0, 24000);
    const int32_t n = static_cast<int32_t>(data.size());
    std::vector<bool> none(n, false), some(n, false);
    for (int32_t p = 6000; p < 6400; p += 3) some[p] = true;
    for (int32_t strat = 0; strat <= 1; strat++) {
        for (uint32_t seed = 0; seed <= 2; seed++) {
            SCOPED_TRACE("strategy " + std::to_string(strat) + " seed " + std::to_string(seed));
            reset_engine_settings();
            reset_block_state();
            build_code_tables();
            strategy = strat;
            int32_t lengths[320];
            if (seed == 0) {
                default_lengths(lengths);
            } else {
                random_code_lengths(lengths, seed);
            }
            set_match_reuse(true);
            start_member_memo();
            const std::vector<Offers> first = finder_pass(data, lengths, none);
            const int64_t replays_before = finder_replayed_searches();
            const std::vector<Offers> reused = finder_pass(data, lengths, some);
            EXPECT_GT(finder_replayed_searches() - replays_before, 1000);
            set_match_reuse(false);
            const std::vector<Offers> searched = finder_pass(data, lengths, some);
            set_match_reuse(true);
            EXPECT_EQ(reused, searched);
            int32_t changed = 0;  // positions whose offers the skips changed: the case is real
            for (int32_t p = 0; p < n; p++) changed += !some[p] && searched[p] != first[p];
            EXPECT_GT(changed, 0);
        }
    }
    reset_engine_settings();
    reset_block_state();
}

TEST(MatchReuseMemo, OnlyAMemberStartedByThePassLoopRecords) {
    reset_engine_settings();
    set_match_reuse(true);
    // No start: nothing is recorded or read.
    memo_begin_pass();
    EXPECT_FALSE(memo_recording);
    EXPECT_FALSE(memo_reading);
    memo_end_pass();
    // A recording that never reached its end is no memo.
    start_member_memo();
    memo_begin_pass();
    EXPECT_TRUE(memo_recording);
    memo_begin_pass();
    EXPECT_FALSE(memo_recording);
    EXPECT_FALSE(memo_reading);
    memo_end_pass();
    // Strategy 3 never records; with the reuse off neither does any other.
    strategy = 3;
    start_member_memo();
    memo_begin_pass();
    EXPECT_FALSE(memo_recording);
    memo_end_pass();
    strategy = 0;
    set_match_reuse(false);
    start_member_memo();
    memo_begin_pass();
    EXPECT_FALSE(memo_recording);
    memo_end_pass();
    set_match_reuse(true);
}

// A memo that knows fewer than one position in four is dropped at the end of its pass; the
// recording ends at the first stretch of 2^18 positions that knows fewer than one in four, and a
// pass reads the memo only up to its end.
TEST(MatchReuseMemo, AMemoEndsWhereItKnowsTooLittle) {
    reset_engine_settings();
    set_match_reuse(true);
    const uint32_t run = memo_run(1, 3);
    const struct {
        int32_t known;
        int32_t unknown;
        bool read_after;
    } cases[] = {{1, 3, true}, {1, 4, false}, {0, 1, false}, {0, 0, true}, {5, 0, true}};
    for (const auto& c : cases) {
        start_member_memo();
        memo_begin_pass();
        for (int32_t i = 0; i < c.known; i++) memo_record(&run, 1);
        for (int32_t i = 0; i < c.unknown; i++) memo_record(nullptr, -1);
        memo_end_pass();
        memo_begin_pass();
        EXPECT_EQ(memo_reading, c.read_after) << c.known << " known, " << c.unknown << " not";
        memo_end_pass();
    }
    // Stretches: the first knows every position, the second exactly one in four, the third one
    // fewer, which ends the recording at its end.
    constexpr int32_t stretch = 1 << 18;
    const auto record = [&](int32_t positions, int32_t known) {
        for (int32_t i = 0; i < positions; i++) {
            if (i < known) memo_record(&run, 1);
            else memo_record(nullptr, -1);
        }
    };
    start_member_memo();
    memo_begin_pass();
    record(stretch, stretch);
    record(stretch, stretch / 4);
    EXPECT_TRUE(memo_recording);
    record(stretch - 1, stretch / 4 - 1);
    EXPECT_TRUE(memo_recording);
    memo_record(nullptr, -1);
    EXPECT_FALSE(memo_recording);
    memo_record(&run, 1);  // past the end: not kept
    memo_end_pass();
    memo_begin_pass();
    ASSERT_TRUE(memo_reading);
    int32_t known = 0;
    const uint32_t* runs = nullptr;
    for (int32_t i = 0; i < 3 * stretch; i++) known += memo_next(&runs) == 1;
    EXPECT_EQ(known, stretch + stretch / 4 + stretch / 4 - 1);
    EXPECT_TRUE(memo_reading);
    EXPECT_EQ(memo_next(&runs), -1);
    EXPECT_FALSE(memo_reading);
    memo_end_pass();
}

}  // namespace
