// The parser treats the positions of a member as the nodes of a graph: from every visited
// position a literal edge leads to the next one and, for strategies 0 to 2, the match finder
// offers match edges. An edge costs the bits its symbols take in the current block, so with
// strategies 0 and 1 path_cost keeps the cheapest known path to each position (a literal wins a
// tie; of equal matches the first offer stays). Strategy 2 jumps over the longest match it is
// offered, strategy 3 writes literals only.
//
// A position that every path passes through (a meeting point: the farthest edge reaches just one
// past the visited position) makes the path up to it final. The parser then walks the path back
// from there, packing its edges into the slots just below the meeting point (every slot is read
// before it is overwritten), and writes them forward with the block's codes. The open segment is
// capped at 262,141 positions so that it fits the edge ring: past that the parser skips the
// positions up to the farthest edge and settles there.
//
// Input lags: while more data may come, parsing stops 260 bytes short of the data, so that a
// match search never reads past what has been fed. The flush call parses to the end.
//
// Costs are 32-bit values that wrap. Every settle starts the costs again at -2^31: the open
// segment then spans a few million bits at most, so comparisons never meet a wrapped value, and
// since all costs of a segment move together the choices are those of costs counted from the
// block start.
//
// A settle forced by the cap may land on an edge whose symbol has no code in this block: the
// positions after the visited one were not visited, so no literal path competes there. Nothing
// else can make the parse write a codeless symbol:
// - Every byte value of a block has a literal code in the next pass. A byte at a position the cap
//   skips lies inside a real match whose source is at most 32,768 back, that is inside the same
//   segment (which is far longer); so its value stands at a visited position as well (or at an
//   earlier skipped one, and so on back) and got the seen mark there.
// - With every literal codeable, an edge with a codeless symbol costs at least 4096 bits, more
//   than the literals over any match span (258 x 15), so the edge kept at a position that was
//   visited, or at the one just after the last visited position, is always codeable.
// So a forced settle takes the farthest reached position whose own edge is codeable (often the
// farthest itself; one past the visited position always qualifies) and leaves the positions
// after it to be parsed again.
#include "engine/parser.h"

#include <cstring>

#include "engine/match_finder.h"
#include "engine/output_stream.h"
#include "engine/settings.h"

uint8_t window[window_size + window_mirror];
int32_t bytes_fed;
int32_t parse_position;
int32_t farthest_reached;
int32_t segment_start;
int32_t path_cost[512];
PathEdge path_edges[1 << 18];
int32_t match_limit;
bool codeless_symbol_written = false;

constexpr int32_t edge_mask = (1 << 18) - 1;
// A visit at p with p - segment_start at least this far may not let the segment grow.
constexpr int32_t segment_cap = 261883;

void reset_parser() {
    path_cost[0] = block_start_cost;
    for (int32_t i = 1; i < 512; i++) path_cost[i] = unreached_cost;
    bytes_fed = 0;
    parse_position = 0;
    farthest_reached = 0;
    segment_start = 0;
    codeless_symbol_written = false;
}

