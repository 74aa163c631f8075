// The match finder offers, at every position the parser visits, the match edges that start there.
//
// Hash chains. hash_head holds, for each 12-bit hash of three bytes, the newest position (mod
// 32,768) inserted with it; hash_prev links each position to the one its insertion displaced. The
// first chain entry whose three bytes really match gives the nearest 3-byte match. Chain entries
// are only 15 bits wide, so an entry may stand for a position 32,768 (or more) older than the one
// that wrote it; the walk therefore stops as soon as the distance fails to grow, which bounds it
// by the window without a step limit. It also stops at the first entry whose three bytes have
// another hash: up to there the walk has met every position of the window with hash h, nearest
// first, so what follows is an older chain leading through newer positions, and a later entry
// with p's three bytes would have hash h and so have been met already, nearer. Stopping there
// finds the same match or none, and spares walking chains that are not h's.
//
// Run tracking. run_before[x] counts the equal bytes just before x (up to 32,767) and run_end is
// the end of the run that starts at the visited position. When a match is exactly as long as the
// run at p, every position back to the start of its run matches for that same length, so the
// search may jump over the whole run in one step.
//
// Match cache. Each visited position keeps a list of distances, one per length from 3 up to its
// longest match: the first distance at which the search reached that length. If p matches p - d
// for L bytes but not L + 1, the next farther distance that matches p for L bytes is d plus the
// entry for L of position p - d, so the search moves from candidate to candidate with one read.
// A list equal to the tail of the previous position's list is not kept: the position points into
// that tail (sharing), which keeps long repeats from filling the store. Equal means equal at every
// length, so that the store holds at each position exactly the list its search found.
//
// The store is a flat array written front to back; once the write index passes
// list_restart_index a new list starts again at index 0, and older lists are overwritten in
// turn. Lists are trusted without comparing bytes again, so a cache step must know whether the
// entry it reads is still the one its position wrote. We count the times the write index starts
// again at 0 (laps) and remember, for the current lap, one past the highest index written so far
// (lap_high). A list is written from the write index, by its search as it grows or, where it is
// built as runs for the memo, after the search and only when it is not shared; the indices it
// takes count as written either way (a search never reads its own list: a step from distance
// 32,768 lands in its own slot, and whatever it reads there ends the search the same way). A
// list's region is stamped with the lap in which it was written; a shared list takes the stamp
// of the list it shares. Then an entry at
// index i of a region of lap k is intact exactly when
//   - k is the current lap: within a lap every write lands at or past the write index, which lies
//     past every region already kept in that lap; or
//   - k is the lap before and i >= lap_high: the current lap has written exactly the indices
//     below lap_high (it starts at 0 and only ever writes contiguously from the write index),
//     and every region that lap k kept lies in the same index range;
// and otherwise it may have been overwritten. A position that starts again at 0 but then shares
// leaves the write index at the top of the old lap; the positions after it start again at 0 as
// well, in the same new lap, so that lap is counted once. In the normal store 32,767 positions
// keep at most 256 entries each, less than one lap, so two laps never pass between a list and a
// step onto it; with a lowered restart index (tests) such lists simply count as overwritten.
// A list that is not intact is treated as absent, which is what a step onto a skipped position
// does as well.
//
// Strategy 0 (the cheapest parse) also walks on to farther distances whose codes are cheaper in
// the current block. Its restarts only ever move the accepted distance farther out: a run jump
// that does not reach the cheaper code goes on through the match cache. The lowest accepted cost
// per length (min_distance_cost) is read only when it restarts, so its notes are logged and
// applied, in order and by the same rule, at the first restart of a search.
//
// Reuse of the first pass. Every pass of a member codes the same bytes, and a position's list
// depends on the bytes alone, so the first pass records each list as runs of equal distance
// (match_memo) and later passes take three short cuts. Each gives exactly what the full search
// gives, for these reasons.
//
// Exact lists. Call a list exact when its entry for every length L from 3 to the position's
// longest match (within 32,768 back and before the member's end) is N_L, the nearest distance
// at which the position matches L bytes. A search whose cache steps read only exact, intact lists
// builds an exact list and ends at the longest match, whatever the costs:
//   - a cache step at L from a distance that matches p for at least L bytes gives the next
//     farther such distance (the list of p - d holds, for L, the nearest distance from p - d
//     that matches p - d for L bytes); a run jump passes only distances that match exactly L;
//     so a chase at L meets, in order, every farther distance that matches more than L bytes;
//   - every distance nearer than the accepted one matches at most `listed` bytes (the longest
//     length the list holds): true of the chain walk's nearest 3-byte match, kept by an
//     extension (it takes the first candidate that matches more), by a restart (the walk lands at
//     or before the candidate that stopped the chase, and everything between the accepted
//     distance and that candidate matches at most the current length; when the chase ran out,
//     nothing farther matches more) and by the steps at 258. So each appended entry is N_L;
//   - a search ends when its chase ran out (nothing farther matches more), when an exact list
//     has no entry for the length (nothing farther matches that long), beyond 32,768, or at 258.
// A list is not exact when its position was skipped, lies in the last 261 positions of the
// member (its comparisons may reach stale bytes past the end), or its search read a list that
// is not exact or not intact. list_inexact flags these per slot; within 32,768 positions after
// the latest one (last_inexact) searches watch the flags of the lists they read (a template
// switch: elsewhere every list in reach is exact and watching costs nothing).
//
// The short cuts, for a position whose first-pass list was exact:
//   1. Its first distance is the chain walk's result, which the bytes alone decide (the chains
//      are rebuilt from every position in every pass), so the walk is not taken.
//   2. At the known longest length with no cheaper code farther out (nc = 30) the chase could
//      only pass candidates that match no further (every entry it reads is a real match, as
//      overwritten lists count as absent) and would give up, which returns: the search returns
//      at once. Strategies 1 and 2 return at the known longest length the same way.
//   3. Where every list in reach is exact and intact, the chase at the end e_i of run i from its
//      distance d_i meets the next run's distance d_(i+1) after passing only nearer distances.
//      If d_(i+1) lies below nc_start none of them has a code at nc or beyond, so the chase
//      would extend onto d_(i+1): the replay notes it without chasing. Where it does not, or at
//      the last run with a cheaper code farther out, the search goes on from the chase step
//      with the list and the notes as the climb would have left them. Strategies 1 and 2, which
//      have no costs, replay every run. "Intact" needs one more condition, either of two. A
//      list of the current lap is intact (see above), so replay may go ahead when every list in
//      reach is of the current lap: when the lap began, and the latest list of an older lap
//      (a shared list has the lap of the list it shares) was kept, more than 32,768 positions
//      before p (last_old_lap_list). Otherwise a list in reach (one of the 32,767 positions before
//      p, or the list its chain of shares started from) can have been overwritten only after
//      those positions, with p, wrote more than restart_above - 512 entries (its lap's top lies
//      above restart_above, at most 256 entries of that top belong to the list shared from, and
//      p writes at most 256), so replay also goes ahead while the counts of all slots
//      (window_entries) add up to no more.
// A replayed list is exact, and a list that comes whole from the memo is shared or written by
// its entries like any other.
#include "engine/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/blocks.h"
#include "engine/code_tables.h"
#include "engine/match_memo.h"
#include "engine/parser.h"
#include "engine/settings.h"

