// The option pass reads every argument once, left to right, also those after the archive name
// (which are file specifications as well), up to a first "--". Only a leading '-' makes an
// option; unknown letters are ignored without a word, and a later option of a kind overrides an
// earlier one.
#include "archive/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/console.h"
#include "engine/settings.h"

double split_threshold = 256.0;
int32_t exact_block_count = 0;
int32_t recurse = 0;
int32_t verbose = 0;
int32_t assume_yes = 0;
int32_t never_store = 0;
char archive_name[path_buffer_size];

void reset_settings() {
    msg_stream = stdout;
    reset_engine_settings();
    split_threshold = 256.0;
    exact_block_count = 0;
    recurse = 0;
    verbose = 0;
    assume_yes = 0;
    never_store = 0;
    archive_name[0] = '\0';
}

// The 0x20 bit cleared folds an ASCII lower-case letter to upper case.
static char folded(char c) { return static_cast<char>(c & ~0x20); }

void apply_option(const char* arg) {
    const char* value = arg + 2;
    switch (arg[1]) {
    case 'b':
    case 'B':
        split_threshold = std::strtod(value, nullptr);
        exact_block_count = 0;
        break;
    case 'n':
    case 'N':
        if (folded(arg[2]) == 'S' && arg[3] == '\0') {
            never_store = 1;
        } else {
            // The low 32 bits of the converted value, kept as a signed number.
            const long long v = std::strtoll(value, nullptr, 10);
            exact_block_count = static_cast<int32_t>(static_cast<uint32_t>(v));
        }
        break;
    case 'q':
    case 'Q':
        msg_stream = nullptr;
        break;
    case 'r':
    case 'R':
        if (folded(arg[2]) == 'N') random_tables = 1;
        else recurse = 1;
        break;
    case 's':
    case 'S': {
        const long long v = std::strtoll(value, nullptr, 10);
        strategy = v <= 0 ? 0 : v > 3 ? 4 : static_cast<int32_t>(v);
        break;
    }
    case 'v':
    case 'V':
        verbose = 1;
        break;
    case 'y':
    case 'Y':
        if (arg[2] == '\0') assume_yes = 1;
        break;
    case 'z':
    case 'Z':
        if (folded(arg[2]) == 'L' && std::strcmp(arg + 3, "121") == 0) zl121_mode = 1;
        break;
    default:
        break;
    }
}

int options_end = 0;

int parse_options(int argc, char** argv) {
    int archive_index = 0;
    options_end = 0;
    for (int k = 1; k < argc; k++) {
        const bool is_option = argv[k][0] == '-' && options_end == 0;
        // Without it, a file named "-y" that a shell wildcard hands over would answer the question.
        if (is_option && std::strcmp(argv[k], "--") == 0) options_end = k;
        else if (is_option) apply_option(argv[k]);
        else if (archive_index == 0) archive_index = k;
    }
    return archive_index;
}

bool make_archive_name(const char* name, char* out) {
    out[0] = '\0';
    const size_t length = std::strlen(name);
    size_t component = 0;
    for (size_t k = 0; k < length; k++) {
        if (name[k] == '/' || name[k] == '\\') component = k + 1;
    }
    const bool has_dot = std::strchr(name + component, '.') != nullptr;
    if (length + (has_dot ? 0 : 4) > static_cast<size_t>(path_buffer_size - 1)) return false;
    std::memcpy(out, name, length + 1);
    if (has_dot) return true;
    // The case of the extension follows the last letter of the whole name.
    int lower = 0;
    for (size_t k = 0; k < length; k++) {
        if (name[k] >= 'a' && name[k] <= 'z') lower = 1;
        else if (name[k] >= 'A' && name[k] <= 'Z') lower = 0;
    }
    std::strcat(out, lower ? ".zip" : ".ZIP");
    return true;
}

void print_usage() {
    msg_printf("QARN [options] [.ZIP file] [@file or filespec...]              by Dov Eskelund\n");
    msg_printf("   QARN creates .ZIP files that are roughly 1-3%c smaller than \"tarmo -ex ...\"\n\n",
               '%');
    msg_printf("Available options:\n");
    msg_printf("   -r   Recurse sub-directories\n");
    msg_printf("   -v,q Verbose,Quiet mode\n");
    msg_printf("   -y   Assume Yes at the 'overwrite file?' prompt\n");
    msg_printf("   -s#  Select strategy. 0:Xtreme(default), 1:Intense, 2:Longest Match,\n");
    msg_printf("        3:Huffman Only, 4:Uncompressed\n");
    msg_printf("   -b#  Block split threshold (lower=more blocks, 0=1 block/file, default=256)\n");
    msg_printf("        Good values to try (other than default) are: /b128, /b512, /b0, /b1024\n");
    msg_printf("   -n#  Exact number of Huffman blocks (overrides /b#)\n");
    msg_printf("   -rn  Randomized initial tables (good for many trials with same options)\n");
    msg_printf("\nExample: \"qarn save *\" will compress the current directory into save.zip\n");
    msg_printf("Dov's official web site: %s            Compiled: %s\n", web_site_address, __DATE__);
}
