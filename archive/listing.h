// Directory listings as gathering reads them, and the wildcard that picks names from them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One directory's names, read whole.
struct Listing {
    bool exists = false;        // false when there is no such directory
    bool has_identity = false;  // device and inode, read from the open directory
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string names;             // back to back with their NULs, in listing order; no "." or ".."
    std::vector<int32_t> by_fold;  // offsets of the names, case-folded as the wildcard compares, ties in listing order
    int32_t tries = 0;             // patterns without wildcards tried on every name
};

// Reads directory dir (the current one when empty) whole into *listing and closes it, so that no
// failure that ends the run later leaves it open. Ends the run when it is there but cannot be
// listed; exists is false when there is no such directory.
void read_listing(const char* dir, Listing* listing);
// The listing of dir: one kept since forget_listings under that directory string, else read now.
// Of those kept, the one used least recently goes first when more than eight are kept or those
// beside the one in use hold over 64 MiB.
Listing& remembered_listing(const char* dir);
// Frees every kept listing, so that the next call of remembered_listing reads its directory anew.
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
