// Framing of one pass: reset all pass state and open block 0; flush the parser, close the last
// block and fill to a byte.
#pragma once
#include <cstdint>

// The most bytes a pass may feed: every position plus a match length (up to 258) then fits in a
// signed 32-bit value. Larger files are refused when they are gathered.
constexpr int32_t max_pass_bytes = INT32_MAX - 258;  // 2^31 - 259

void begin_pass();
void end_pass();
