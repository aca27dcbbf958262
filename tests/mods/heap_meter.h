// The test program's own operator new and delete: they count the bytes the program holds, keep
// their peak and can refuse an allocation past a cap (std::bad_alloc), so a child case measures
// a reader's peak memory and runs it short of memory.
#pragma once

#include <cstddef>

namespace kvtest {

// The bytes held through operator new now, and the most held since the last reset.
size_t HeapHeld();
size_t HeapPeak();
// The peak starts again from what is held now.
void ResetHeapPeak();
// Allocations that would bring the held bytes past `bytes` throw std::bad_alloc (0: no cap).
void SetHeapCap(size_t bytes);

}  // namespace kvtest
