// The program entry: options, archive name, gathering, the overwrite prompt, then the archive
// itself (one member per file entry, directories expanded as the loop reaches them), the
// central directory and the totals. Every failure prints one message and ends with status 1;
// the archive is written under a temporary name, so a failure leaves an old archive as it was.
#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/block_split.h"
#include "archive/console.h"
#include "archive/deflate_member.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "archive/prompt.h"
#include "archive/zip_records.h"
#include "engine/crc32.h"
#include "engine/output_stream.h"
#include "engine/settings.h"

static char entry_path[path_buffer_size];

// A standard descriptor that is closed would be the next one open() hands out, and the archive
// would then take descriptor 1 and receive the console text. Each closed one gets /dev/null.
static void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one, since those below it are open.
        if (::open("/dev/null", O_RDWR) != fd) std::exit(1);
    }
}

// Microseconds on the monotonic clock: the tics of the verbose run time.
static long long clock_tics() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

// One member: its progress text, its file opened, then stored or deflated.
static void write_member(int32_t i) {
    msg_printf("  Adding: %-12s DEflating ", shown(entry_path).c_str());
    entry_file_path(entry_path, i);
    bool not_regular = false;
    FILE* file = open_regular_file(entry_path, &not_regular);
    if (file == nullptr) {
        const int error = errno;  // before shown(), which may change it
        const std::string path = shown(entry_path);
        if (not_regular) fail_run("Error: %s is not a regular file\n", path.c_str());
        if (error == ENOENT) fail_run("Error: %s not found\n", path.c_str());
        fail_run("Error: %s could not be read: %s\n", path.c_str(), std::strerror(error));
    }
    current_entry = i;
    if (strategy == 4) {
        file_table[i].header_offset = out_pos;
        status_text()[0] = '\0';
        store_entry(i, file);
    } else {
        split_into_blocks(file, file_table[i].uncompressed_size);
        deflate_member(i, file);
    }
    std::fclose(file);
    msg_printf("\n");
}

static void print_totals(long long started) {
    // In 64 bits: the inputs may add up to more than a 32-bit sum holds.
    long long sum = 0;
    for (int32_t i = 0; i < entry_count; i++) sum += file_table[i].uncompressed_size;
    const long long pct = sum == 0 ? 0 : 100 - (static_cast<long long>(out_pos) * 100) / sum;
    msg_printf("      Total (including headers): %9d/%9lld bytes (%2lld%c)", out_pos, sum, pct, '%');
    if (verbose) msg_printf("\nTook %lld tics\n", clock_tics() - started);
    msg_printf("\n");
}

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    const long long started = clock_tics();
    msg_stream = stdout;
    if (argc <= 1) {
        print_usage();
        std::exit(1);
    }
    std::setbuf(stdin, nullptr);

    const int archive_index = parse_options(argc, argv);
    if (archive_index == 0) fail_run("Need a .ZIP filename!\n");
    if (!make_archive_name(argv[archive_index], archive_name)) {
        fail_run("Error: archive name too long (over %d bytes): %s\n", path_buffer_size - 1,
                 shown(argv[archive_index]).c_str());
    }
    output_failure_handler = report_output_failure;

    init_file_table();
    check_archive_name();
    std::vector<char*> specifications;  // the arguments after the archive's, but the "--"
    int lists_end = 0;  // those before it may be "@list"s; after the "--", "@name" is a name
    for (int k = archive_index + 1; k < argc; k++) {
        if (k == options_end) continue;
        specifications.push_back(argv[k]);
        if (options_end == 0 || k < options_end) lists_end = static_cast<int>(specifications.size());
    }
    gather_specifications(static_cast<int>(specifications.size()), specifications.data(), lists_end);
    build_crc_table();
    catch_ending_signals();
    confirm_overwrite();

    create_archive_file();
    msg_printf("Creating ZIP: %s\n", shown(archive_name).c_str());

    for (int32_t i = 0; i < entry_count; i++) {
        entry_archive_path(entry_path, i);
        if (file_table[i].attributes & 0x10) expand_directory(i);
        else write_member(i);
    }
    write_central_directory();
    // All of the console text is out before the rename, so that a console pipe closed early
    // ends the run while the old archive is still there, never after it has been replaced.
    print_totals(started);
    if (msg_stream != nullptr) std::fflush(msg_stream);
    finish_archive_file();
    return 0;
}
