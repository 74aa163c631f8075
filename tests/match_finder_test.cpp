// The match finder on its own (find_matches and skip_position called by hand over a window
// filled by hand, the offers read back from the parser's path tables) and in whole passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

struct Offer {
    int length;
    int distance;
    bool operator==(const Offer& o) const { return length == o.length && distance == o.distance; }
};
std::ostream& operator<<(std::ostream& os, const Offer& o) {
    return os << "(" << o.length << "," << o.distance << ")";
}

// A complete code in which distance code 5 (distances 7 and 8) costs 4 and code 3 (distance 4)
// costs 6, so that next_cheaper of code 3 is 5: literals 9 bits, end-of-block and length code
// 257 five, the other length codes six; distance codes 0-2 and 6-11 four bits, 3, 4 and 12-29
// six, 5 three.
void cheaper_far_lengths(int32_t* l) {
    for (int s = 0; s < 320; s++) l[s] = 0;
    for (int s = 0; s < 256; s++) l[s] = 9;
    l[256] = 5;
    l[257] = 5;
    for (int s = 258; s <= 285; s++) l[s] = 6;
    for (int c = 0; c < 30; c++) l[288 + c] = (c <= 2 || (c >= 6 && c <= 11)) ? 4 : 6;
    l[288 + 5] = 3;
}

void setup_member(int32_t strat, bool cheaper_far = false) {
    reset_engine_settings();
    reset_block_state();
    strategy = strat;
    block_count = 1;
    set_initial_lengths();
    if (cheaper_far) cheaper_far_lengths(block_records[0].lengths);
}

// The finder alone: block 0 opened, passes state reset, the window holding data from 0.
void setup_finder(int32_t strat, const std::string& data, bool cheaper_far = false) {
    setup_member(strat, cheaper_far);
    build_code_tables();
    prepare_block(0);
    reset_parser();
    reset_hash_chains();
    reset_match_cache();
    for (size_t i = 0; i < data.size(); i++) window[i & window_mask] = static_cast<uint8_t>(data[i]);
    std::memcpy(window + window_size, window, window_mirror);
    bytes_fed = static_cast<int32_t>(data.size());
    match_limit = bytes_fed;
}

// One whole pass over data, fed in pieces of 32256 bytes; returns the stream.
std::string pass_over(const std::string& data) {
    OutputCapture cap;
    begin_pass();
    for (size_t at = 0; at < data.size(); at += 32256)
        parse_and_emit(reinterpret_cast<const uint8_t*>(data.data() + at),
                       static_cast<int32_t>(std::min<size_t>(32256, data.size() - at)));
    end_pass();
    return cap.bytes();
}

// The edges find_matches offers from p: every reachable cost is cleared first, so the first
// offer for each end (or a strictly cheaper later one) is what stays recorded.
std::vector<Offer> offers_at(int32_t p) {
    for (int32_t q = p + 1; q <= p + 258; q++) path_cost[q & 511] = unreached_cost;
    farthest_reached = p;
    find_matches(p, 0);
    std::vector<Offer> v;
    for (int32_t q = p + 3; q <= p + 258; q++) {
        if (path_cost[q & 511] != unreached_cost)
            v.push_back(Offer{q - p, path_edges[q & ((1 << 18) - 1)].literal_or_distance});
    }
    return v;
}

// True when every recorded offer from p is a real match of data.
bool offers_are_real(const std::string& data, int32_t p, const std::vector<Offer>& offers) {
    for (const Offer& o : offers) {
        if (o.distance < 1 || o.distance > 32768 || o.distance > p) return false;
        if (data.compare(static_cast<size_t>(p), static_cast<size_t>(o.length), data,
                         static_cast<size_t>(p - o.distance), static_cast<size_t>(o.length)) != 0)
            return false;
    }
    return true;
}