static_assert(std::endian::native == std::endian::little, "3-byte words are read little-endian");

static uint16_t run_before[1 << 16];
static uint8_t last_byte;
static int32_t last_run_before;
static int32_t run_end;
static uint16_t hash_head[4096];
static uint16_t hash_prev[32768];
// Per position (AND 0x7FFF): match_count, match_list_start, the lap of the region holding the
// list (see above) and a copy of the list's first entries, side by side: a cache step at a short
// length, by far the most common kind, then costs one table read instead of two dependent ones.
// Laps are kept to 16 bits: a list read by a cache step was written at most 32,768 positions ago,
// and the lap grows at most once per position, so the 16-bit difference is the true age.
constexpr int32_t copied_entries = 4;
struct PositionList {
    int32_t start;
    int16_t count;
    uint16_t lap;
    uint16_t first_entries[copied_entries];  // entries for lengths 3 to 6, as far as count goes
};
static_assert(sizeof(PositionList) == 16, "one cache step reads one record");
static PositionList position_lists[32768];
static uint16_t distance_list[distance_list_size];
static int32_t list_next;
static int32_t prev_list_end;
static int32_t prev_match_count;
static int32_t prev_last_distance;  // the previous list's last distance, and how many entries
static int32_t prev_last_run;       // at its end have it
static int32_t min_distance_cost[256];
// Strategy 0 reads min_distance_cost only when it restarts, which few searches do: the notes
// are logged and turned into the table at the first restart of a search (costs_applied).
struct NotedCost {
    int16_t from;
    int16_t to;
    int32_t cost;
};
// Below 258 a search notes once per length it climbs (at most 256) and once per restart (at
// most 29: each lands on a farther distance code).
constexpr int32_t noted_cost_capacity = 320;
static NotedCost noted_costs[noted_cost_capacity];
static int32_t noted_count;
static bool costs_applied;

