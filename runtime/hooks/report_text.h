// The dump texts that reports post whole to the preview log, built apart from their posting so
// that their limits can be checked.
#pragma once

#include <cstdint>

// Writes the entity-removal dump (the object and stack words, then the removal history, oldest
// first) into `text`, stopping before the first line that would not fit in `capacity` bytes
// (terminator included); returns its length.
uint32_t hook_HavokRemovalDumpText(char* text, uint32_t capacity, uint32_t entity,
                                   uint32_t stackPointer);
// Writes the event-dispatch history, oldest first, the same way; returns its length.
uint32_t hook_EventHistoryText(char* text, uint32_t capacity);
// Appends one formatted line to `text` (holding `*length` characters) when it fits whole with
// its terminator in `capacity` bytes; false, with nothing appended, once one does not.
bool hook_AppendTextLine(char* text, uint32_t capacity, uint32_t* length, const char* format,
                         ...);
