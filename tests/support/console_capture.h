// Catches what the program prints: msg_stream pointed at a temporary file, read back by tests.
#pragma once
#include <cstdio>
#include <string>

class ConsoleCapture {
public:
    ConsoleCapture();   // opens an empty temporary file and points msg_stream at it
    ~ConsoleCapture();  // closes the file; msg_stream goes back to stdout if it still points there
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Points msg_stream at the file again (after reset_settings, -q or a death test's stderr).
    void attach();
    // Everything printed into the file since it was opened or last cleared.
    std::string text();
    // Forgets what was printed so far; msg_stream is left as it is.
    void clear();
    // text(), then clear().
    std::string take();

private:
    FILE* file_;
};