TEST(MatchFinder, HashOfThreeBytes) {
    EXPECT_EQ(hash_of(0x636261u), 981u);      // "abc"
    EXPECT_EQ(hash_of(0x99636261u), 981u);    // the fourth byte does not count
    EXPECT_EQ(hash_of(0u), 0u);
    setup_finder(1, "abcabc");
    offers_at(0);
    EXPECT_EQ(finder_hash_head(981), 0);
    offers_at(1);
    offers_at(2);
    EXPECT_EQ(offers_at(3), (std::vector<Offer>{{3, 3}}));
    EXPECT_EQ(finder_hash_head(981), 3);
}

// Position 0 has no match even when the ring 32,768 back holds the same three bytes: hash_head
// is 0 there, which stands for distance 32,768, beyond the member's start.
TEST(MatchFinder, FirstPositionHasNoMatch) {
    const std::string data = "xyzxyzxyz";
    setup_finder(1, data);
    std::memcpy(window + 0x8000, "xyz", 3);
    EXPECT_TRUE(offers_at(0).empty());
    EXPECT_EQ(finder_match_count(0), 0);
    EXPECT_TRUE(offers_at(1).empty());
    EXPECT_TRUE(offers_at(2).empty());
    EXPECT_EQ(offers_at(3), (std::vector<Offer>{{3, 3}, {4, 3}, {5, 3}, {6, 3}}));
}

// Zeros with strategy 1: position 1 offers every length at distance 1, and every later position
// shares its entries, so the write index stops after 256 entries.
TEST(MatchFinder, ZerosShareOneList) {
    const std::string data(2000, '\0');
    setup_finder(1, data);
    EXPECT_TRUE(offers_at(0).empty());
    const std::vector<Offer> at1 = offers_at(1);
    ASSERT_EQ(at1.size(), 256u);
    for (int L = 3; L <= 258; L++) EXPECT_EQ(at1[static_cast<size_t>(L - 3)], (Offer{L, 1}));
    EXPECT_EQ(finder_list_next(), 256);
    EXPECT_EQ(finder_match_count(1), 256);
    for (int i = 0; i < 256; i++) EXPECT_EQ(finder_list_entry(i), 1);
    for (int32_t p = 2; p < 1000; p++) {
        ASSERT_EQ(offers_at(p).size(), 256u);
        ASSERT_EQ(finder_list_next(), 256);
        ASSERT_EQ(finder_list_start(p), 0);
    }
    EXPECT_EQ(finder_run_before(999), 999);
}

// Three other letters share the hash of "abc": the chain passes over them to the real match.
TEST(MatchFinder, HashCollisionIsPassedOver) {
    const uint32_t abc = 0x636261u;
    std::string collide;
    for (int b0 = 'A'; b0 <= 'Z' && collide.empty(); b0++)
        for (int b1 = 'A'; b1 <= 'Z' && collide.empty(); b1++)
            for (int b2 = 'A'; b2 <= 'Z' && collide.empty(); b2++)
                if (hash_of(static_cast<uint32_t>(b0 | b1 << 8 | b2 << 16)) == hash_of(abc))
                    collide = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2)};
    ASSERT_EQ(collide.size(), 3u);
    const std::string data = "abcd" "1234" + collide + "56" "abcd";
    setup_finder(1, data);
    for (int32_t p = 0; p < 13; p++) EXPECT_TRUE(offers_at(p).empty()) << p;
    EXPECT_EQ(finder_hash_head(981), 8);  // the colliding letters
    EXPECT_EQ(offers_at(13), (std::vector<Offer>{{3, 13}, {4, 13}}));
}

// Position 6 is skipped (it lies inside a match). Its list is empty, so the cache step of
// position 10 onto it ends the search: the 4-byte match at distance 9 is not offered, as it is
// when 6 is visited.
TEST(MatchFinder, CacheStepOntoSkippedPosition) {
    const std::string data = "xabcd" "xabcQ" "abcdZ";
    for (bool skip : {false, true}) {
        setup_finder(1, data);
        for (int32_t p = 0; p < 6; p++) offers_at(p);
        for (int32_t p = 6; p < 9; p++) {
            if (skip) skip_position(p);
            else offers_at(p);
        }
        offers_at(9);
        const std::vector<Offer> at10 = offers_at(10);
        const std::vector<Offer> expect =
            skip ? std::vector<Offer>{{3, 4}} : std::vector<Offer>{{3, 4}, {4, 9}};
        EXPECT_EQ(at10, expect) << (skip ? "skipped" : "visited");
    }
    // The same through whole passes: strategy 2 skips 6 to 8, strategy 1 visits them.
    for (int32_t strat : {1, 2}) {
        setup_member(strat);
        EXPECT_TRUE(inflates_to(pass_over(data), data)) << "strategy " << strat;
    }
}

