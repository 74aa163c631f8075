// STUB: to be replaced by the real module.
#include "engine/split_estimator.h"
int32_t find_best_split(const uint8_t*, int32_t, double* gain) { *gain = no_split_gain; return 0; }
double log_step(double) { return 0; }
