// Before an existing archive is replaced the user answers with one key, read without echo and
// without waiting for Enter: the terminal is raw for exactly one byte and restored before the
// byte is looked at. Off a terminal the settings calls fail harmlessly and the bytes come as
// they are, so an answer can come from a pipe. Input that ends before an answer cancels.
#include "archive/prompt.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive/console.h"
#include "archive/options.h"

// The settings before the raw read. The mark is up from before the first change to after the
// restore, so a signal handler that reads it never leaves a change in place.
static struct termios saved_settings;
static volatile sig_atomic_t terminal_changed = 0;

int read_key() {
    const bool terminal = tcgetattr(0, &saved_settings) == 0;
    if (terminal) {
        struct termios raw = saved_settings;
        raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        terminal_changed = 1;
        tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char byte = 0;
    const ssize_t got = ::read(0, &byte, 1);
    if (terminal) {
        tcsetattr(0, TCSANOW, &saved_settings);
        terminal_changed = 0;
    }
    if (got != 1) return -1;
    return byte == 10 ? 13 : byte;
}

void restore_terminal() {
    if (terminal_changed) tcsetattr(0, TCSANOW, &saved_settings);
}

[[noreturn]] static void cancel() {
    msg_printf("Operation cancelled.\n");
    std::exit(1);
}

void confirm_overwrite() {
    if (assume_yes || msg_stream == nullptr) return;
    // Whether the name exists, not whether it can be read: a file the user may only write is
    // replaced just the same.
    struct stat st;
    if (::stat(archive_name, &st) != 0) return;
    msg_printf("%s already exists. Overwrite? (y/n)\n", shown(archive_name).c_str());
    // The question must be visible before the program waits for the answer.
    std::fflush(msg_stream);
    for (;;) {
        int k = read_key();
        if (k < 0 || k == 'N' || k == 'n' || k == 27) cancel();
        // 0 and 224 lead the two-byte codes of special keys: only a following y counts.
        if (k == 0 || k == 224) {
            k = read_key();
            if (k < 0) cancel();
        }
        if ((k & ~0x20) == 'Y') return;
    }
}