// Writes what a pass over abcXabcYabcZ should give, symbol by symbol, with the block's codes.
std::string expected_stream(const std::vector<Offer>& symbols) {
    OutputCapture cap;
    begin_pass();
    const int32_t* l = block_records[0].lengths;
    for (const Offer& s : symbols) {
        if (s.length == 1) {
            put_bits(static_cast<uint32_t>(literal_codes[s.distance]), l[s.distance]);
            continue;
        }
        EXPECT_EQ(s.length, 3);  // length code 257, no extra bits
        put_bits(static_cast<uint32_t>(literal_codes[257]), l[257]);
        const int dc = s.distance == 4 ? 3 : 5;
        put_bits(static_cast<uint32_t>(distance_codes[dc]), l[288 + dc]);
        if (dc == 5) put_bits(static_cast<uint32_t>(s.distance - 7), 1);
    }
    end_pass();
    return cap.bytes();
}

// Strategy 0 finds (3, 8) at position 8 by the restart walk through position 4's list, since
// distance code 5 is cheaper than code 3; strategy 1 offers the nearest distance only.
TEST(MatchFinder, CheaperFartherDistanceWithStrategyZero) {
    const std::string data = "abcXabcYabcZ";
    for (int32_t strat : {0, 1}) {
        setup_finder(strat, data, true);
        if (strat == 0) {
            EXPECT_EQ(next_cheaper[3], 5);
        }
        for (int32_t p = 0; p < 4; p++) EXPECT_TRUE(offers_at(p).empty());
        EXPECT_EQ(offers_at(4), (std::vector<Offer>{{3, 4}}));
        for (int32_t p = 5; p < 8; p++) EXPECT_TRUE(offers_at(p).empty());
        EXPECT_EQ(offers_at(8), (std::vector<Offer>{{3, strat == 0 ? 8 : 4}}));

        setup_member(strat, true);
        const std::string got = pass_over(data);
        setup_member(strat, true);
        const std::vector<Offer> symbols = {{1, 'a'}, {1, 'b'}, {1, 'c'}, {1, 'X'}, {3, 4},
                                            {1, 'Y'}, {3, strat == 0 ? 8 : 4}, {1, 'Z'}};
        EXPECT_TRUE(got == expected_stream(symbols)) << "strategy " << strat;
        EXPECT_TRUE(inflates_to(got, data)) << "strategy " << strat;
    }
}

// A run jump of zero at a restart leaves strategy 0's search where it was (position 5 matches
// position 1 for the run length, and 1 starts its run). Repeating it unchanged would never end;
// the search must end with real offers.
TEST(MatchFinder, RestartThatCannotMoveEnds) {
    const std::string data = "yccczcccz" "0123456789";
    setup_finder(0, data, true);
    ASSERT_LE(next_cheaper[3], 29);
    for (int32_t p = 0; p < 5; p++) offers_at(p);
    EXPECT_EQ(offers_at(5), (std::vector<Offer>{{3, 4}, {4, 4}}));
    setup_member(0, true);
    EXPECT_TRUE(inflates_to(pass_over(data), data));
}

// Random text over two letters, repeated: every position has a list of 256 entries that differ
// from its neighbour's, so the store fills quickly and old lists get overwritten.
std::string two_letter_repeats(size_t period, size_t n, unsigned seed) {
    std::string unit = random_bytes(period, seed);
    for (char& c : unit) c = (c & 1) ? 'a' : 'b';
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
}

