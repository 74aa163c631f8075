// Framing of one pass: reset all pass state and open block 0; flush the parser, close the last
// block and fill to a byte.
#pragma once

void begin_pass();
void end_pass();
