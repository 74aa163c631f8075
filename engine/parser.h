// The streaming parser and emitter: a shortest path over the member's positions (strategies 0
// and 1), greedy longest match (2) or literals only (3), settled and written at meeting points.
#pragma once
#include <cstdint>

#include "engine/blocks.h"
#include "engine/code_tables.h"

struct PathEdge {
    uint16_t length;               // 1 literal, else match length 3..258
    uint16_t literal_or_distance;  // byte value, or match distance 1..32768
};

constexpr int32_t window_size = 1 << 16;
constexpr int32_t window_mask = window_size - 1;
constexpr int32_t unreached_cost = INT32_MAX;
constexpr int32_t block_start_cost = INT32_MIN;

extern uint8_t window[window_size + 4];  // ring of member bytes, plus a mirror of its first 4
extern int32_t bytes_fed;
extern int32_t parse_position;
extern int32_t farthest_reached;
extern int32_t segment_start;
extern int32_t path_cost[512];
extern PathEdge path_edges[1 << 18];
extern int32_t match_limit;  // no match edge may end past it (data end or current block end)

// Resets the parser's pass state (begin_pass).
void reset_parser();

// Appends n (0..32256) bytes and parses on; n = 0 parses and settles everything left.
void parse_and_emit(const uint8_t* data, int32_t n);

// Records the match edge (length L, distance d) that ends at q with path cost cost, when it is
// strictly cheaper than the path known to q and does not end past match_limit.
inline void record_edge(int32_t q, int32_t cost, int32_t L, int32_t d) {
    if (cost < path_cost[q & 511] && q <= match_limit) {
        path_cost[q & 511] = cost;
        path_edges[q & 0x3FFFF] = PathEdge{static_cast<uint16_t>(L), static_cast<uint16_t>(d)};
        if (farthest_reached < q) farthest_reached = q;
    }
}

// Offers the match edge (p, length L, distance d) from position p whose path cost is c0.
// Costs wrap modulo 2^32, so the sum is formed unsigned.
inline void relax_match(int32_t p, int32_t c0, int32_t L, int32_t d) {
    const int32_t cost = static_cast<int32_t>(
        static_cast<uint32_t>(c0) + static_cast<uint32_t>(symbol_cost[length_code_of[L - 3]]) +
        static_cast<uint32_t>(symbol_cost[distance_code_of[d - 1]]));
    record_edge(p + L, cost, L, d);
}