// With the restart index lowered, lists are overwritten a few positions after they were
// written; a cache step must never take a distance from an overwritten list.
TEST(MatchFinder, OverwrittenListsAreNotTrusted) {
    const std::string data = two_letter_repeats(3000, 30000, 4);
    for (int32_t restart : {256, 1024, 5000}) {
        set_list_restart_index(restart);
        for (int32_t strat = 0; strat <= 2; strat++) {
            SCOPED_TRACE("restart " + std::to_string(restart) + " strategy " + std::to_string(strat));
            setup_finder(strat, data, strat == 0);
            for (int32_t p = 0; p + 300 < static_cast<int32_t>(data.size()); p++) {
                const std::vector<Offer> offers = offers_at(p);
                ASSERT_TRUE(offers_are_real(data, p, offers)) << p;
                if (p > 4000) {
                    ASSERT_FALSE(offers.empty()) << p;
                }
            }
            setup_member(strat, strat == 0);
            EXPECT_TRUE(inflates_to(pass_over(data), data));
        }
    }
    set_list_restart_index(list_restart_index);
}

// At the normal restart index the same kind of data fills the whole store within one window:
// the write index starts again at 0 and the offers stay real.
TEST(MatchFinder, StoreWrapsAndOffersStayReal) {
    const std::string data = two_letter_repeats(16384, 62000, 6);
    setup_finder(1, data);
    int32_t highest = 0;
    bool wrapped = false;
    for (int32_t p = 0; p + 300 < static_cast<int32_t>(data.size()); p++) {
        ASSERT_TRUE(offers_are_real(data, p, offers_at(p))) << p;
        const int32_t next = finder_list_next();
        if (next < highest) wrapped = true;
        if (next > highest) highest = next;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_GT(highest, list_restart_index);
    EXPECT_LE(highest, distance_list_size);
}

}  // namespace

namespace {

// The first offer of strategy 1 is the nearest 3-byte match, which is the latest earlier
// occurrence of the three bytes within 32,768. Bytes of a small alphabet and then of a large one
// give long chains, hash collisions, chains that lead out of the window and, past 32,768, chain
// slots taken over by newer positions.
TEST(MatchFinder, NearestThreeByteMatchOverChainsAndCollisions) {
    std::string data = random_bytes(60000, 5);
    for (size_t i = 0; i < data.size(); i++) {
        const unsigned alphabet = i < 20000 ? 8 : 48;
        data[i] = static_cast<char>('0' + static_cast<unsigned char>(data[i]) % alphabet);
    }
    setup_finder(1, data);
    std::vector<int32_t> latest(1 << 24, -1);
    int32_t matched = 0;
    for (int32_t p = 0; p + 3 <= static_cast<int32_t>(data.size()); p++) {
        const uint32_t key = static_cast<unsigned char>(data[p]) |
                             static_cast<unsigned char>(data[p + 1]) << 8 |
                             static_cast<unsigned char>(data[p + 2]) << 16;
        const int32_t before = latest[key];
        latest[key] = p;
        const int32_t expected = before >= 0 && p - before <= 32768 ? p - before : 0;
        const std::vector<Offer> offers = offers_at(p);
        const int32_t got = offers.empty() ? 0 : offers[0].length == 3 ? offers[0].distance : -1;
        ASSERT_EQ(got, expected) << "position " << p;
        if (expected != 0) matched++;
    }
    EXPECT_GT(matched, 20000);
    EXPECT_LT(matched, 55000);
}

}  // namespace

namespace {

// A match of length 258 offers every length, but only the ends whose known path is dearer take
// the offer, also where the ends wrap around the cost ring and where the limit cuts them off.
TEST(MatchFinder, LongMatchOffersOnlyWhereCheaper) {
    const std::string data(2000, '\0');
    const int32_t p = 500;  // its ends 503..758 wrap the 512-entry cost ring at 512
    for (int32_t limit : {2000, 700}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        setup_finder(1, data);
        for (int32_t r = 0; r < p; r++) skip_position(r);
        auto open_end = [&](int32_t q) { return q % 37 == 0 || q == p + 258 || q == p + 3; };
        for (int32_t q = p + 1; q <= p + 258; q++)
            path_cost[q & 511] = open_end(q) ? unreached_cost : block_start_cost;
        match_limit = limit;
        farthest_reached = p;
        find_matches(p, 0);
        int32_t farthest = p;
        for (int32_t q = p + 3; q <= p + 258; q++) {
            if (open_end(q) && q <= limit) {
                ASSERT_NE(path_cost[q & 511], unreached_cost) << q;
                EXPECT_EQ(path_edges[q].length, q - p) << q;
                EXPECT_EQ(path_edges[q].literal_or_distance, 1) << q;
                farthest = q;
            } else {
                EXPECT_EQ(path_cost[q & 511], open_end(q) ? unreached_cost : block_start_cost) << q;
            }
        }
        EXPECT_EQ(farthest_reached, farthest);
        EXPECT_EQ(farthest, limit == 700 ? 666 : 758);
    }
}

}  // namespace

