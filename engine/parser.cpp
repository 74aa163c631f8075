// STUB: to be replaced by the real module.
#include "engine/parser.h"
uint8_t window[window_size + 4];
int32_t bytes_fed, parse_position, farthest_reached, segment_start;
int32_t path_cost[512];
PathEdge path_edges[1 << 18];
int32_t match_limit;
void reset_parser() {}
void parse_and_emit(const uint8_t*, int32_t) {}
