// Huffman code lengths under a length limit, and canonical codes.
//
// The lengths come from a plain Huffman tree built with one binary min-heap. Every tie between
// equal weights is decided by the heap's own rules, so the lengths are a pure function of the
// counts: a node that rises stops below a node of equal weight, a node that sinks stays above a
// child of equal weight, and of two equal children the left one is taken. Absent symbols are put
// into the heap too, with the largest weight; they are never joined, but the heap positions they
// occupy shape the ties among the others.
//
// The limit is met by scaling rather than by repairing the tree: when the longest code reaches
// the limit, the whole tree is built again from the counts divided by 2, 4, 8, ... (rounded up),
// until it fits. At the end, runs of neighbouring symbols of equal scaled weight get their lengths
// in non-decreasing order, which costs nothing and makes the lengths and the header more regular.
//
// Weights are held in 64 bits. For every count the encoder produces (sums far below 2^31) this
// gives exactly the lengths of 32-bit weights; it only keeps huge counts from overflowing.
//
// Codes are the canonical codes of RFC 1951 3.2.2, stored bit-reversed: the bit writer fills
// bytes from the least significant bit, and Huffman codes must go out most significant bit first.
#include "engine/huffman.h"

#include <algorithm>

#include "engine/settings.h"

namespace {

constexpr int32_t sentinel_node = 575;
constexpr int64_t absent_weight = INT64_MAX;  // above every real weight: never rises, never joined
constexpr int64_t sentinel_weight = INT64_MIN;

// The builder's working storage; every call starts it afresh.
int64_t node_weight[576];  // weight while building; depth of inner nodes once the tree is done
int32_t node_parent[576];
int32_t heap_nodes[290];  // positions 1..heap_size; position 0 holds the sentinel
int32_t heap_size;

void heap_insert(int32_t x) {
    heap_size += 1;
    int32_t p = heap_size;
    // The sentinel at position 0 outweighs nothing, so the loop stops at position 1 at the latest.
    while (node_weight[x] < node_weight[heap_nodes[p / 2]]) {
        heap_nodes[p] = heap_nodes[p / 2];
        p /= 2;
    }
    heap_nodes[p] = x;
}

int64_t scaled_weight(int32_t count, int32_t it) {
    return (static_cast<int64_t>(count) + (int64_t{1} << it) - 1) >> it;
}

}  // namespace

int32_t heap_pop_min() {
    const int32_t result = heap_nodes[1];
    const int32_t last = heap_nodes[heap_size];
    const int32_t m = heap_size - 1;
    heap_size = m;
    int32_t h = 1;
    for (;;) {
        int32_t c = 2 * h;
        if (c > m) break;
        if (c + 1 <= m && node_weight[heap_nodes[c + 1]] < node_weight[heap_nodes[c]]) c += 1;
        if (node_weight[heap_nodes[c]] >= node_weight[last]) break;
        heap_nodes[h] = heap_nodes[c];
        h = c;
    }
    heap_nodes[h] = last;
    return result;
}

void build_limited_lengths(const int32_t* counts, int32_t n, int32_t* lengths, int32_t limit) {
    int32_t it = 0;
    for (;;) {
        node_weight[sentinel_node] = sentinel_weight;
        heap_nodes[0] = sentinel_node;
        heap_size = 0;
        int32_t used = 0;
        for (int32_t k = 0; k < n; k++) {
            if (counts[k] <= 0) {
                node_weight[k] = absent_weight;
            } else {
                node_weight[k] = scaled_weight(counts[k], it);
                used += 1;
            }
            heap_insert(k);
        }

        if (used <= 1) {
            for (int32_t k = 0; k < n; k++) lengths[k] = 0;
            if (used == 1) {
                for (int32_t k = 0; k < n; k++)
                    if (counts[k] > 0) lengths[k] = 1;
            } else if (zl121_mode) {
                lengths[0] = 1;
            }
            return;
        }

        const int32_t root = n + used - 2;
        for (int32_t m = n; m <= root; m++) {
            const int32_t a = heap_pop_min();
            const int32_t b = heap_pop_min();
            node_parent[a] = m;
            node_parent[b] = m;
            node_weight[m] = node_weight[a] + node_weight[b];
            heap_insert(m);
        }

        // Parents are made after their children, so a downward sweep meets each parent first.
        node_weight[root] = 0;
        for (int32_t m = root - 1; m >= n; m--) node_weight[m] = node_weight[node_parent[m]] + 1;
        int32_t maxlen = 0;
        for (int32_t k = 0; k < n; k++) {
            lengths[k] =
                counts[k] > 0 ? static_cast<int32_t>(node_weight[node_parent[k]]) + 1 : 0;
            maxlen = std::max(maxlen, lengths[k]);
        }
        if (maxlen < limit) break;
        it += 1;
    }

    // Within a run of equal scaled weights any order of the lengths costs the same; the
    // ascending order gives the lower-numbered symbols the shorter codes.
    int32_t k = 0;
    while (k < n) {
        if (counts[k] <= 0) {
            k++;
            continue;
        }
        const int64_t w = scaled_weight(counts[k], it);
        int32_t r = k + 1;
        while (r < n && counts[r] > 0 && scaled_weight(counts[r], it) == w) r++;
        if (r - k >= 2) std::sort(lengths + k, lengths + r);
        k = r;
    }
}

void assign_canonical_codes(const int32_t* lengths, int32_t n, int32_t* codes) {
    int32_t count[32] = {};
    for (int32_t k = 0; k < n; k++)
        if (lengths[k] != 0) count[lengths[k]] += 1;
    uint32_t next[32] = {};
    for (int32_t len = 2; len < 32; len++)
        next[len] = (next[len - 1] + static_cast<uint32_t>(count[len - 1])) * 2;
    for (int32_t k = 0; k < n; k++) {
        const int32_t len = lengths[k];
        if (len == 0) continue;
        const uint32_t code = next[len]++;
        uint32_t reversed = 0;
        for (int32_t i = 0; i < len; i++) reversed |= ((code >> (len - 1 - i)) & 1u) << i;
        codes[k] = static_cast<int32_t>(reversed);
    }
}
