// STUB: to be replaced by the real module.
#include "engine/pass.h"
void begin_pass() {}
void end_pass() {}
