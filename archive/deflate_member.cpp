// STUB: to be replaced by the real module.
#include "archive/deflate_member.h"
int32_t pass_index, final_pass, best_size;
void deflate_member(int32_t, FILE*) {}
uint32_t pass_hash() { return 0; }
