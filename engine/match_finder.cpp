// STUB: to be replaced by the real module.
#include "engine/match_finder.h"
void find_matches(int32_t, int32_t) {}
void skip_position(int32_t) {}
void reset_hash_chains() {}
void reset_match_cache() {}