// Overwrite tracking of the list store (see above).
static uint32_t current_lap;
static int32_t lap_high;             // one past the highest index written in the current lap
static int32_t write_index_in_old_lap;  // the write index still stands at the old lap's top
static uint16_t prev_list_lap;
static int32_t restart_above = list_restart_index;

// Reuse of the first pass (see above).
static uint8_t list_inexact[32768];  // by slot: the list may not hold the nearest distances
static int32_t last_inexact;         // the latest position of the pass with such a list
static int32_t window_entries;       // sum of the counts of all slots, kept while the memo is read
static int32_t last_old_lap_list;    // the latest position whose list may be of an older lap
static uint8_t read_inexact;         // the current search read such a list
// The list of the current position as runs, as the memo keeps it, where the memo records or
// replays it; such a list is written after its search, and only when it is not shared.
// list_from_memo says that the search took it whole from the memo.
static uint32_t found_runs[256];
static int32_t found_run_count;
// The same list entry by entry, for sharing and writing; 8 entries of room for whole stores.
static uint16_t list_entries[256 + 8];
static bool list_from_memo;
static int64_t replayed_searches;  // for tests

void reset_hash_chains() {
    std::memset(hash_head, 0, sizeof hash_head);
    std::memset(hash_prev, 0, sizeof hash_prev);
}

void reset_match_cache() {
    for (PositionList& e : position_lists) e.count = 0;
    last_byte = 0;
    prev_match_count = -1;
    prev_last_distance = 0;
    prev_last_run = 0;
    list_next = 0;
    prev_list_end = 0;
    last_run_before = -1;
    run_end = 0;
    current_lap = 0;
    lap_high = 0;
    write_index_in_old_lap = 0;
    prev_list_lap = 0;
    std::memset(list_inexact, 0, sizeof list_inexact);
    last_inexact = -32769;
    window_entries = 0;
    last_old_lap_list = -32769;
}

void set_list_restart_index(int32_t index) { restart_above = index; }

int32_t finder_list_next() { return list_next; }
int32_t finder_match_count(int32_t pos) { return position_lists[pos & 0x7FFF].count; }
int32_t finder_list_start(int32_t pos) { return position_lists[pos & 0x7FFF].start; }
uint16_t finder_list_entry(int32_t index) { return distance_list[index]; }
uint16_t finder_hash_head(uint32_t h) { return hash_head[h & 0xFFF]; }
uint16_t finder_run_before(int32_t pos) { return run_before[pos & 0xFFFF]; }
int64_t finder_replayed_searches() { return replayed_searches; }

static inline uint8_t byte_at(int32_t x) { return window[x & window_mask]; }

// The 4 bytes from ring index x AND 0xFFFF; the mirror after the ring supplies wrapped bytes.
static inline uint32_t word_at(int32_t x) {
    uint32_t w;
    std::memcpy(&w, window + (x & window_mask), 4);
    return w;
}

static inline void track_run(uint8_t c, int32_t x) {
    if (c == last_byte) {
        if (last_run_before < 32767) last_run_before++;
    } else {
        last_run_before = 0;
    }
    run_before[x & 0xFFFF] = static_cast<uint16_t>(last_run_before);
    last_byte = c;
}

