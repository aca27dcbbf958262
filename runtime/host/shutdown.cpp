// The orderly end of the runtime after the translated entry point returned: what start-up
// acquired is released in reverse order, and the exit handlers registered on the way run when
// the program's main returns.
#include <cstdio>

#include "runtime/apu/apu.h"
#include "runtime/host/host.h"
#include "runtime/host/startup_internal.h"
#include "runtime/kernel/kernel.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/plugins/plugins.h"

void host_StopTickThread() {
  if (host_Startup.tickThread != nullptr) {
    InterlockedExchange(&host_Startup.tickStopFlag, 1);
    WaitForSingleObject(host_Startup.tickThread, INFINITE);
    CloseHandle(host_Startup.tickThread);
    host_Startup.tickThread = nullptr;
  }
}

void host_ReleaseRuntime() {
  nv2a_TranslatorShutdown();
  host_DestroyMainWindow();
  // The traps stop serving the instance before it is freed.
  MCPXAPUState* audio = apu_TrapTarget();
  apu_SetTrapTarget(nullptr);
  apu_Shutdown(audio);
  xbox_RegisterExitStop(kExitStopTickThread, nullptr, nullptr);
  host_StopTickThread();
  xbox_KernelShutdown();
  xbox_MemoryLayoutShutdown();
  host_FreeXbeImage();
}

int host_OrderlyShutdown() {
  plugin_HostShutdownAtExit();
  std::printf("\nGame returned. Cleaning up...\n");
  host_ReleaseRuntime();
  std::fflush(stdout);
  return 0;
}
