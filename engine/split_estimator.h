// Order-0 entropy estimate of the best cut of a byte range in two.
#pragma once
#include <cstdint>

constexpr double no_split_gain = -1.8033688011112044e31;

// Returns the cut (1..n-1, or 0 when n < 2) with the largest estimated saving; *gain gets it in bytes.
int32_t find_best_split(const uint8_t* data, int32_t n, double* gain);

// ln(1 + 1/x) by a rational function, grouped exactly as the estimator needs it.
double log_step(double x);
