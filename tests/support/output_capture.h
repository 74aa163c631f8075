// Collects what the output stream writes in a memory file, for tests of the engine.
#pragma once
#include <cstdint>
#include <string>

class OutputCapture {
public:
    OutputCapture();  // opens a memory file and starts the output stream on it at offset 0
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Bits written so far, the pending ones included.
    int64_t bits_written() const;
    // Fills to a byte boundary, flushes and returns every byte written.
    std::string bytes();

private:
    int32_t fd_;
};