static inline int32_t add_wrapped(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

static inline int32_t smaller(int32_t a, int32_t b) { return a < b ? a : b; }

// Does every symbol of edge e have a code in the block whose lengths are given?
static inline bool edge_codeable(PathEdge e, const int32_t* lengths) {
    if (e.length == 1) return lengths[e.literal_or_distance] != 0;
    return lengths[227 + length_code_of[e.length - 3]] != 0 &&
           lengths[288 + distance_code_of[e.literal_or_distance - 1]] != 0;
}

// Writes the path of the open segment up to f and makes f the new segment start.
static void settle(int32_t f) {
    int32_t slot = f;
    int32_t s = f - path_edges[f & edge_mask].length;
    while (s > segment_start) {
        slot--;
        path_edges[slot & edge_mask] = path_edges[s & edge_mask];
        s -= path_edges[slot & edge_mask].length;
    }

    BlockRecord& block = block_records[current_block];
    int32_t* counts = block.counts;
    const int32_t* lengths = block.lengths;
    // On the bytes its lengths were built from the parse never takes a symbol without a code,
    // but a file that changed between passes can bring one: it is noted, and the pass loop then
    // fails the run rather than keep an undecodable member.
    bool codeless = false;
    for (; slot <= f; slot++) {
        const PathEdge e = path_edges[slot & edge_mask];
        if (e.length == 1) {
            const int32_t c = e.literal_or_distance;
            counts[c] = add_wrapped(counts[c], 1);
            codeless |= lengths[c] == 0;
            put_bits(static_cast<uint32_t>(literal_codes[c]), lengths[c]);
        } else {
            const int32_t len = e.length;
            const int32_t dist = e.literal_or_distance;
            const int32_t v = length_code_of[len - 3];
            const int32_t sym = 227 + v;
            const int32_t dc = distance_code_of[dist - 1];
            counts[sym] = add_wrapped(counts[sym], 1);
            counts[288 + dc] = add_wrapped(counts[288 + dc], 1);
            codeless |= (lengths[sym] == 0) | (lengths[288 + dc] == 0);
            put_bits(static_cast<uint32_t>(literal_codes[sym]), lengths[sym]);
            put_bits(static_cast<uint32_t>(len - code_table[v].base_value), code_table[v].extra_bits);
            put_bits(static_cast<uint32_t>(distance_codes[dc]), lengths[288 + dc]);
            put_bits(static_cast<uint32_t>(dist - code_table[dc].base_value), code_table[dc].extra_bits);
        }
    }
    if (codeless) codeless_symbol_written = true;

    parse_position = f;
    segment_start = f;
    farthest_reached = f;
    if (block.end_pos <= f) {
        finish_block();
        for (int32_t& c : path_cost) c = unreached_cost;
        match_limit = smaller(bytes_fed, block_records[current_block].end_pos);
    }
    path_cost[f & 511] = block_start_cost;
}

// Does any of the sixteen lengths whose length-code costs are given improve on the known path
// costs of their ends? Compared four at a time in vector registers (plain SSE2 on x86-64); the
// sums wrap like the path costs: added as unsigned, compared as signed.
typedef int32_t FourCosts __attribute__((vector_size(16)));
typedef uint32_t FourSums __attribute__((vector_size(16)));
typedef int64_t TwoWords __attribute__((vector_size(16)));
static inline bool any_of_sixteen_cheaper(uint32_t with_distance, const int32_t* costs,
                                          const int32_t* known) {
    const FourSums base = {with_distance, with_distance, with_distance, with_distance};
    FourCosts cheaper = {0, 0, 0, 0};
    for (int32_t i = 0; i < 16; i += 4) {
        FourCosts c, k;
        std::memcpy(&c, costs + i, 16);
        std::memcpy(&k, known + i, 16);
        cheaper |= reinterpret_cast<FourCosts>(base + reinterpret_cast<FourSums>(c)) < k;
    }
    const TwoWords words = reinterpret_cast<TwoWords>(cheaper);
    return (words[0] | words[1]) != 0;
}

// A long match offers many lengths of which very few improve on a known path, so they are
// tested sixteen at a time first, over stretches whose ends lie side by side in the cost ring.
void relax_long_match(uint32_t with_distance, int32_t p, int32_t d, int32_t from, int32_t last) {
    int32_t farthest = farthest_reached;
    int32_t len = from;
    while (len <= last) {
        const int32_t at = (p + len) & 511;
        const int32_t ring_end = len + 511 - at;  // the length that ends in the ring's last slot
        const int32_t stop = last < ring_end ? last : ring_end;
        int32_t group_end = len;
        for (; len <= stop; len++) {
            if (len >= group_end) {
                // At a group's start: pass over it if none of its sixteen is cheaper.
                if (len + 15 <= stop && !any_of_sixteen_cheaper(with_distance, match_length_cost + len - 3,
                                                                path_cost + ((p + len) & 511))) {
                    len += 15;
                    continue;
                }
                group_end = len + 16;
            }
            offer_length(with_distance, p, d, len, &farthest);
        }
    }
    if (farthest_reached < farthest) farthest_reached = farthest;
}

void parse_and_emit(const uint8_t* data, int32_t n) {
    int32_t end = bytes_fed;
    if (n > 0) {
        const int32_t at = bytes_fed & window_mask;
        const int32_t first = smaller(n, window_size - at);
        std::memcpy(window + at, data, static_cast<size_t>(first));
        if (first < n) std::memcpy(window, data + first, static_cast<size_t>(n - first));
        bytes_fed += n;
        std::memcpy(window + window_size, window, window_mirror);
        end = bytes_fed - 260;
    }
    match_limit = smaller(bytes_fed, block_records[current_block].end_pos);

    const int32_t strat = strategy;
    int32_t p = parse_position;
    while (p < end) {
        const int32_t c0 = path_cost[p & 511];
        path_cost[p & 511] = unreached_cost;
        if (strat <= 2) find_matches(p, c0);

        BlockRecord& block = block_records[current_block];
        const int32_t c = window[p & window_mask];
        block.counts[c] |= seen_mark;
        const int32_t next = p + 1;
        const int32_t t = add_wrapped(c0, block.lengths[c]);
        if (t <= path_cost[next & 511]) {
            path_cost[next & 511] = t;
            path_edges[next & edge_mask] = PathEdge{1, static_cast<uint16_t>(c)};
            if (farthest_reached < next) farthest_reached = next;
        }

        int32_t f = farthest_reached;
        if (f == next) {
            settle(f);
        } else if (strat == 2) {
            for (int32_t r = next; r < f; r++) {
                path_cost[r & 511] = unreached_cost;
                skip_position(r);
            }
            settle(f);
        } else if (p - segment_start >= segment_cap) {
            // Back off to the farthest position whose recorded edge can be written.
            while (f > next &&
                   (path_cost[f & 511] == unreached_cost ||
                    !edge_codeable(path_edges[f & edge_mask], block.lengths))) {
                path_cost[f & 511] = unreached_cost;
                f--;
            }
            for (int32_t r = next; r < f; r++) {
                path_cost[r & 511] = unreached_cost;
                skip_position(r);
            }
            farthest_reached = f;
            settle(f);
        } else {
            p = next;
            continue;
        }
        p = f;
    }
    parse_position = p;
}
