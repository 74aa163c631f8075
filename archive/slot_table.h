// The growth step of the open-addressing tables of gathering (expanded directories, stored
// names): each is kept at most half full and doubles when it would be.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "archive/console.h"

constexpr int32_t initial_slot_capacity = 1024;

// A zeroed table twice as large as *capacity slots (or of the first size); *capacity := its size.
// The caller moves the old slots over.
template <typename Slot>
Slot* doubled_table(int32_t* capacity) {
    if (*capacity > INT32_MAX / 4) fail_run("Error: malloc failed\n");
    *capacity = *capacity == 0 ? initial_slot_capacity : *capacity * 2;
    auto* table = static_cast<Slot*>(std::calloc(static_cast<size_t>(*capacity), sizeof(Slot)));
    if (table == nullptr) fail_run("Error: malloc failed\n");
    return table;
}
