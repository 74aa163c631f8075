// The dynamic block header (RFC 1951 3.2.7) that follows BFINAL and BTYPE.
//
// The literal/length and distance lengths that the header carries form one sequence S, run-length
// coded with the code-length symbols 16 (repeat the previous length 3..6 times), 17 (3..10 zeros)
// and 18 (11..138 zeros), so a run may go on from the literal/length lengths into the distance
// lengths. S is cut into tokens twice with identical decisions: once to count the code-length
// symbols, from which the code-length code is built, and once to write them. No token list is
// kept.
//
// A run of equal nonzero lengths after a different one is sent as the plain length followed by
// 16s of 6, except that a 5 is taken whenever what is left is 2 more than a multiple of 6, so
// that no 2 (which a 16 cannot cover) is left over; a last single entry goes out plain.
//
// S is formed in the caller's array: the distance lengths are moved down behind the nlit
// literal/length lengths and moved back before returning, which leaves the array as it was
// (entries nlit..287 are 0 by the choice of nlit and by the record layout).
#include "engine/block_header.h"

#include <algorithm>

#include "engine/huffman.h"
#include "engine/output_stream.h"

namespace {

// RFC 1951 3.2.7: the order in which the code-length code's lengths are sent.
constexpr int32_t code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                           11, 4, 12, 3, 13, 2, 14, 1, 15};

// A 16 covers at most 6, but 5 whenever the count left is 2 more than a multiple of 6, so that
// no 2 is ever left over.
int32_t repeat_piece(int32_t x) { return x % 6 == 2 ? 5 : std::min(x, 6); }

// One cut of S: a token (symbol, and the repeat count of 16, 17 and 18), for a new run of four
// or more equal nonzero lengths followed by a 16 of then_repeat, and the entries covered.
struct Cut {
    int32_t symbol;
    int32_t repeat;
    int32_t then_repeat;
    int32_t covered;
};

Cut cut_at(const int32_t* s, int32_t n, int32_t i) {
    const int32_t v = s[i];
    int32_t r = 1;
    while (i + r < n && s[i + r] == v) r++;
    const bool after_same = i > 0 && s[i - 1] == v;
    if (v == 0 && r > 138) return {18, 138, 0, 138};
    if (v == 0 && r >= 11) return {18, r, 0, r};
    if (v == 0 && r >= 3 && r <= 6 && after_same) return {16, r, 0, r};
    if (v == 0 && r >= 3) return {17, r, 0, r};
    if (after_same) {
        if (r <= 2) return {v, 0, 0, 1};
        const int32_t k = repeat_piece(r);
        return {16, k, 0, k};
    }
    if (r <= 3) return {v, 0, 0, 1};
    const int32_t k = repeat_piece(r - 1);
    return {v, 0, k, 1 + k};
}

// Walks S token by token; emit(symbol, repeat) sees every token in stream order.
template <typename Emit>
void tokenize(const int32_t* s, int32_t n, Emit emit) {
    int32_t i = 0;
    while (i < n) {
        const Cut c = cut_at(s, n, i);
        emit(c.symbol, c.repeat);
        if (c.then_repeat != 0) emit(16, c.then_repeat);
        i += c.covered;
    }
}

}  // namespace

void write_block_header(int32_t* lengths) {
    int32_t nlit = 257;
    for (int32_t s = 285; s >= 257; s--) {
        if (lengths[s] != 0) {
            nlit = s + 1;
            break;
        }
    }
    // Distance code 0 alone never raises ndist above 1.
    int32_t ndist = 1;
    for (int32_t c = 29; c >= 1; c--) {
        if (lengths[288 + c] != 0) {
            ndist = c + 1;
            break;
        }
    }
    put_bits(static_cast<uint32_t>(nlit - 257), 5);
    put_bits(static_cast<uint32_t>(ndist - 1), 5);

    for (int32_t i = 0; i < ndist; i++) lengths[nlit + i] = lengths[288 + i];
    const int32_t n = nlit + ndist;

    int32_t cl_counts[19] = {};
    tokenize(lengths, n, [&](int32_t symbol, int32_t) { cl_counts[symbol] += 1; });

    int32_t cl_lengths[19];
    build_limited_lengths(cl_counts, 19, cl_lengths, 8);
    int32_t* cl_codes = cl_counts;  // the counts are spent once the lengths are built
    assign_canonical_codes(cl_lengths, 19, cl_codes);

    int32_t ncl = 19;
    while (ncl > 4 && cl_lengths[code_length_order[ncl - 1]] == 0) ncl--;
    put_bits(static_cast<uint32_t>(ncl - 4), 4);
    for (int32_t place = 0; place < ncl; place++)
        put_bits(static_cast<uint32_t>(cl_lengths[code_length_order[place]]), 3);

    tokenize(lengths, n, [&](int32_t symbol, int32_t repeat) {
        put_bits(static_cast<uint32_t>(cl_codes[symbol]), cl_lengths[symbol]);
        if (symbol == 16) put_bits(static_cast<uint32_t>(repeat - 3), 2);
        else if (symbol == 17) put_bits(static_cast<uint32_t>(repeat - 3), 3);
        else if (symbol == 18) put_bits(static_cast<uint32_t>(repeat - 11), 7);
    });

    // Downward, since the two ranges overlap when nlit + ndist - 1 >= 288.
    for (int32_t k = n - 1; k >= nlit; k--) {
        lengths[288 + (k - nlit)] = lengths[k];
        lengths[k] = 0;
    }
}
