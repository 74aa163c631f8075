// The command line: the settings of the archive builder, the option pass, the archive-name
// extension rule and the usage text.
#pragma once
#include <cstdint>

constexpr int path_buffer_size = 4096;

// The author's web site, shown on the last line of the usage text.
constexpr const char* web_site_address = "http://www.qarn-archiver.example";

extern double split_threshold;     // -b#, 256.0 by default
extern int32_t exact_block_count;  // -n#, 0 by default
extern int32_t recurse;            // -r
extern int32_t verbose;            // -v
extern int32_t assume_yes;         // -y
extern int32_t never_store;        // -ns
extern char archive_name[path_buffer_size];

// Every setting, msg_stream and the engine's settings included, back to its default.
void reset_settings();

// The option pass over argv[1..argc-1]; returns the index of the archive argument, 0 if none.
// A first "--" ends the options: every argument after it is a name, even one that begins with '-'.
int parse_options(int argc, char** argv);
// The index of the "--" that ended the options in the last option pass, 0 if none. It is neither
// an option nor a name.
extern int options_end;

// Applies one option argument (its first character is '-') to the settings.
void apply_option(const char* argument);

// Copies name into out (path_buffer_size bytes) with ".zip"/".ZIP" appended when its last
// component has no '.'; returns false (out left empty) when the result would not fit.
bool make_archive_name(const char* name, char* out);

// Prints the 14 lines of the usage text.
void print_usage();
