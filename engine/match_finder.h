// Match finder for strategies 0-2: hash chains over 3-byte prefixes, run tracking and a match
// cache of per-position distance lists. It offers every edge through relax_match.
#pragma once
#include <cstdint>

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
