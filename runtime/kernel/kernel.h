// Kernel services: the console kernel's exports behind the thunk slots, guest handles and
// kernel objects, the kernel log. This is the folder's contract with the others.
#pragma once

#include <cstddef>
#include <cstdint>

// ==== Kernel bridge (declared for the image loader) ====

// ==== Kernel call bridge, handles, kernel log, native export table (bridge section) ====
