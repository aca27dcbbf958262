// The stall reporter's preparation, split out so that tests can start the reporter on a thread
// of their choosing.
#pragma once

#include <cstdint>

// Makes the buffers and caches the reporter uses while the game thread is suspended (the stack
// window, the module ranges, the game thread's stack top) and records the game thread. The
// watchdog thread calls it when it starts; later calls only change the recorded thread.
void hook_StallPrepare(uint32_t gameThread);
