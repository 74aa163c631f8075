/*
 * Defines the engine settings with zero defaults; reset_engine_settings restores those same zeros.
 */
#include "engine/settings.h"

int32_t strategy = 0;
int32_t random_tables = 0;
int32_t zl121_mode = 0;

void reset_engine_settings() {
    strategy = 0;
    random_tables = 0;
    zl121_mode = 0;
}