// The longest length, up to 258, for which the bytes from p + len on equal those d back (len
// itself when they differ at once; the bytes before p + len are known to match). Eight bytes at a
// time: the mirror after the ring supplies the wrapped ones.
static inline int32_t match_end(int32_t p, int32_t d, int32_t len) {
    // Most matches end at once; a single byte settles those.
    if (len == 258 || byte_at(p + len - d) != byte_at(p + len)) return len;
    len++;
    while (len < 258) {
        uint64_t a, b;
        std::memcpy(&a, window + ((p + len - d) & window_mask), 8);
        std::memcpy(&b, window + ((p + len) & window_mask), 8);
        if (a != b) {
            len += std::countr_zero(a ^ b) / 8;
            return len < 258 ? len : 258;
        }
        len += 8;
    }
    return 258;
}

// The entry for length len in the list of position x (its slot), or 0 when that list has no such
// entry or the entry may have been overwritten (entries are distances, never 0).
// With watch, a list that may not hold the nearest distances marks the search as reading one; an
// overwritten list always does.
template <bool watch>
static inline int32_t cached_distance(int32_t x, int32_t len) {
    const PositionList& e = position_lists[x & 0x7FFF];
    if constexpr (watch) read_inexact |= list_inexact[x & 0x7FFF];
    if (e.count < len - 2) return 0;
    const int32_t index = e.start + len - 3;
    const uint16_t age = static_cast<uint16_t>(current_lap - e.lap);
    if (age != 0) {
        const int32_t high = lap_high > list_next ? lap_high : list_next;
        if (age != 1 || index < high) {
            read_inexact = 1;
            return 0;
        }
    }
    if (len - 3 < copied_entries) return e.first_entries[len - 3];
    return distance_list[index];
}

// Strategies 1 and 2: every length from 3 to the longest match, each with the nearest distance
// found for it. With replay the known runs are that list and nothing is searched; a known
// longest length ends the search as soon as it is reached. With keep_runs the list is built as
// runs, else it is written straight into the store.
template <bool watch, bool keep_runs>
static void search_nearest(int32_t p, int32_t c0, int32_t d, int32_t run, const uint32_t* known,
                           int32_t known_count, bool replay) {
    int32_t len = 3;
    if (replay) {
        for (int32_t i = 0; i < known_count; i++) {
            const int32_t end = run_last_length(known[i]);
            relax_match(p, c0, run_distance(known[i]), len, end);
            len = end + 1;
        }
        list_from_memo = true;
        return;
    }
    const int32_t longest = known_count > 0 ? run_last_length(known[known_count - 1]) : 0;
    int32_t next = list_next;
    for (;;) {
        // Offer len and every longer length that distance d reaches, noting d for each.
        const int32_t end = match_end(p, d, len);
        if constexpr (keep_runs) {
            next += end - len + 1;
            found_runs[found_run_count++] = memo_run(d, end);
        } else {
            for (int32_t l = len; l <= end; l++) distance_list[next++] = static_cast<uint16_t>(d);
        }
        relax_match(p, c0, d, len, end);
        len = end;
        list_next = next;
        if (len == 258 || len == longest) return;
        const uint8_t b = byte_at(p + len);
        for (;;) {
            if (len == run) d += run_before[(p - d) & 0xFFFF];
            const int32_t step = cached_distance<watch>(p - d, len);
            if (step == 0) return;
            d += step;
            if (d > 32768) return;
            if (byte_at(p + len - d) == b) break;
        }
        len++;
    }
}

// The rule of a note for the lowest accepted cost of each length: lengths already listed keep
// the lower of the two, the others take the cost.
static inline void note_cost(int32_t from, int32_t to, int32_t listed, int32_t cost) {
    for (int32_t l = from; l <= to && l <= listed; l++) {
        if (cost < min_distance_cost[l - 3]) min_distance_cost[l - 3] = cost;
    }
    for (int32_t l = from > listed ? from : listed + 1; l <= to; l++) min_distance_cost[l - 3] = cost;
}

// Applies the logged notes in order; a note's listed lengths are those the notes before it
// reached.
static void apply_noted_costs() {
    int32_t listed = 2;
    for (int32_t i = 0; i < noted_count; i++) {
        const NotedCost& n = noted_costs[i];
        note_cost(n.from, n.to, listed, n.cost);
        if (n.to > listed) listed = n.to;
    }
    costs_applied = true;
}

