// The audio processor's life cycle: apu_Init builds the state record, its locks, workers, DSP
// cores and host output and starts the APU thread parked; the start hand-shake releases it.
// apu_Shutdown parks it again, ends it and releases everything in reverse order.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime/apu/apu_internal.h"

namespace {

std::atomic<MCPXAPUState*> currentInstance{nullptr};
std::atomic<uint8_t*> guestRamBase{nullptr};

HANDLE PlatformThreadStarter(LPTHREAD_START_ROUTINE procedure, void* argument) {
  return CreateThread(nullptr, 0, procedure, argument, 0, nullptr);
}

std::atomic<ApuThreadStarter> threadStarter{&PlatformThreadStarter};

// The multimedia timer period (1 ms while the processor exists, so that its 1 ms and 5 ms waits
// are accurate). winmm is loaded on first use rather than imported: a program that links the
// processor but never starts it does not carry the library.
using TimerPeriodCall = unsigned(__stdcall*)(unsigned);
TimerPeriodCall TimerPeriod(const char* name) {
  static HMODULE winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (winmm == nullptr) return nullptr;
  return reinterpret_cast<TimerPeriodCall>(reinterpret_cast<void*>(GetProcAddress(winmm, name)));
}

void BeginTimerPeriod() {
  if (TimerPeriodCall call = TimerPeriod("timeBeginPeriod")) call(1);
}

void EndTimerPeriod() {
  if (TimerPeriodCall call = TimerPeriod("timeEndPeriod")) call(1);
}

// Under KESTRION_TEST_APU_HIGH_PRIORITY the thread runs at the highest priority.
void RaiseThreadPriority(HANDLE thread) {
  if (std::getenv("KESTRION_TEST_APU_HIGH_PRIORITY") == nullptr) return;
  const bool raised = SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST) != 0;
  std::fprintf(stderr, "[APU-PRIORITY] highest=%d error=%lu\n", raised ? 1 : 0,
               raised ? 0ul : GetLastError());
}

// Releases what apu_Init acquired after the record itself, in reverse order; the thread has
// ended or never existed.
void ReleaseParts(MCPXAPUState* state) {
  apu_StopVoiceWorkers(state);
  if (audio_XAudio2Active()) {
    audio_ShutdownXAudio2();
  } else {
    audio_CloseWaveOut(state);
  }
  apu_DestroyDspCores(state);
}

// The record goes last: the current instance is cleared first, so no reader finds it freed.
void FreeRecord(MCPXAPUState* state) {
  MCPXAPUState* expected = state;
  currentInstance.compare_exchange_strong(expected, nullptr);
  DeleteCriticalSection(&state->lock);
  delete state;
  EndTimerPeriod();
}

}  // namespace

ApuThreadStarter apu_SetThreadStarter(ApuThreadStarter starter) {
  return threadStarter.exchange(starter != nullptr ? starter : &PlatformThreadStarter);
}

HANDLE apu_StartThread(LPTHREAD_START_ROUTINE procedure, void* argument) {
  return threadStarter.load()(procedure, argument);
}

MCPXAPUState* apu_CurrentInstance() {
  return currentInstance.load(std::memory_order_acquire);
}

bool apu_EnvSet(const char* name) {
  return std::getenv(name) != nullptr;
}

void apu_PauseThread(MCPXAPUState* state) {
  state->pause_request.store(1, std::memory_order_relaxed);
  WakeAllConditionVariable(&state->wake);
  while (state->pause_ack.load(std::memory_order_relaxed) == 0) {
    SleepConditionVariableCS(&state->idle, &state->lock, INFINITE);
  }
}

MCPXAPUState* apu_Init(uint8_t* guestRam) {
  MCPXAPUState* state = new (std::nothrow) MCPXAPUState();
  if (state == nullptr) {
    std::fprintf(stderr, "[APU] Failed to allocate MCPXAPUState\n");
    return nullptr;
  }
  BeginTimerPeriod();
  guestRamBase.store(guestRam);
  currentInstance.store(state, std::memory_order_release);
  state->guest_ram = guestRam;
  state->quit = 0;
  state->irq_update_requested = 0;
  state->pause_request = 1;
  state->pause_ack = 0;

  InitializeCriticalSection(&state->lock);
  EnterCriticalSection(&state->lock);
  InitializeConditionVariable(&state->wake);
  InitializeConditionVariable(&state->idle);

  apu_InitVoiceWorkers(state);
  apu_InitDsp(state);
  audio_Init(state);

  state->thread = apu_StartThread(&apu_ThreadMain, state);
  if (state->thread == nullptr) {
    // The start hand-shake would wait for an acknowledgement that cannot come: undo everything
    // and run without audio.
    std::fprintf(stderr, "[APU] Failed to start the APU thread (error %lu)\n", GetLastError());
    LeaveCriticalSection(&state->lock);
    ReleaseParts(state);
    FreeRecord(state);
    return nullptr;
  }
  RaiseThreadPriority(state->thread);

  // The thread parks itself at once (pause_request starts at 1), so no frame comes before this.
  apu_PauseThread(state);
  state->pause_request.store(0, std::memory_order_relaxed);
  WakeAllConditionVariable(&state->wake);
  LeaveCriticalSection(&state->lock);

  std::fprintf(stderr, "[APU] MCPX APU initialized (standalone)\n");
  std::fprintf(stderr, "[APU]   RAM pointer: %p\n", static_cast<void*>(guestRam));
  std::fprintf(stderr, "[APU]   MMIO base: 0xFE800000 (512KB)\n");
  std::fprintf(stderr, "[APU]   VP: %d max voices, %d samples/frame\n",
               static_cast<int>(kApuVoices), static_cast<int>(kApuFrameSamples));
  return state;
}

void apu_Shutdown(MCPXAPUState* state) {
  if (state == nullptr) return;
  std::fprintf(stderr, "[APU] Shutting down MCPX APU...\n");
  EnterCriticalSection(&state->lock);
  apu_PauseThread(state);
  state->quit.store(1, std::memory_order_relaxed);
  WakeAllConditionVariable(&state->wake);
  LeaveCriticalSection(&state->lock);

  WaitForSingleObject(state->thread, INFINITE);
  CloseHandle(state->thread);
  state->thread = nullptr;

  ReleaseParts(state);
  FreeRecord(state);
  std::fprintf(stderr, "[APU] Shutdown complete\n");
}
