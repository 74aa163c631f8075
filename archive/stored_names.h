// The name a file is stored under, and what keeps the stored names of one archive apart: one
// member per name, and no name that is a file in one member and a directory in another.
#pragma once
#include <sys/stat.h>

#include <cstdint>

// Turns a path into the name it is stored under, in place, so that no extractor writes outside
// the directory it extracts into; returns the new length. '\' separates as '/' does, and '/' is
// written; empty and "." components go, ".." takes the one before it away, and a drive ("C:",
// also joined to a name as in "C:evil") goes where the name begins.
int32_t resolve_stored_name(char* path);

// Ends the run when the file at path (status st), listed as name, cannot be stored: nothing is
// left of its stored name, the name is too long or another file's, or it would be a file where
// another stored name needs a directory, or a directory where another file is stored. False when
// the same file has the name already (met again by another path), which is then passed over;
// otherwise the name is entry's (the next to be added) from now on.
bool claim_stored_name(const char* path, const char* name, const struct stat& st, int32_t entry);

// Forgets every stored name, so that gathering can start again.
void reset_stored_names();
