// The temporary file lies in the same directory as the file it replaces, so that the rename is
// one atomic step on one file system; its name (".<name>.qarn-XXXXXX") says whose it is, and no
// run gathers a file of that form. Until the rename, every way the run can end removes it: the
// failure paths through remove_archive_file, every signal that would end the process through a
// handler that only unlinks the prepared path (and puts back a terminal the prompt has made raw)
// before the process ends. Only SIGKILL can leave it behind, never a partial archive. Once it
// is the archive, those signals are ignored: a run whose archive is in place ends with 0.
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
#include "archive/prompt.h"
#include "engine/output_stream.h"

constexpr int max_link_hops = 40;  // as many as the kernel follows in one path
constexpr char temp_suffix[] = ".qarn-XXXXXX";
constexpr size_t temp_suffix_size = sizeof temp_suffix - 1;
constexpr size_t temp_marker_size = 6;  // ".qarn-", before the six characters mkstemp picks
// The signals whose default action ends the process, but for the faults below and the
// real-time ones. Each ends the run with status 128 + its number.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
// The faults that the program's own code may raise: after the clean-up each is raised again with
// the action it had, so a core dump (or a sanitizer's report) is kept. Once the archive is in
// place they are ignored, and the kernel ends a fault of the code itself at its default action.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int fault_count = sizeof fault_signals / sizeof fault_signals[0];

static char target_path[path_buffer_size];  // the file that the archive replaces
static long name_max = NAME_MAX;            // the longest name in target_path's directory
// Room for the longest directory part with '.', the suffix and the NUL (such a path is too long
// and fails to be created, with the reason).
static char temp_path[path_buffer_size + 1 + temp_suffix_size];
static volatile sig_atomic_t temp_exists = 0;  // read by the signal handler
static struct sigaction fault_actions[fault_count];  // what each fault did before
static sigset_t held_signals;  // the caught signals, faults too
static mode_t archive_mode = 0;
static bool replaces_file = false;  // an existing file, whose owner and group are these
static uid_t replaced_owner = 0;
static gid_t replaced_group = 0;

[[noreturn]] static void fail_to_create() {
    const char* reason = std::strerror(errno);
    fail_run("Error: %s could not be created: %s\n", shown(archive_name).c_str(), reason);
}

// The length of target_path's directory part with its '/' (0 for the current directory).
static size_t directory_length() {
    const char* slash = std::strrchr(target_path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - target_path) + 1;
}

// target_path's directory into out (path_buffer_size bytes), "." for the current one.
static void target_directory(char* out) {
    const size_t length = directory_length();
    if (length == 0) {
        std::strcpy(out, ".");
        return;
    }
    std::memcpy(out, target_path, length);
    out[length] = '\0';
}

// The status of target_path's directory; false when it has none.
static bool stat_directory(struct stat* st) {
    char directory[path_buffer_size];
    target_directory(directory);
    return ::stat(directory, st) == 0;
}

