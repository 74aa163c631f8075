// The overwrite prompt: single keys read raw from standard input.
#pragma once

// One byte from standard input in raw mode (10 returned as 13); -1 at end of input or on error.
int read_key();

// Puts the terminal's settings back if read_key has them changed at this moment; safe in a
// signal handler, so that a signal that ends the run never leaves the terminal raw.
void restore_terminal();

// Asks before an existing archive is replaced; returns to go on or ends the run.
void confirm_overwrite();
