// The block-split estimator: the cut and gain of small hand-checked ranges, the tie rule, and
// agreement with a direct long-double evaluation of the same cost model on larger inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/split_estimator.h"

namespace {

// Runs the estimator on an exactly sized heap copy, so that ASan sees any read past n.
int32_t split_of(const std::vector<uint8_t>& bytes, double* gain) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return find_best_split(copy.get(), static_cast<int32_t>(bytes.size()), gain);
}

std::vector<uint8_t> repeated(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// The cost model without the rational approximation: a value present l > 0 times left of the cut
// is charged l ln(l + 1), the right part r ln r, the sizes L ln L + R ln R - n ln n. Returns the
// most negative score's cut and its saving in bytes.
int32_t reference_split(const std::vector<uint8_t>& d, long double* gain_bytes) {
    const int32_t n = static_cast<int32_t>(d.size());
    std::vector<long double> xlogx(n + 2, 0.0L);
    for (int32_t k = 1; k <= n + 1; k++) xlogx[k] = k * std::log(static_cast<long double>(k));
    int32_t total[256] = {};
    for (uint8_t b : d) total[b]++;
    int32_t left[256] = {};
    long double best = 1e300L;
    int32_t best_cut = 0;
    for (int32_t cut = 1; cut < n; cut++) {
        left[d[cut - 1]]++;
        long double s = xlogx[cut] + xlogx[n - cut] - xlogx[n];
        for (int v = 0; v < 256; v++) {
            const int32_t l = left[v], r = total[v] - left[v];
            s += xlogx[total[v]] - xlogx[r];
            if (l > 0) s -= l * std::log(static_cast<long double>(l + 1));
        }
        if (s < best) {
            best = s;
            best_cut = cut;
        }
    }
    *gain_bytes = -best / (8.0L * std::log(2.0L));
    return best_cut;
}

TEST(LogStep, ApproximatesTheLogOfTheRatioOfNeighbours) {
    for (double x : {1.0, 2.0, 3.0, 10.0, 1000.0, 1e6}) {
        const double exact = std::log1p(1.0 / x);
        const double tolerance = x < 10 ? 3e-7 : 3e-8;
        EXPECT_NEAR(log_step(x), exact, tolerance) << "x = " << x;
    }
    EXPECT_NEAR(log_step(1.0), std::log(2.0), 1e-8);
}

TEST(FindBestSplit, RangesShorterThanTwoBytesAreNeverCut) {
    double gain = 0;
    EXPECT_EQ(split_of({}, &gain), 0);
    EXPECT_EQ(gain, -1.8033688011112044e31);
    gain = 0;
    EXPECT_EQ(split_of({42}, &gain), 0);
    EXPECT_EQ(gain, -1.8033688011112044e31);
    EXPECT_EQ(no_split_gain, 1e32 * -0.18033688011112042);
}

struct SplitCase {
    const char* what;
    std::vector<uint8_t> data;
    int32_t cut;
    double gain;
    double tolerance;
};

TEST(FindBestSplit, HandCheckedRanges) {
    std::vector<uint8_t> four_four = {5, 5, 5, 5, 9, 9, 9, 9};
    std::vector<uint8_t> alternating = {1, 2, 1, 2, 1, 2, 1, 2, 7, 8, 7, 8, 7, 8, 7, 8};
    const SplitCase cases[] = {
        {"two equal bytes", {3, 3}, 1, 0.125, 1e-8},
        {"two different bytes", {3, 4}, 1, 0.375, 1e-7},
        {"four and four", four_four, 4, 1.161, 1e-3},
        {"alternating pairs", alternating, 8, 2.322, 1e-3},
        {"10 equal bytes", repeated(10, 0x41), 9, 0.1710, 1e-4},
        {"1000 equal bytes", repeated(1000, 0), 999, 0.1802, 1e-4},
    };
    for (const auto& c : cases) {
        double gain = 0;
        EXPECT_EQ(split_of(c.data, &gain), c.cut) << c.what;
        EXPECT_NEAR(gain, c.gain, c.tolerance) << c.what;
    }
}

TEST(FindBestSplit, FirstOfEqualScoresWins) {
    // In a long run of one value the per-cut differences fall below the rounding of the running
    // sum; here cuts 199,998 and 199,999 score exactly the same and the earlier one must win.
    double gain = 0;
    EXPECT_EQ(split_of(repeated(200000, 0x20), &gain), 199998);
    EXPECT_NEAR(gain, 0.18033643, 1e-7);
}

TEST(FindBestSplit, ReproducesTheRoundingOfTheRunningSum) {
    // The cut inside a long flat run is decided by rounding alone, so these fix every operation
    // and its grouping: a regrouped sum or a fused multiply-add moves the cut or the last bits.
    double gain = 0;
    EXPECT_EQ(split_of(repeated(1000000, 0x20), &gain), 996762);
    EXPECT_EQ(gain, 0x1.71546a3d94d0fp-3);

    std::vector<uint8_t> mixed;
    uint32_t x = 12345;
    for (int i = 0; i < 100000; i++) {
        x = x * 1103515245u + 12345u;
        const uint32_t r = x >> 16;
        mixed.push_back(static_cast<uint8_t>(i < 40000 ? (r % 7) * 3 : r % 200));
    }
    EXPECT_EQ(split_of(mixed, &gain), 40000);
    EXPECT_EQ(gain, 0x1.4cef57bdbd636p+13);
}

TEST(FindBestSplit, AgreesWithTheDirectCostModel) {
    // Two halves from different distributions, so the best cut stands clear of the others.
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::vector<uint8_t> d;
        uint32_t x = seed * 2654435761u;
        const int32_t first = 500 + 300 * static_cast<int32_t>(seed);
        const int32_t second = 2500 - 200 * static_cast<int32_t>(seed);
        for (int32_t i = 0; i < first + second; i++) {
            x = x * 1103515245u + 12345u;
            const uint32_t r = x >> 16;
            d.push_back(i < first ? static_cast<uint8_t>('a' + r % 6) : static_cast<uint8_t>(r & 0xFF));
        }
        long double ref_gain = 0;
        const int32_t ref_cut = reference_split(d, &ref_gain);
        double gain = 0;
        const int32_t cut = split_of(d, &gain);
        EXPECT_EQ(cut, ref_cut) << "seed " << seed;
        EXPECT_NEAR(gain, static_cast<double>(ref_gain), 1e-3 + 1e-7 * static_cast<double>(ref_gain))
            << "seed " << seed;
        EXPECT_GT(gain, 100.0) << "seed " << seed;
    }
}

TEST(FindBestSplit, CutIsInsideAndGainPositiveForEveryShortRange) {
    uint32_t x = 7;
    for (int32_t n = 2; n <= 64; n++) {
        for (int alphabet : {1, 2, 3, 256}) {
            std::vector<uint8_t> d(n);
            for (auto& b : d) {
                x = x * 1103515245u + 12345u;
                b = static_cast<uint8_t>((x >> 16) % alphabet);
            }
            double gain = -1;
            const int32_t cut = split_of(d, &gain);
            EXPECT_GE(cut, 1);
            EXPECT_LE(cut, n - 1);
            EXPECT_GE(gain, 0.125 - 1e-7) << "n " << n << " alphabet " << alphabet;
        }
    }
}

TEST(FindBestSplit, NothingCarriesOverBetweenCalls) {
    std::vector<uint8_t> a(3000), b(1700, 0xEE);
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>((i * i) >> 3);
    double first = 0, again = 0, other = 0;
    const int32_t cut_first = split_of(a, &first);
    split_of(b, &other);
    split_of({}, &other);
    const int32_t cut_again = split_of(a, &again);
    EXPECT_EQ(cut_first, cut_again);
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);  // bit for bit
}

}  // namespace