// The kernel follows a link in a sticky directory that others may write (like /tmp) only when
// the link is the user's or the directory owner's, so that nobody can plant one there to make
// another user's program write through it. The archive follows its links by itself, so it asks
// the same.
static void check_link_may_be_followed(const struct stat& link) {
    struct stat dir;
    if (!stat_directory(&dir) || (dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return;
    if (link.st_uid == ::geteuid() || link.st_uid == dir.st_uid) return;
    fail_run("Error: %s could not be created: %s is another user's link in a sticky directory\n",
             shown(archive_name).c_str(), shown(target_path).c_str());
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

// A rename asks only for write permission on the directory, but the user may not be allowed to
// write the file itself: such a file is refused as an open for writing would refuse it, before
// any work. In a sticky directory (like /tmp) the rename also needs the file or the directory
// to be the user's.
static void check_replace_allowed(const struct stat& file) {
    if (::faccessat(AT_FDCWD, target_path, W_OK, AT_EACCESS) != 0) fail_to_create();
    const uid_t user = ::geteuid();
    if (user == 0 || file.st_uid == user) return;
    struct stat st;
    if (stat_directory(&st) && (st.st_mode & S_ISVTX) != 0 && st.st_uid != user) {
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
        check_link_may_be_followed(st);
        follow_link();
    }
    // A name too long is refused now, not at the rename after all the work.
    char directory[path_buffer_size];
    target_directory(directory);
    const long limit = ::pathconf(directory, _PC_NAME_MAX);
    name_max = limit > 0 ? limit : NAME_MAX;  // a directory that is not there fails at creation
    if (std::strlen(target_path + directory_length()) > static_cast<size_t>(name_max)) {
        errno = ENAMETOOLONG;
        fail_to_create();
    }
    if (::stat(target_path, &st) != 0) {
        // A new file: the mode an ordinary creation would give.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        archive_mode = 0666 & ~mask;
        replaces_file = false;
        return;
    }
    if (!S_ISREG(st.st_mode)) fail_run("Error: %s is not a regular file\n", shown(archive_name).c_str());
    check_replace_allowed(st);
    archive_mode = st.st_mode & 0777;
    replaces_file = true;
    replaced_owner = st.st_uid;
    replaced_group = st.st_gid;
    exclude_file_identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// Only calls that are safe in a handler: the unlink, the terminal's settings, sigaction, raise.
extern "C" void clean_up_and_end(int signal_number) {
    restore_terminal();
    if (temp_exists) ::unlink(temp_path);
    for (int k = 0; k < fault_count; k++) {
        if (fault_signals[k] != signal_number) continue;
        // Raised again with the action it had, it ends the process once this handler returns
        // (a fault of the code itself would also recur at once).
        ::sigaction(signal_number, &fault_actions[k], nullptr);
        ::raise(signal_number);
        return;
    }
    ::_exit(128 + signal_number);
}

// Sends signal s to clean_up_and_end, unless it was ignored from the start (nohup, background
// jobs), which it stays; *old := what it did before. Returns whether it is caught.
static bool catch_signal(int s, struct sigaction* old) {
    if (::sigaction(s, nullptr, old) != 0 || old->sa_handler == SIG_IGN) return false;
    struct sigaction on_signal {};
    on_signal.sa_handler = clean_up_and_end;
    sigfillset(&on_signal.sa_mask);
    return ::sigaction(s, &on_signal, nullptr) == 0;
}

void catch_ending_signals() {
    ::signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&held_signals);
    struct sigaction old;
    for (const int s : ending_signals) {
        if (catch_signal(s, &old)) sigaddset(&held_signals, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++) {
        if (catch_signal(s, &old)) sigaddset(&held_signals, s);
    }
    for (int k = 0; k < fault_count; k++) {
        if (catch_signal(fault_signals[k], &fault_actions[k])) sigaddset(&held_signals, fault_signals[k]);
    }
}

bool is_temporary_archive_name(const char* name) {
    const size_t length = std::strlen(name);
    return name[0] == '.' && length >= 1 + temp_suffix_size &&
           std::memcmp(name + length - temp_suffix_size, temp_suffix, temp_marker_size) == 0;
}

// The caught signals are held while the file comes into being or goes, so the handler never
// misses a file that exists nor removes one that is already the archive, and a signal held
// across a rename that succeeds is dropped (ignore_caught_signals). The faults too: one
// sent by another process may land there like any signal, while a fault of mkstemp or rename
// itself is not credible (and the kernel would end the process at one that is held).
static void hold_signals(sigset_t* saved) { ::sigprocmask(SIG_BLOCK, &held_signals, saved); }

static void release_signals(const sigset_t* saved) { ::sigprocmask(SIG_SETMASK, saved, nullptr); }

// temp_path := the directory part of target_path, '.', its last component (cut so that the
// name fits a directory entry and the whole a path) and ".qarn-XXXXXX".
static void make_temp_pattern() {
    const size_t dir_length = directory_length();
    const size_t added = 1 + temp_suffix_size;  // '.' and the suffix
    const size_t path_left = static_cast<size_t>(path_buffer_size - 1) - dir_length;
    const size_t fits = std::min(static_cast<size_t>(name_max), std::max(path_left, added));
    const size_t room = fits > added ? fits - added : 0;
    const size_t name_length = std::min(std::strlen(target_path + dir_length), room);
    char* p = temp_path;
    std::memcpy(p, target_path, dir_length);
    p += dir_length;
    *p++ = '.';
    std::memcpy(p, target_path + dir_length, name_length);
    std::memcpy(p + name_length, temp_suffix, temp_suffix_size + 1);
}

void create_archive_file() {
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

// Once the archive is in place the run has succeeded, and no signal may turn that into a
// failure: the caught ones are ignored, which also drops one held across the rename. A fault
// the program itself raises is still delivered, at its default action, by the kernel.
static void ignore_caught_signals() {
    for (int s = 1; s < NSIG; s++) {
        if (sigismember(&held_signals, s) == 1) ::signal(s, SIG_IGN);
    }
}

void finish_archive_file() {
    close_archive();
    sigset_t saved;
    hold_signals(&saved);
    const bool renamed = ::rename(temp_path, target_path) == 0;
    const int error = errno;
    if (renamed) {
        temp_exists = 0;
        ignore_caught_signals();
    }
    release_signals(&saved);
    if (!renamed) {
        fail_run("Error: %s could not be replaced: %s\n", shown(archive_name).c_str(), std::strerror(error));
    }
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
