// An input file over a string, for the readers of member files: it counts its reads, and it can
// end early, as a file that shrank after it was gathered, or fail there with EIO.
#pragma once
#include <cstdio>
#include <string>

struct CookieFile {
    std::string bytes;
    size_t available = 0;  // bytes that can be read; a read at this point ends or fails
    bool fails = false;    // a read at `available` fails with EIO instead of ending
    size_t pos = 0;
    int reads = 0;
};

// A read-only stream over f (which must outlive it), positioned at its start.
FILE* open_cookie(CookieFile* f);