static inline void log_cost(int32_t from, int32_t to, int32_t listed, int32_t cost) {
    if (costs_applied) {
        note_cost(from, to, listed, cost);
        return;
    }
    if (noted_count == noted_cost_capacity) apply_noted_costs();  // never below 258 (see above)
    if (costs_applied) {
        note_cost(from, to, listed, cost);
        return;
    }
    noted_costs[noted_count++] = NotedCost{static_cast<int16_t>(from), static_cast<int16_t>(to), cost};
}

// Strategy 0: the lengths with their nearest distances as above, and then farther distances whose
// codes cost less in the current block. The labels follow the steps of the search. With replay
// the climb through the known runs is taken without chasing while no cheaper code can interrupt
// it; the search goes on from the point where the costs decide. keep_runs as for search_nearest.
template <bool watch, bool keep_runs>
static void search_cheapest(int32_t p, int32_t c0, int32_t d, int32_t run, int32_t first,
                            const uint32_t* known, int32_t known_count, bool replay) {
    const int32_t longest = known_count > 0 ? run_last_length(known[known_count - 1]) : 0;
    int32_t len = 3;
    int32_t dc = 0;
    int32_t nc = 30;
    int32_t nc_start = 32769;  // the nearest distance with code nc (beyond every one for 30)
    int32_t cand = 0;
    int32_t target = 0;
    int32_t len2 = 0;
    uint8_t b = 0;
    noted_count = 0;
    costs_applied = false;

    if (keep_runs && replay) {
        int32_t replayed = 0;
        for (;;) {
            const int32_t end = run_last_length(known[replayed]);
            dc = distance_code_of[d - 1];
            relax_match(p, c0, d, len, end);
            replayed++;
            len = end;
            if (len == 258) break;
            nc = next_cheaper[dc];
            nc_start = nc <= 29 ? code_table[nc].base_value : 32769;
            if (replayed < known_count) {
                const int32_t next_d = run_distance(known[replayed]);
                if (next_d < nc_start) {
                    d = next_d;
                    len++;
                    continue;
                }
            } else if (nc > 29) {
                list_from_memo = true;
                return;
            }
            break;
        }
        // The costs decide from here: the list and the notes so far are what the climb made.
        int32_t from = 3;
        for (int32_t i = 0; i < replayed; i++) {
            const int32_t dist = run_distance(known[i]);
            const int32_t to = run_last_length(known[i]);
            noted_costs[i] = NotedCost{static_cast<int16_t>(from), static_cast<int16_t>(to),
                                       symbol_cost[distance_code_of[dist - 1]]};
            found_runs[i] = known[i];
            from = to + 1;
        }
        noted_count = replayed;
        found_run_count = replayed;
        list_next += from - 3;
        if (len == 258) goto at_longest;
        b = byte_at(p + len);
        cand = d;
        goto chase_step;
    }

note:
    // Note and offer len and every longer length that distance d reaches.
    dc = distance_code_of[d - 1];
    {
        const int32_t end = match_end(p, d, len);
        // Lengths that the list holds already keep the lowest cost seen; the list grows by d
        // for the others (once one is appended, every longer one is too).
        const int32_t listed = list_next - first + 2;
        if (end > listed) {
            if constexpr (keep_runs) {
                found_runs[found_run_count++] = memo_run(d, end);
                list_next += end - listed;
            } else {
                for (int32_t l = listed + 1; l <= end; l++) {
                    distance_list[list_next++] = static_cast<uint16_t>(d);
                }
            }
        }
        relax_match(p, c0, d, len, end);
        // From 258 on the search never restarts, so the costs are not read again.
        if (end == 258) goto at_longest;
        log_cost(len, end, listed, symbol_cost[dc]);
        len = end;
        b = byte_at(p + len);
    }
    nc = next_cheaper[dc];
    // At the known longest length with no cheaper code farther out the chase could only walk
    // through candidates that match no further.
    if (len == longest && nc > 29) return;
    nc_start = nc <= 29 ? code_table[nc].base_value : 32769;
    cand = d;
    goto chase_step;

chase:
    if (byte_at(p + len - cand) == b) {
        d = cand;
        len++;
        goto note;
    }
chase_step:
    if (len == run) cand += run_before[(p - cand) & 0xFFFF];
    {
        const int32_t step = cached_distance<watch>(p - cand, len);
        if (step == 0) goto give_up;
        cand += step;
        if (cand > 32768) goto give_up;
    }
    // Codes grow with the distance, so "the code of cand is below nc" is a comparison of distances.
    if (cand < nc_start) goto chase;
    {
        const int32_t cand_code = distance_code_of[cand - 1];
        int32_t r = nc;
        while (next_cheaper[r] <= cand_code) r = next_cheaper[r];
        target = symbol_cost[r];
        goto restart_length;
    }

give_up:
    if (nc > 29) return;
    target = symbol_cost[nc];

restart_length:
    if (!costs_applied) apply_noted_costs();
    len2 = len;
    while (len2 > 5 && min_distance_cost[len2 - 6] > target) len2 -= 3;
    while (len2 > 3 && min_distance_cost[len2 - 4] > target) len2 -= 1;

restart_walk:
    if (len2 == run) {
        // Every distance the run jump passes matches p for the run's length, so the nearest one
        // with code nc is among them once the jump reaches that code.
        d += run_before[(p - d) & 0xFFFF];
        if (d > 32768) return;
        if (d >= nc_start) {
            d = nc_start;
            len = len2;
            goto note;
        }
    }
    {
        const int32_t step = cached_distance<watch>(p - d, len2);
        if (step == 0) return;
        d += step;
        if (d > 32768) return;
        if (d >= nc_start) {
            len = len2;
            goto note;
        }
        goto restart_walk;
    }

at_longest:
    if (next_cheaper[dc] > 29) return;
    if (run == 258) d += run_before[(p - d) & 0xFFFF];
    {
        const int32_t step = cached_distance<watch>(p - d, 258);
        if (step == 0) return;
        d += step;
        if (d > 32768) return;
    }
    len = 258;
    goto note;
}

