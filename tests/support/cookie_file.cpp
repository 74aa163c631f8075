/*
 * Gives a CookieFile a stdio face through glibc's fopencookie: reads copy from bytes up to
 * available and move pos, and seeks only move pos. A read at the limit ends the stream, or fails
 * with EIO when fails is set.
 */
#include "tests/support/cookie_file.h"

#include <cerrno>
#include <cstring>

static ssize_t cookie_read(void* c, char* buf, size_t n) {
    auto* f = static_cast<CookieFile*>(c);
    f->reads++;
    // left is 0 when pos sits at or past available, so nothing is copied and the read ends or
    // fails.
    size_t left = f->pos < f->available ? f->available - f->pos : 0;
    if (left == 0 && f->fails) {
        errno = EIO;
        return -1;
    }
    if (n > left) n = left;
    std::memcpy(buf, f->bytes.data() + f->pos, n);
    f->pos += n;
    return static_cast<ssize_t>(n);
}

static int cookie_seek(void* c, off64_t* offset, int whence) {
    auto* f = static_cast<CookieFile*>(c);
    // SEEK_END counts from available, not from the size of bytes.
    if (whence == SEEK_SET) f->pos = static_cast<size_t>(*offset);
    else if (whence == SEEK_CUR) f->pos += static_cast<size_t>(*offset);
    else f->pos = f->available + static_cast<size_t>(*offset);
    *offset = static_cast<off64_t>(f->pos);
    return 0;
}

FILE* open_cookie(CookieFile* f) {
    cookie_io_functions_t io{};
    io.read = cookie_read;
    io.seek = cookie_seek;
    f->pos = 0;
    return fopencookie(f, "rb", io);
}
