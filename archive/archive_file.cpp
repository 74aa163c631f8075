// The temporary file lies in the same directory as the file it replaces, so that the rename is
// one atomic step on one file system; its name (".<name>.qarn-XXXXXX") says whose it is. Until
// the rename, every way the run can end removes it: the failure paths through
// remove_archive_file, the signals that end a run through a handler that only unlinks the
// prepared path and exits. Only SIGKILL can leave it behind, never a partial archive.
#include "archive/archive_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "archive/console.h"
#include "archive/file_table.h"
#include "archive/options.h"
#include "engine/output_stream.h"

constexpr int max_link_hops = 40;  // as many as the kernel follows in one path
constexpr size_t temp_suffix_size = 12;  // ".qarn-XXXXXX"
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

static char target_path[path_buffer_size];  // the file that the archive replaces
// Room for the longest directory part with '.', the suffix and the NUL (such a path is too long
// and fails to be created, with the reason).
static char temp_path[path_buffer_size + 1 + temp_suffix_size];
static volatile sig_atomic_t temp_exists = 0;  // read by the signal handler
static mode_t archive_mode = 0;
static bool replaces_file = false;  // an existing file, whose owner and group are these
static uid_t replaced_owner = 0;
static gid_t replaced_group = 0;

[[noreturn]] static void fail_to_create() {
    fail_run("Error: %s could not be created: %s\n", archive_name, std::strerror(errno));
}

// target_path := target_path's link target, read relative to the link's own directory.
static void follow_link() {
    char link[path_buffer_size];
    const ssize_t n = ::readlink(target_path, link, sizeof link);
    if (n < 0) fail_to_create();
    const char* slash = link[0] == '/' ? nullptr : std::strrchr(target_path, '/');
    const size_t keep = slash == nullptr ? 0 : static_cast<size_t>(slash - target_path) + 1;
    if (keep + static_cast<size_t>(n) >= sizeof target_path) {
        errno = ENAMETOOLONG;
        fail_to_create();
    }
    std::memcpy(target_path + keep, link, static_cast<size_t>(n));
    target_path[keep + static_cast<size_t>(n)] = '\0';
}

// The length of target_path's directory part with its '/' (0 for the current directory).
static size_t directory_length() {
    const char* slash = std::strrchr(target_path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - target_path) + 1;
}

// A rename asks only for write permission on the directory, but the user may not be allowed to
// write the file itself: such a file is refused as an open for writing would refuse it, before
// any work. In a sticky directory (like /tmp) the rename also needs the file or the directory
// to be the user's.
static void check_replace_allowed(const struct stat& file) {
    if (::faccessat(AT_FDCWD, target_path, W_OK, AT_EACCESS) != 0) fail_to_create();
    const uid_t user = ::geteuid();
    if (user == 0 || file.st_uid == user) return;
    char directory[path_buffer_size] = ".";
    const size_t length = directory_length();
    if (length > 0) {
        std::memcpy(directory, target_path, length);
        directory[length] = '\0';
    }
    struct stat st;
    if (::stat(directory, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && st.st_uid != user) {
        errno = EPERM;
        fail_to_create();
    }
}

void check_archive_name() {
    std::strcpy(target_path, archive_name);
    struct stat st;
    for (int hops = 0; ::lstat(target_path, &st) == 0 && S_ISLNK(st.st_mode); hops++) {
        if (hops == max_link_hops) {
            errno = ELOOP;
            fail_to_create();
        }
        follow_link();
    }
    if (::stat(target_path, &st) != 0) {
        // A new file: the mode an ordinary creation would give.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        archive_mode = 0666 & ~mask;
        replaces_file = false;
        return;
    }
    if (!S_ISREG(st.st_mode)) fail_run("Error: %s is not a regular file\n", archive_name);
    check_replace_allowed(st);
    archive_mode = st.st_mode & 0777;
    replaces_file = true;
    replaced_owner = st.st_uid;
    replaced_group = st.st_gid;
    exclude_file_identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

extern "C" void remove_temp_and_end(int signal_number) {
    if (temp_exists) ::unlink(temp_path);
    ::_exit(128 + signal_number);
}

static void catch_ending_signals() {
    ::signal(SIGXFSZ, SIG_IGN);
    for (const int s : ending_signals) {
        struct sigaction old;
        // A signal ignored from the start stays ignored (nohup, background jobs).
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction on_signal {};
        on_signal.sa_handler = remove_temp_and_end;
        sigfillset(&on_signal.sa_mask);
        ::sigaction(s, &on_signal, nullptr);
    }
}

// The ending signals are held while the file comes into being or goes, so the handler never
// misses a file that exists nor removes one that is already the archive.
static void hold_signals(sigset_t* saved) {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : ending_signals) sigaddset(&ending, s);
    ::sigprocmask(SIG_BLOCK, &ending, saved);
}

static void release_signals(const sigset_t* saved) { ::sigprocmask(SIG_SETMASK, saved, nullptr); }

// temp_path := the directory part of target_path, '.', its last component (cut so that the
// name fits a directory entry and the whole a path) and ".qarn-XXXXXX".
static void make_temp_pattern() {
    const size_t dir_length = directory_length();
    const size_t added = 1 + temp_suffix_size;  // '.' and the suffix
    const size_t path_left = static_cast<size_t>(path_buffer_size - 1) - dir_length;
    const size_t room = std::min<size_t>(NAME_MAX, std::max(path_left, added)) - added;
    const size_t name_length = std::min(std::strlen(target_path + dir_length), room);
    char* p = temp_path;
    std::memcpy(p, target_path, dir_length);
    p += dir_length;
    *p++ = '.';
    std::memcpy(p, target_path + dir_length, name_length);
    std::memcpy(p + name_length, ".qarn-XXXXXX", temp_suffix_size + 1);
}

void create_archive_file() {
    catch_ending_signals();
    make_temp_pattern();
    sigset_t saved;
    hold_signals(&saved);
    const int fd = ::mkstemp(temp_path);
    const int error = errno;
    if (fd >= 0) temp_exists = 1;
    release_signals(&saved);
    errno = error;
    if (fd < 0) fail_to_create();
    open_output(fd);
    if (::fchmod(fd, archive_mode) != 0) fail_to_create();
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    // A new archive inside a directory still to be expanded must not become its own input.
    exclude_file_identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    // The replaced file's owner and group, where the user may give them (root any, an owner a
    // group of its own), as a rewrite in place would keep them; otherwise it stays the user's.
    if (replaces_file && (st.st_uid != replaced_owner || st.st_gid != replaced_group)) {
        if (::fchown(fd, replaced_owner, replaced_group) != 0) {
            // kept as created
        }
    }
}

void finish_archive_file() {
    close_archive();
    sigset_t saved;
    hold_signals(&saved);
    const bool renamed = ::rename(temp_path, target_path) == 0;
    const int error = errno;
    if (renamed) temp_exists = 0;
    release_signals(&saved);
    if (!renamed) fail_run("Error: %s could not be replaced: %s\n", archive_name, std::strerror(error));
}

void remove_archive_file() {
    if (archive_fd >= 0) {
        ::close(archive_fd);
        archive_fd = -1;
    }
    if (temp_exists) {
        ::unlink(temp_path);
        temp_exists = 0;
    }
}