// list_entries := the entries of the list held as runs, eight at a time: a store may run up to
// seven entries past its run (the next run overwrites them) or past the list's end.
static inline void expand_runs(const uint32_t* runs, int32_t run_count) {
    uint16_t* to = list_entries;
    for (int32_t i = 0; i < run_count; i++) {
        const uint64_t four = static_cast<uint64_t>(run_distance(runs[i])) * 0x0001000100010001u;
        uint16_t* const end = list_entries + run_last_length(runs[i]) - 2;
        do {
            std::memcpy(to, &four, 8);
            std::memcpy(to + 4, &four, 8);
            to += 8;
        } while (to < end);
        to = end;
    }
}

// The nearest earlier position with p's three bytes, as a distance, or 0 when there is none.
static inline int32_t nearest_match(int32_t p, uint32_t word, uint32_t h, int32_t head) {
    int32_t e = head;
    int32_t d = ((p - e - 1) & 0x7FFF) + 1;
    for (;;) {
        const uint32_t candidate = word_at(p - d);
        if (((candidate ^ word) & 0xFFFFFF) == 0) return d <= p ? d : 0;
        if (hash_of(candidate) != h) return 0;  // off the chain of h (see above)
        e = hash_prev[e];
        const int32_t farther = ((p - e - 1) & 0x7FFF) + 1;
        if (farther <= d) return 0;
        d = farther;
    }
}

// The search of the strategy; replay only where it need not watch (every list in reach is exact).
template <bool keep_runs>
static inline void search(bool watch, int32_t p, int32_t c0, int32_t d, int32_t run, int32_t first,
                          const uint32_t* known, int32_t known_count, bool replay) {
    if (strategy == 0) {
        if (!watch) search_cheapest<false, keep_runs>(p, c0, d, run, first, known, known_count, replay);
        else search_cheapest<true, keep_runs>(p, c0, d, run, first, known, known_count, false);
    } else {
        if (!watch) search_nearest<false, keep_runs>(p, c0, d, run, known, known_count, replay);
        else search_nearest<true, keep_runs>(p, c0, d, run, known, known_count, false);
    }
}

// The list of the current position is the tail of the previous one (shared): it points into
// it. Otherwise it stays where it was written, from first. Either way it counts as written from
// the write index (see above).
static inline void place_list(PositionList& own, int32_t first, int32_t count, bool shared,
                              bool restarted) {
    if (first + count > lap_high) lap_high = first + count;
    if (shared) {
        own.start = prev_list_end - count;
        own.lap = prev_list_lap;
        list_next = prev_list_end;
        if (restarted) write_index_in_old_lap = 1;
    } else {
        list_next = first + count;
        if (restarted) write_index_in_old_lap = 0;
    }
}

