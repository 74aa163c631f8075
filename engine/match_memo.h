// What the first pass of a member found at each of its positions, kept for the passes after it:
// the position's list of nearest distances, as runs of equal distance. The match finder reuses
// it where the bytes alone decide its search (see match_finder.cpp).
#pragma once
#include <cstdint>

// Room for the positions and runs of one member; positions past it are searched in full.
constexpr int32_t memo_position_capacity = 24 << 20;  // one byte each
constexpr int32_t memo_run_capacity = 25 << 20;       // four bytes each
// The most runs a position keeps; a longer list (up to 256 runs) is not kept.
constexpr int32_t memo_max_runs = 254;

// A run: the lengths from the run before it (or 3) up to last_length share one nearest distance.
inline uint32_t memo_run(int32_t distance, int32_t last_length) {
    return static_cast<uint32_t>(distance) | static_cast<uint32_t>(last_length) << 16;
}
inline int32_t run_distance(uint32_t run) { return static_cast<int32_t>(run & 0xFFFF); }
inline int32_t run_last_length(uint32_t run) { return static_cast<int32_t>(run >> 16); }

// The pass loop, before a member's first pass: that pass records, later passes of the member read.
void start_member_memo();
// Tests: off makes every pass search in full, so a member can be compressed both ways.
void set_match_reuse(bool on);
// Tests: record at most this many positions and runs (up to the capacities above).
void set_memo_limits(int32_t positions, int32_t runs);

// begin_pass and end_pass: open the recording or the reading of this pass, or neither.
void memo_begin_pass();
void memo_end_pass();

// Set by memo_begin_pass, and cleared where the recording or the memo ends within the pass.
extern bool memo_recording;
extern bool memo_reading;

// Recording, once per position in order: its runs, or count -1 when its list may not be the
// nearest distances (the position was skipped, or its search read such a list).
void memo_record(const uint32_t* runs, int32_t count);
// Reading, once per position in order: the number of runs it recorded and where they are, or -1
// when nothing is known (past the memo's end, which also clears memo_reading).
int32_t memo_next(const uint32_t** runs);
