// Where is a byte range best cut in two? Each part gets its own order-0 model, so the cost of a
// part of m bytes with value counts k_v is m ln m - sum k_v ln k_v nats, and the best cut is the
// one that makes (cost of left + cost of right - cost of the whole) most negative.
//
// All n - 1 cuts are scored in one sweep. Moving the cut one byte to the right moves one
// occurrence of a single value c from the right part to the left, so only c's term of the sum
// and the two size terms change; the running sum S is updated by those differences alone.
//
// The per-cut logarithms are never computed: ln(k + 1) - ln k is approximated by log_step, a
// rational function accurate to a few 1e-7, and each value keeps a running "log of my left
// count" and "log of my right count". The left one starts at 0 and adds log_step(l) as l grows,
// so it tracks ln(l + 1) rather than ln l; the estimate therefore charges l ln(l + 1) for a value
// present left of the cut. That bias is small (under 0.18 bytes per value) and favours larger left
// parts; it is part of the estimate as it stands, and the results must be reproduced to the bit,
// so every expression keeps its exact grouping and order.
#include "engine/split_estimator.h"

#include <cmath>

static int32_t split_left_count[256];
static int32_t split_total_count[256];
static double split_left_log[256];
static double split_right_log[256];
static double split_symbol_term[256];

static constexpr double log_step_c1 = 0.03160502036941208;
static constexpr double log_step_c2 = 0.19823983692603997;
static constexpr double starting_best = 1e32;
static constexpr double nats_to_bytes = -0.18033688011112042;  // -1 / (8 ln 2)

double log_step(double x) {
    const double y = x * (x + 1.0);
    return ((x + 0.5) * (y + log_step_c1)) / ((y + log_step_c2) * y);
}

int32_t find_best_split(const uint8_t* data, int32_t n, double* gain) {
    for (int v = 0; v < 256; v++) {
        split_left_count[v] = 0;
        split_total_count[v] = 0;
    }
    for (int32_t i = 0; i < n; i++) split_total_count[data[i]]++;
    for (int v = 0; v < 256; v++) {
        const int32_t t = split_total_count[v];
        split_left_log[v] = 0.0;
        if (t > 0) {
            const double lt = std::log(static_cast<double>(t));
            split_right_log[v] = lt;
            split_symbol_term[v] = static_cast<double>(t) * lt;
        } else {
            split_right_log[v] = 0.0;
            split_symbol_term[v] = 0.0;
        }
    }
    if (n < 2) {
        *gain = no_split_gain;
        return 0;
    }

    double b = std::log(static_cast<double>(n - 1));  // ~ ln R
    double e = static_cast<double>(n) * std::log(static_cast<double>(n));  // size term of the last cut
    double h = 0.0;  // ~ ln L
    double s = 0.0;
    double best = starting_best;
    int32_t best_cut = 0;

    for (int32_t cut = 1; cut < n; cut++) {
        const int c = data[cut - 1];
        const int32_t right_size = n - cut;
        const int32_t l = split_left_count[c] + 1;
        split_left_count[c] = l;
        const int32_t r = split_total_count[c] - l;
        split_left_log[c] = split_left_log[c] + log_step(static_cast<double>(l));
        if (r > 0) split_right_log[c] = split_right_log[c] - log_step(static_cast<double>(r));
        const double term = split_left_log[c] * static_cast<double>(l) +
                            static_cast<double>(r) * split_right_log[c];
        const double d = static_cast<double>(cut) * h + static_cast<double>(right_size) * b;
        s = ((split_symbol_term[c] - e) + s) - (term - d);
        split_symbol_term[c] = term;
        e = d;
        if (s < best) {  // strictly: the first of equal minima wins
            best = s;
            best_cut = cut;
        }
        h = h + log_step(static_cast<double>(cut));
        if (right_size > 1) b = b - log_step(static_cast<double>(right_size - 1));
    }
    *gain = best * nats_to_bytes;
    return best_cut;
}
