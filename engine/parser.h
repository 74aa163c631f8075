// The streaming parser and emitter: a shortest path over the member's positions (strategies 0
// and 1), greedy longest match (2) or literals only (3), settled and written at meeting points.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/blocks.h"
#include "engine/code_tables.h"

struct PathEdge {
    uint16_t length;               // 1 literal, else match length 3..258
    uint16_t literal_or_distance;  // byte value, or match distance 1..32768
};

constexpr int32_t window_size = 1 << 16;
constexpr int32_t window_mask = window_size - 1;
// Bytes after the ring that copy its first ones, so that a read of up to 8 bytes from any ring
// index sees the wrapped bytes.
constexpr int32_t window_mirror = 8;
constexpr int32_t unreached_cost = INT32_MAX;
constexpr int32_t block_start_cost = INT32_MIN;

extern uint8_t window[window_size + window_mirror];  // ring of member bytes, plus the mirror
extern int32_t bytes_fed;
extern int32_t parse_position;
extern int32_t farthest_reached;
extern int32_t segment_start;
extern int32_t path_cost[512];
extern PathEdge path_edges[1 << 18];
extern int32_t match_limit;  // no match edge may end past it (data end or current block end)
// Set when the emitter wrote a symbol that has no code in its block (the stream is then
// undecodable); cleared by reset_parser, read by the pass loop after the pass.
extern bool codeless_symbol_written;

// Resets the parser's pass state (begin_pass).
void reset_parser();

// Appends n (0..32256) bytes and parses on; n = 0 parses and settles everything left.
void parse_and_emit(const uint8_t* data, int32_t n);

// Records the edge of length len at distance d from p where it is strictly cheaper than the path
// known to its end; *farthest becomes its end then (lengths are offered in increasing order).
inline void offer_length(uint32_t with_distance, int32_t p, int32_t d, int32_t len, int32_t* farthest) {
    const int32_t at = (p + len) & 511;
    const int32_t cost =
        static_cast<int32_t>(with_distance + static_cast<uint32_t>(match_length_cost[len - 3]));
    if (cost < path_cost[at]) {
        const int32_t q = p + len;
        path_cost[at] = cost;
        path_edges[q & 0x3FFFF] = PathEdge{static_cast<uint16_t>(len), static_cast<uint16_t>(d)};
        *farthest = q;
    }
}

// Offers of at least this many lengths go through relax_long_match.
constexpr int32_t long_offer = 16;

// relax_match for the lengths from..last (last - from >= long_offer - 1, last within the limit),
// with_distance the path cost of p plus the distance's cost.
void relax_long_match(uint32_t with_distance, int32_t p, int32_t d, int32_t from, int32_t last);

// Offers the match edges from position p (path cost c0) at distance d with every length from
// `from` to `to` (3..258): each is recorded where it is strictly cheaper than the path known to
// its end and does not end past match_limit. Costs wrap modulo 2^32, so sums are formed
// unsigned. The lengths end at different positions, so their order does not matter.
inline void relax_match(int32_t p, int32_t c0, int32_t d, int32_t from, int32_t to) {
    const uint32_t with_distance =
        static_cast<uint32_t>(c0) + static_cast<uint32_t>(symbol_cost[distance_code_of[d - 1]]);
    const int32_t last = to < match_limit - p ? to : match_limit - p;
    if (last - from >= long_offer - 1) {
        relax_long_match(with_distance, p, d, from, last);
        return;
    }
    int32_t farthest = farthest_reached;
    for (int32_t len = from; len <= last; len++) offer_length(with_distance, p, d, len, &farthest);
    if (farthest_reached < farthest) farthest_reached = farthest;
}
