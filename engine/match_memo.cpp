// The memo of a member's first pass. Every pass hands the match finder the same positions in
// the same order (the pass loop makes sure every pass codes the same bytes), so what a position
// found is found again by position number alone: one byte per position gives its number of
// runs, and the runs follow each other in one array, read back with a cursor.
//
// Both arrays are static and fixed; a member longer than they hold is recorded as far as they
// go, and its later positions are searched in full in every pass.
//
// A memo pays only where it knows positions: elsewhere a pass searches in full, and while a
// known position may follow it also builds runs and watches what its searches read. On some
// repetitive inputs (skips at the parser's segment cap) nearly every list turns inexact from some
// point on. So the recording ends at the first stretch of 2^18 positions that knows fewer than
// one in four, and a memo that knows fewer than one position in four in all is dropped. Past the
// memo's end a pass neither records nor reads, so it searches as with the reuse off, which gives
// the same lists.
#include "engine/match_memo.h"

#include <cstring>

#include "engine/settings.h"

constexpr uint8_t unknown_position = 255;

static uint8_t position_runs[memo_position_capacity];  // runs of each position, or unknown
static uint32_t run_store[memo_run_capacity];
static int32_t recorded_positions;  // positions 0 .. this - 1 have an entry
static int32_t recorded_runs;
static int32_t known_positions;
static int32_t known_before_stretch;  // known_positions at the start of the current stretch
static int32_t next_position;
static int32_t next_run;
constexpr int32_t stretch_length = 1 << 18;

enum class MemoState { idle, armed, recording, ready };
static MemoState state = MemoState::idle;
static bool reuse_enabled = true;
static int32_t position_limit = memo_position_capacity;
static int32_t run_limit = memo_run_capacity;

bool memo_recording = false;
bool memo_reading = false;

void start_member_memo() { state = reuse_enabled ? MemoState::armed : MemoState::idle; }

void set_match_reuse(bool on) {
    reuse_enabled = on;
    if (!on) state = MemoState::idle;
}

void set_memo_limits(int32_t positions, int32_t runs) {
    position_limit = positions < memo_position_capacity ? positions : memo_position_capacity;
    run_limit = runs < memo_run_capacity ? runs : memo_run_capacity;
}

void memo_begin_pass() {
    // Strategy 3 never asks; strategy 2 skips over every match it takes, so that nearly every
    // list lies near a skipped position and is not exact. A recording that did not reach its end
    // is no memo.
    if (strategy >= 2 || state == MemoState::recording) state = MemoState::idle;
    if (state == MemoState::armed) {
        state = MemoState::recording;
        recorded_positions = 0;
        recorded_runs = 0;
        known_positions = 0;
        known_before_stretch = 0;
    }
    next_position = 0;
    next_run = 0;
    memo_recording = state == MemoState::recording;
    memo_reading = state == MemoState::ready;
}

static bool knows_too_little() { return int64_t{known_positions} * 4 < recorded_positions; }

void memo_end_pass() {
    if (state == MemoState::recording) state = knows_too_little() ? MemoState::idle : MemoState::ready;
    memo_recording = false;
    memo_reading = false;
}

void memo_record(const uint32_t* runs, int32_t count) {
    if (!memo_recording) return;
    if (count > memo_max_runs) count = -1;
    if (recorded_positions >= position_limit || (count > 0 && count > run_limit - recorded_runs)) {
        memo_recording = false;  // full: the memo ends here
        return;
    }
    if (count < 0) {
        position_runs[recorded_positions++] = unknown_position;
    } else {
        position_runs[recorded_positions++] = static_cast<uint8_t>(count);
        std::memcpy(run_store + recorded_runs, runs, static_cast<size_t>(count) * sizeof(uint32_t));
        recorded_runs += count;
        known_positions++;
    }
    if (recorded_positions % stretch_length == 0) {
        if ((known_positions - known_before_stretch) * 4 < stretch_length) memo_recording = false;
        known_before_stretch = known_positions;
    }
}

int32_t memo_next(const uint32_t** runs) {
    if (next_position >= recorded_positions) {
        memo_reading = false;  // no later position is known: the rest of the pass needs no memo
        return -1;
    }
    const uint8_t count = position_runs[next_position++];
    if (count == unknown_position) return -1;
    *runs = run_store + next_run;
    next_run += count;
    return count;
}
