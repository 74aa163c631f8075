// The overwrite prompt: single raw keys on a real pseudo-terminal (in-process and with the built
// program on its own terminal), and the decisions of confirm_overwrite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "archive/console.h"
#include "archive/options.h"
#include "archive/prompt.h"
#include "tests/support/console_capture.h"
#include "tests/support/test_util.h"

namespace {

bool in_raw_mode(int fd) {
    struct termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0;
}

// Waits until the terminal has been made raw by the reader. Gives up after 20 s so that a
// broken reader fails the test instead of hanging it.
bool wait_until_raw(int master) {
    for (int waited = 0; !in_raw_mode(master); waited++) {
        if (waited == 20000) {
            ADD_FAILURE() << "the terminal was never made raw";
            return false;
        }
        usleep(1000);
    }
    return true;
}

// Waits until the terminal is raw, then types the byte.
void type_when_raw(int master, char byte) {
    if (!wait_until_raw(master)) return;
    ASSERT_EQ(::write(master, &byte, 1), 1);
}

// Standard input replaced by another descriptor for the life of the object.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(0)) { dup2(fd, 0); }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
    }

private:
    int saved_;
};

TEST(ReadKey, OneRawByteFromATerminalThenItsSettingsBack) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    {
        StdinFrom input(slave);
        struct Case {
            char typed;
            int key;
        };
        // Enter arrives as 13 either way; Ctrl-C is a byte like any other while a key is read.
        for (const Case& c : {Case{'a', 'a'}, Case{'\r', 13}, Case{'\n', 13}, Case{3, 3}, Case{27, 27},
                              Case{'\xe0', 224}, Case{'\0', 0}}) {
            std::thread typist(type_when_raw, master, c.typed);
            EXPECT_EQ(read_key(), c.key) << int(c.typed);
            typist.join();
            struct termios after;
            ASSERT_EQ(tcgetattr(slave, &after), 0);
            EXPECT_EQ(after.c_lflag, before.c_lflag);
            EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        }
    }
    // Nothing was echoed.
    struct pollfd p = {master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(master);
    close(slave);
}

TEST(ReadKey, EndOfInputIsNoKey) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "\n", 1), 1);
    close(fds[1]);
    StdinFrom input(fds[0]);
    EXPECT_EQ(read_key(), 13);
    EXPECT_EQ(read_key(), -1);
    close(fds[0]);
}

class Confirm : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        console_.attach();
    }
    void TearDown() override { reset_settings(); }
    TempDir dir_;
    ConsoleCapture console_;
};

TEST_F(Confirm, NoQuestionWithoutAnExistingFileOrWithYesOrQuiet) {
    std::snprintf(archive_name, sizeof archive_name, "%s", (dir_ / "none.zip").c_str());
    confirm_overwrite();
    write_file(dir_ / "out.zip", "old");
    std::snprintf(archive_name, sizeof archive_name, "%s", (dir_ / "out.zip").c_str());
    assume_yes = 1;
    confirm_overwrite();
    assume_yes = 0;
    msg_stream = nullptr;
    confirm_overwrite();
    console_.attach();
    EXPECT_EQ(console_.take(), "");
}

TEST_F(Confirm, AnswersFromAPipe) {
    std::snprintf(archive_name, sizeof archive_name, "%s", dir_.path().c_str());  // a directory
    struct Case {
        std::string keys;
        bool goes_on;
    };
    for (const Case& c : {Case{"y", true}, Case{"zzY", true}, Case{std::string("\0n\xe0y", 4), true},
                          Case{"n", false}, Case{"\x1b", false}, Case{std::string("\0", 1), false},
                          Case{"q", false}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
        close(fds[1]);
        StdinFrom input(fds[0]);
        const std::string question = std::string(archive_name) + " already exists. Overwrite? (y/n)\n";
        if (c.goes_on) {
            confirm_overwrite();
            EXPECT_EQ(console_.take(), question);
        } else {
            EXPECT_EXIT(
                {
                    msg_stream = stderr;
                    confirm_overwrite();
                },
                ::testing::ExitedWithCode(1), "^/[^ ]+ already exists\\. Overwrite\\? \\(y/n\\)\nOperation cancelled\\.\n$");
        }
        close(fds[0]);
    }
}

// Runs the built program on a terminal of its own and answers the question with one key, or
// sends it a signal while it waits for the key.
struct TerminalRun {
    std::string out;
    int status;
    bool cooked;  // the terminal has echo, line editing and signal keys after the run
};

TerminalRun run_on_terminal(const std::string& dir, char answer, int signal_number = 0) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        execl(QARN_BINARY, "qarn", "-s4", "out", "a", static_cast<char*>(nullptr));
        _exit(98);
    }
    TerminalRun run{"", -1, false};
    if (child < 0) return run;
    const std::string question = "out.zip already exists. Overwrite? (y/n)\r\n";
    bool answered = false;
    char buf[4096];
    for (;;) {
        if (!answered && run.out.find(question) != std::string::npos) {
            if (signal_number == 0) type_when_raw(master, answer);
            else if (wait_until_raw(master)) kill(child, signal_number);
            answered = true;
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20000) == 0) {
            ADD_FAILURE() << "no output for 20 s: " << run.out;
            kill(child, SIGKILL);
            break;
        }
        const ssize_t got = ::read(master, buf, sizeof buf);
        if (got > 0) run.out.append(buf, static_cast<size_t>(got));
        else if (got < 0 && errno == EINTR) continue;
        else break;  // EIO once the program has ended
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    struct termios after;
    const tcflag_t cooked = ICANON | ECHO | ISIG;
    run.cooked = tcgetattr(master, &after) == 0 && (after.c_lflag & cooked) == cooked;
    close(master);
    return run;
}

TEST(PromptOnTerminal, TheBuiltProgramReadsOneKeyWithoutEcho) {
    TempDir dir;
    write_file(dir / "a", "aaa");
    write_file(dir / "out.zip", "old");
    const std::string question = "out.zip already exists. Overwrite? (y/n)\r\n";
    TerminalRun no = run_on_terminal(dir.path(), 'n');
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(no.out, question + "Operation cancelled.\r\n");
    EXPECT_EQ(read_file(dir / "out.zip"), "old");
    TerminalRun yes = run_on_terminal(dir.path(), 'y');
    EXPECT_EQ(yes.status, 0);
    EXPECT_EQ(yes.out.substr(0, question.size() + 23), question + "Creating ZIP: out.zip\r\n");
    EXPECT_NE(read_file(dir / "out.zip"), "old");
}

bool pseudo_terminals_work() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    close(master);
    close(slave);
    return true;
}

// A signal that ends the run while the question waits for its key puts the terminal's settings
// back first: echo, line editing and the signal keys.
TEST(PromptOnTerminal, ASignalAtTheQuestionLeavesTheTerminalAsItWas) {
    if (!pseudo_terminals_work()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
    TempDir dir;
    write_file(dir / "a", "aaa");
    write_file(dir / "out.zip", "old");
    for (const int s : {SIGTERM, SIGQUIT, SIGUSR1}) {
        TerminalRun run = run_on_terminal(dir.path(), 0, s);
        EXPECT_EQ(run.status, 128 + s) << s;
        EXPECT_TRUE(run.cooked) << s;
        EXPECT_EQ(read_file(dir / "out.zip"), "old") << s;
    }
    EXPECT_EQ(list_directory(dir.path()), (std::vector<std::string>{"a", "out.zip"}));
}

}  // namespace