namespace {

// A restart walk whose run jump stops short of the cheaper code goes on through the match cache
// (it does not offer again from where the jump stopped): at position 19 the lengths 3 to 6 are
// offered at their nearest distances, then only length 5 again at distance 17.
TEST(MatchFinder, RunJumpShortOfTheCheaperCodeWalksOn) {
    static const int32_t distance_lengths[30] = {6, 9, 8, 10, 4, 9, 9, 8, 3, 3, 3, 11, 3, 3, 3,
                                                 8, 8, 9, 9, 10, 10, 12, 9, 4, 12, 8, 8, 8, 8, 4};
    const std::string data("\x02\x03\x02\x02\x02\x02\x02\x00\x03\x02\x02\x02\x02\x02\x02\x03\x03"
                           "\x01\x01\x02\x02\x02\x02\x02\x03\x02\x02",
                           27);
    setup_finder(0, data);
    for (int32_t c = 0; c < 30; c++) block_records[0].lengths[288 + c] = distance_lengths[c];
    prepare_block(0);
    for (int32_t p = 0; p < 19; p++) offers_at(p);
    const std::vector<Offer> offers = offers_at(19);
    EXPECT_EQ(offers, (std::vector<Offer>{{3, 7}, {4, 8}, {5, 17}, {6, 9}}));
    EXPECT_TRUE(offers_are_real(data, 19, offers));
}

}  // namespace

namespace {

// Sets the distance codes' costs of block 0 (code length plus extra bits) and reopens it.
void set_distance_costs(const int32_t (&cost)[30]) {
    for (int32_t c = 0; c < 30; c++) {
        const int32_t len = cost[c] - code_table[c].extra_bits;
        ASSERT_TRUE(len >= 1 && len <= 15) << c;
        block_records[0].lengths[288 + c] = len;
    }
    prepare_block(0);
    for (int32_t c = 0; c < 30; c++) ASSERT_EQ(symbol_cost[c], cost[c]);
}

// n bytes that never repeat (so no 3-byte match among them), with the given texts placed.
std::string unique_bytes_with(size_t n, const std::vector<std::pair<size_t, std::string>>& texts) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>(0x80 + i);
    for (const auto& [at, text] : texts) s.replace(at, text.size(), text);
    return s;
}

// Offers at position p after visiting every position before it.
std::vector<Offer> offers_after_visiting(int32_t p) {
    for (int32_t q = 0; q < p; q++) offers_at(q);
    return offers_at(p);
}

