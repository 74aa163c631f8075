// Match finder for strategies 0-2: hash chains over 3-byte prefixes, run tracking and a match
// cache of per-position distance lists. It offers every edge through relax_match.
#pragma once
#include <cstdint>

// Size of the distance-list store, and the index above which a new list starts again at 0.
constexpr int32_t distance_list_size = 1 << 23;
constexpr int32_t list_restart_index = 0x7FFF00;

// Visits p (path cost c0): offers its match edges and records its list.
void find_matches(int32_t p, int32_t c0);

// Records a position the parser skipped.
void skip_position(int32_t r);

// begin_pass: hash heads and chain links to 0 (every strategy).
void reset_hash_chains();
// begin_pass, strategies 0-2: match counts, run tracking and list indices.
void reset_match_cache();

// 12-bit hash of the three bytes in the low 24 bits of word.
inline uint32_t hash_of(uint32_t word) { return ((word >> 12) - word) & 0xFFF; }

// Read-only views of the finder's state, for tests.
int32_t finder_list_next();
int32_t finder_match_count(int32_t pos);      // entries in the list of pos (its slot)
int32_t finder_list_start(int32_t pos);       // index of pos's entry for length 3
uint16_t finder_list_entry(int32_t index);    // distance_list[index]
uint16_t finder_hash_head(uint32_t h);
uint16_t finder_run_before(int32_t pos);
int64_t finder_replayed_searches();           // searches replayed from the memo since start-up

// Tests only: a list starts again at 0 once the write index is above index (normally
// list_restart_index), so that the store wraps after a few positions. 256 <= index <= 0x7FFF00.
void set_list_restart_index(int32_t index);
