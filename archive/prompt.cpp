// Before an existing archive is replaced the user answers with one key, read without echo and
// without waiting for Enter: the terminal is raw for exactly one byte and restored before the
// byte is looked at. Off a terminal the settings calls fail harmlessly and the bytes come as
// they are, so an answer can come from a pipe. Input that ends before an answer cancels.
#include "archive/prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "archive/console.h"
#include "archive/options.h"

int read_key() {
    struct termios saved;
    const bool terminal = tcgetattr(0, &saved) == 0;
    if (terminal) {
        struct termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char byte = 0;
    const ssize_t got = ::read(0, &byte, 1);
    if (terminal) tcsetattr(0, TCSANOW, &saved);
    if (got != 1) return -1;
    return byte == 10 ? 13 : byte;
}

[[noreturn]] static void cancel() {
    msg_printf("Operation cancelled.\n");
    std::exit(1);
}

void confirm_overwrite() {
    if (assume_yes || msg_stream == nullptr) return;
    // A FIFO of that name was refused before gathering, but one may have taken its place since:
    // without O_NONBLOCK the open would wait for a writer.
    const int fd = ::open(archive_name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    ::close(fd);
    msg_printf("%s already exists. Overwrite? (y/n)\n", archive_name);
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