// A list its search wrote into the store from first, just past the previous list (a restarted
// list is built as runs): shared when the previous list ends in the same entries. Its last run is
// not worked out; a next list of one distance compares entries instead.
static inline int32_t keep_list_in_store(PositionList& own, int32_t first, bool restarted) {
    const int32_t count = list_next - first;
    const bool shared =
        count <= prev_match_count &&
        std::memcmp(distance_list + first, distance_list + prev_list_end - count,
                    static_cast<size_t>(count) * sizeof(uint16_t)) == 0;
    place_list(own, first, count, shared, restarted);
    std::memcpy(own.first_entries, distance_list + own.start, sizeof own.first_entries);
    prev_last_run = -1;
    return count;
}

// Whether the previous list's last count entries all hold distance.
static inline bool previous_list_ends_in(int32_t distance, int32_t count) {
    if (prev_last_run >= 0) return distance == prev_last_distance && count <= prev_last_run;
    const uint16_t* const end = distance_list + prev_list_end;
    for (const uint16_t* e = end - count; e < end; e++) {
        if (*e != distance) return false;
    }
    return true;
}

// A list held as runs (found_runs, or the memo's when the search took it whole from there). It
// is compared, entry by entry, with the previous list's entries in the store before anything is
// written, so those are still that list's (written from it, or an equal tail it shared); a list
// of one distance is that tail exactly when the previous list ends in as many of it, and is then
// compared and filled without being expanded.
static inline int32_t keep_list_of_runs(PositionList& own, int32_t first, bool restarted,
                                        const uint32_t* known, int32_t known_count) {
    const uint32_t* runs = list_from_memo ? known : found_runs;
    const int32_t run_count = list_from_memo ? known_count : found_run_count;
    const int32_t count = list_from_memo ? run_last_length(known[known_count - 1]) - 2
                                         : list_next - first;
    // The entries at the list's end that share its last distance: in a long repeat often the
    // whole list.
    int32_t r = run_count - 1;
    const int32_t last_distance = r >= 0 ? run_distance(runs[r]) : 0;
    while (r > 0 && run_distance(runs[r - 1]) == last_distance) r--;
    const int32_t last_run = r > 0 ? count - (run_last_length(runs[r - 1]) - 2) : count;
    const bool one_distance = last_run == count;
    const size_t bytes = static_cast<size_t>(count) * sizeof(uint16_t);
    bool shared = count <= prev_match_count;
    if (one_distance) {
        shared = shared && (count == 0 || previous_list_ends_in(last_distance, count));
        const uint64_t four = static_cast<uint64_t>(last_distance) * 0x0001000100010001u;
        std::memcpy(own.first_entries, &four, sizeof own.first_entries);
        if (!shared) std::fill_n(distance_list + first, count, static_cast<uint16_t>(last_distance));
    } else {
        expand_runs(runs, run_count);
        shared = shared && std::memcmp(list_entries, distance_list + prev_list_end - count, bytes) == 0;
        std::memcpy(own.first_entries, list_entries, sizeof own.first_entries);  // read up to count
        if (!shared) std::memcpy(distance_list + first, list_entries, bytes);
    }
    place_list(own, first, count, shared, restarted);
    prev_last_distance = last_distance;
    prev_last_run = last_run;
    return count;
}

