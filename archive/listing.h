// Directory listings as gathering reads them, and the wildcard that picks names from them.
#pragma once
#include <cstdint>
#include <cstddef>
#include <vector>

// Bytes in one private anonymous mapping that grows by mremap, which moves its pages instead of
// copying them: a listing being read never holds its names twice, as a heap buffer grown (or
// trimmed) by copying would, for a moment. A small mapping let go is kept for the next to take.
class NameBytes {
public:
    NameBytes() = default;
    NameBytes(NameBytes&& other) noexcept;
    NameBytes& operator=(NameBytes&& other) noexcept;
    NameBytes(const NameBytes&) = delete;
    NameBytes& operator=(const NameBytes&) = delete;
    ~NameBytes();
    // The bytes ("" while there are none) and their count.
    const char* data() const { return data_ != nullptr ? data_ : ""; }
    size_t size() const { return size_; }
    // The bytes mapped, whole pages.
    size_t capacity() const { return capacity_; }
    // Appends n bytes at s; ends the run when there is no memory for them.
    void append(const char* s, size_t n);
    // Gives back the pages past the last byte, when they are a megabyte or more.
    void trim();
    // Forgets the bytes and keeps the pages, to be filled again.
    void clear() { size_ = 0; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One directory's names, read whole.
struct Listing {
    bool exists = false;        // false when there is no such directory
    bool has_identity = false;  // device and inode, read from the open directory
    uint64_t device = 0;
    uint64_t inode = 0;
    NameBytes names;               // back to back with their NULs, in listing order; no "." or ".."
    std::vector<int32_t> by_fold;  // offsets of the names, case-folded as the wildcard compares, ties in listing order
    int32_t tries = 0;             // patterns without wildcards tried on every name
};

// Reads directory dir (the current one when empty) whole into *listing, in the pages its names
// had, and closes it, so that no failure that ends the run later leaves it open. Ends the run
// when it is there but cannot be listed; exists is false when there is no such directory.
void read_listing(const char* dir, Listing* listing);
// The listing of dir: one kept since forget_listings under that directory string, else read now.
// At most eight are kept, and those beside the one in use hold at most 64 MiB: the ones used
// least recently go first, before a new listing is read, so that it is never read beside more.
Listing& remembered_listing(const char* dir);
// Frees every kept listing and the spare mapping, so that the next call of remembered_listing
// reads its directory anew.
void forget_listings();
// The offsets in listing.names of the names that match pattern, in listing order, into *found.
// After a few patterns without '*' or '?', such a pattern is looked up in the folded order, in
// time about its length and the logarithm of the listing's size, instead of being tried on every
// name.
void matching_names(Listing& listing, const char* pattern, std::vector<int32_t>* found);

// 1 when name matches pattern ('*', '?', letters without case, '/' equal to '\'), else 0.
int match_wildcard(const char* name, const char* pattern);
// Comparison steps that match_wildcard has taken (tests bound its work with it).
extern int64_t match_wildcard_steps;