// Restart length at an entry equal to the target cost: only entries strictly dearer than the
// target are stepped over. Position 50 matches 40 (distance 10, code 6, cost 10) for 4 bytes, then
// 32 (distance 18, code 8, cost 12) for 5 or 7, where the chase gives up (32's list is too short),
// so the target is the cost 10 of code 9 = next_cheaper[8]. Equal to the entry for 4, that entry
// stops the step back: the restart is at 5 (one case) or, past the entry for 4 by steps of 3 and
// then back to 5 by steps of 1, also at 5 (other case); the walk at 5 from 18 finds nothing. Had
// the restart gone to 4 or 3, the walk would reach 34 (code 10, cost 8) through 32's list.
TEST(MatchFinder, RestartLengthStopsAtAnEntryEqualToTheTarget) {
    const int32_t costs[30] = {10, 10, 10, 10, 10, 10, 10, 12, 12, 10, 8,  12, 13, 13, 14,
                               14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21};
    struct Case {
        std::string at16, at32, at50;
        std::vector<Offer> expect;
    };
    const Case cases[] = {
        {"ABCz", "ABCDEy", "ABCDEF", {{3, 10}, {4, 10}, {5, 18}}},
        {"ABCDz", "ABCDEFGy", "ABCDEFGH", {{3, 10}, {4, 10}, {5, 18}, {6, 18}, {7, 18}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at50);
        const std::string data =
            unique_bytes_with(64, {{16, c.at16}, {32, c.at32}, {40, "ABCDx"}, {50, c.at50}});
        setup_finder(0, data);
        set_distance_costs(costs);
        ASSERT_EQ(next_cheaper[6], 10);
        ASSERT_EQ(next_cheaper[8], 9);
        ASSERT_EQ(next_cheaper[10], 30);
        EXPECT_EQ(offers_after_visiting(50), c.expect);
        EXPECT_EQ(finder_match_count(32), static_cast<int32_t>(c.at16.size()) - 3);
        EXPECT_EQ(finder_match_count(40), 2);
    }
}

// A chase that lands exactly on the first distance of the cheaper code restarts there rather
// than extending: position 17 matches 8 (distance 9, code 6) for 3 bytes and 0 (distance 17, the
// first distance of code 8 = next_cheaper[6]) for 4. The restart at length 3 offers 3 and 4 at
// 17; extending at 17 would have offered length 3 only at 9. Strategy 1 offers the nearest.
TEST(MatchFinder, ChaseOntoTheCheaperCodesFirstDistanceRestarts) {
    const int32_t costs[30] = {12, 12, 12, 12, 12, 12, 12, 12, 10, 13, 14, 14, 15, 15, 16,
                               16, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 23, 23};
    const std::string data = unique_bytes_with(24, {{0, "ABCD"}, {8, "ABCE"}, {17, "ABCDZ"}});
    for (int32_t strat : {0, 1}) {
        SCOPED_TRACE(strat);
        setup_finder(strat, data);
        set_distance_costs(costs);
        if (strat == 0) {
            ASSERT_EQ(next_cheaper[6], 8);
            ASSERT_EQ(next_cheaper[8], 30);
        }
        const std::vector<Offer> expect =
            strat == 0 ? std::vector<Offer>{{3, 17}, {4, 17}} : std::vector<Offer>{{3, 9}, {4, 17}};
        EXPECT_EQ(offers_after_visiting(17), expect);
        EXPECT_EQ(finder_match_count(17), 2);
        EXPECT_EQ(finder_list_entry(finder_list_start(17)), 9);
        EXPECT_EQ(finder_list_entry(finder_list_start(17) + 1), 17);
    }
}

// A restart walk whose run jump passes the cheaper code goes back to that code's first distance:
// position 21 (a run of three c) matches 17 (distance 4, code 3) for 3 bytes; the walk jumps over
// the earlier run to distance 21 (code 8, dearer) and takes distance 9 (code 6, the cheaper one).
TEST(MatchFinder, RunJumpPastTheCheaperCodeTakesItsFirstDistance) {
    const int32_t costs[30] = {12, 12, 12, 12, 12, 12, 10, 13, 14, 14, 15, 15, 16, 16, 17,
                               17, 18, 18, 19, 19, 20, 20, 21, 21, 22, 22, 23, 23, 24, 24};
    const std::string data = std::string(20, 'c') + "x" "ccc" "y";
    setup_finder(0, data);
    set_distance_costs(costs);
    ASSERT_EQ(next_cheaper[3], 6);
    ASSERT_EQ(next_cheaper[6], 30);
    EXPECT_EQ(offers_after_visiting(21), (std::vector<Offer>{{3, 9}}));
    EXPECT_EQ(finder_match_count(21), 1);
    EXPECT_EQ(finder_list_entry(finder_list_start(21)), 4);
}

// At length 258 the search jumps over the run that holds the match when p's run is exactly 258
// long, and so does not step on, one distance at a time, to the cheaper code 17 (distance 385)
// inside that run. Position 401 reaches each length L at distance L + 1 through the cache and
// 258 at 259; the jump then lands on position 0, which has no list.
TEST(MatchFinder, RunJumpAtTheLongestLength) {
    int32_t costs[30];
    for (int32_t& c : costs) c = 14;
    costs[17] = 13;
    const std::string data = std::string(400, 'c') + "x" + std::string(258, 'c') + "y";
    setup_finder(0, data);
    set_distance_costs(costs);
    ASSERT_EQ(next_cheaper[16], 17);
    const std::vector<Offer> offers = offers_after_visiting(401);
    ASSERT_EQ(offers.size(), 256u);
    for (int32_t L = 3; L <= 258; L++) EXPECT_EQ(offers[static_cast<size_t>(L - 3)], (Offer{L, L + 1}));
    EXPECT_EQ(finder_match_count(401), 256);
}

// Runs are counted up to 32,767 equal bytes before a position, no further.
TEST(MatchFinder, RunBeforeStopsAt32767) {
    const std::string data(33000, '\0');
    setup_finder(1, data);
    for (int32_t r = 0; r < 33000; r++) skip_position(r);
    EXPECT_EQ(finder_run_before(32766), 32766);
    EXPECT_EQ(finder_run_before(32767), 32767);
    EXPECT_EQ(finder_run_before(32768), 32767);
    EXPECT_EQ(finder_run_before(32999), 32767);
}

// A list starts again at 0 only when the write index is above the restart index: with the index
// at 256, position 1's 256 zeros fill entries 0 to 255 (the later zeros share them), so position
// 301 starts at 256 exactly; it writes 8 entries, and position 302 starts again at 0.
TEST(MatchFinder, ListRestartsOnlyAboveTheIndex) {
    const std::string data = std::string(300, '\0') + "X" + std::string(10, '\0') + "Y";
    set_list_restart_index(256);
    setup_finder(1, data);
    for (int32_t p = 0; p < 301; p++) offers_at(p);
    ASSERT_EQ(finder_list_next(), 256);
    EXPECT_EQ(offers_at(301), (std::vector<Offer>{{3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9},
                                                  {9, 10}, {10, 11}}));
    EXPECT_EQ(finder_list_start(301), 256);
    EXPECT_EQ(finder_match_count(301), 8);
    EXPECT_EQ(finder_list_entry(256), 4);
    EXPECT_EQ(offers_at(302).size(), 7u);
    EXPECT_EQ(finder_list_start(302), 0);
    EXPECT_EQ(finder_match_count(302), 7);
    set_list_restart_index(list_restart_index);
}

// Lines of a few short words, with stretches of skipped positions: lists cut short there stand
// next to longer ones that differ only at their last lengths, where a sharing test that stops
// early would take one for the other's tail. Every kept list must be the one its search offered.
TEST(MatchFinder, EveryKeptListIsTheListItsSearchOffered) {
    const char* words[] = {"hcgf", "hb", "hbdfee", "hbd"};
    std::string data;
    uint32_t x = 5;
    while (data.size() < 30000) {
        x = x * 1103515245u + 12345u;
        data += words[(x >> 16) % 4];
        data += '\n';
    }
    const int32_t n = static_cast<int32_t>(data.size());
    setup_finder(1, data);
    int32_t shared = 0;
    for (int32_t p = 0; p < n - 258; p++) {
        if (p % 1000 >= 990) {
            skip_position(p);
            continue;
        }
        const int32_t written_before = finder_list_next();
        const std::vector<Offer> offers = offers_at(p);
        const int32_t count = finder_match_count(p);
        ASSERT_EQ(count, static_cast<int32_t>(offers.size())) << "position " << p;
        const int32_t start = finder_list_start(p);
        shared += count > 0 && finder_list_next() == written_before;
        for (int32_t i = 0; i < count; i++) {
            ASSERT_EQ(offers[i].length, i + 3);
            ASSERT_EQ(finder_list_entry(start + i), offers[i].distance)
                << "position " << p << " length " << i + 3;
        }
    }
    EXPECT_GT(shared, 1000);
}

}  // namespace