void find_matches(int32_t p, int32_t c0) {
    const uint8_t c = byte_at(p);
    track_run(c, p);
    if (run_end < p + 1) run_end = p + 1;
    while (run_end < bytes_fed && byte_at(run_end) == c) run_end++;
    const int32_t run = run_end - p;

    const int32_t slot = p & 0x7FFF;
    int32_t first = list_next;
    const bool restarted = first > restart_above;
    if (restarted) {
        first = 0;
        if (!write_index_in_old_lap) {
            current_lap++;
            lap_high = 0;
            last_old_lap_list = p;
        }
    }
    PositionList& own = position_lists[slot];
    // Only a replay reads the window's counts, and replays come only while the memo is read (from
    // the start of the pass to the memo's end).
    if (memo_reading) window_entries -= own.count;  // the position 32,768 back leaves the window
    own.start = first;
    own.lap = static_cast<uint16_t>(current_lap);
    list_next = first;

    // What the first pass found here; its first distance is the nearest 3-byte match.
    const uint32_t* known = nullptr;
    const int32_t known_count = memo_reading ? memo_next(&known) : -1;
    const uint32_t word = word_at(p);
    const uint32_t h = hash_of(word);
    const uint16_t head = hash_head[h];
    const int32_t d = known_count >= 0 ? (known_count > 0 ? run_distance(known[0]) : 0)
                                       : nearest_match(p, word, h, head);
    found_run_count = 0;
    list_from_memo = false;
    // A pass that neither records nor reads a memo (or no longer does: neither comes back within
    // a pass) has no use for exactness at all.
    const bool memo_in_use = memo_recording || memo_reading;
    // Runs are built only where the memo records or replays them; a restarted list (which may
    // overlap the previous one at a lowered restart index) is compared before it is written.
    bool keep_runs = memo_recording || restarted;
    if (memo_in_use) {
        read_inexact = 0;
        if (d != 0) {
            // With no inexact list in reach the search need not watch what it reads, and a known
            // position replays its climb (unless the store could have overwritten a list in reach).
            const bool exact_window =
                static_cast<uint32_t>(p) - static_cast<uint32_t>(last_inexact) > 32768u;
            const bool replay =
                known_count > 0 && exact_window &&
                (static_cast<uint32_t>(p) - static_cast<uint32_t>(last_old_lap_list) > 32768u ||
                 window_entries <= restart_above - 512);
            replayed_searches += replay;
            keep_runs |= replay;
            if (keep_runs) search<true>(!exact_window, p, c0, d, run, first, known, known_count, replay);
            else search<false>(!exact_window, p, c0, d, run, first, known, known_count, false);
        }
        // The last positions of a member may match stale bytes past its end.
        const bool exact = read_inexact == 0 && p <= bytes_fed - 261;
        list_inexact[slot] = exact ? 0 : 1;
        if (!exact) last_inexact = p;
        if (memo_recording) memo_record(found_runs, exact ? found_run_count : -1);
    } else if (d != 0) {
        // A call of its own, with constant arguments: the compiler keeps a copy of the search
        // for passes without a memo (one shared call costs about 1% on long members).
        if (keep_runs) search<true>(false, p, c0, d, run, first, nullptr, -1, false);
        else search<false>(false, p, c0, d, run, first, nullptr, -1, false);
    }

    const int32_t count = keep_runs ? keep_list_of_runs(own, first, restarted, known, known_count)
                                    : keep_list_in_store(own, first, restarted);
    own.count = static_cast<int16_t>(count);
    if (memo_reading) {
        window_entries += count;
        if (own.lap != static_cast<uint16_t>(current_lap)) last_old_lap_list = p;
    }
    prev_match_count = count;
    prev_list_end = list_next;
    prev_list_lap = own.lap;

    hash_prev[slot] = head;
    hash_head[h] = static_cast<uint16_t>(slot);
}

// What a skipped position means to the memo: nothing is known of it, and its list (which had
// count entries) is empty.
[[gnu::noinline]] static void note_skip_in_memo(int32_t r, int32_t count) {
    if (memo_reading) window_entries -= count;
    list_inexact[r & 0x7FFF] = 1;
    last_inexact = r;
    if (memo_recording) memo_record(nullptr, -1);
    if (memo_reading) {
        const uint32_t* known;
        memo_next(&known);
    }
}

void skip_position(int32_t r) {
    track_run(byte_at(r), r);
    PositionList& own = position_lists[r & 0x7FFF];
    const int32_t count = own.count;
    own.count = 0;
    prev_match_count = 0;
    const uint32_t h = hash_of(word_at(r));
    hash_prev[r & 0x7FFF] = hash_head[h];
    hash_head[h] = static_cast<uint16_t>(r & 0x7FFF);
    // Last, so that the common case (strategy 2 keeps no memo) stays a short leaf.
    if (memo_recording || memo_reading) note_skip_in_memo(r, count);
}
