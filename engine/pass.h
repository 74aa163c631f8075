// Framing of one pass: reset all pass state and open block 0; flush the parser, close the last
// block and fill to a byte.
#pragma once

// Set when the emitter wrote a symbol that has no code in its block (the stream is then
// undecodable); cleared by begin_pass, read by the pass loop after the pass.
extern bool codeless_symbol_written;

void begin_pass();
void end_pass();
