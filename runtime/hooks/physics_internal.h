// The physics hooks' dump text, built apart from its posting so that its limit can be checked.
#pragma once

#include <cstdint>

// Writes the entity-removal dump (the object and stack words, then the removal history, oldest
// first) into `text`, stopping before the first line that would not fit in `capacity` bytes
// (terminator included); returns its length.
uint32_t hook_HavokRemovalDumpText(char* text, uint32_t capacity, uint32_t entity,
                                   uint32_t stackPointer);
