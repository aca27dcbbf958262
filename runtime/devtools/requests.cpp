// Developer tools: the mailbox words the game side takes and the state the developer hooks share.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <atomic>
#include <string>

namespace {

std::atomic<int32_t> boidsRequest{0};
std::atomic<int32_t> playerFlags{0};
int32_t spawnActive = 0;
uint32_t lastSpawnedId = 0;
int32_t lastResultSuccess = 0;
std::string lastResultText;

}  // namespace

int32_t devtools_SpawnActive() {
  return spawnActive;
}
void devtools_SetSpawnActive(int32_t value) {
  spawnActive = value;
}
uint32_t devtools_LastSpawnedId() {
  return lastSpawnedId;
}
void devtools_SetLastSpawnedId(uint32_t id) {
  lastSpawnedId = id;
}

bool devtools_InGameplay() {
  if (!devtools_GuestMemoryExists()) return false;
  const uint32_t esp = guest_Context.esp;
  return esp >= 0x20000 && esp <= 0x3FFFFFF &&
         guest_ReadU32(kDevGameplayWord) == kDevGameplayValue &&
         guest_ReadU32(kDevGameplayWord2) == kDevGameplayValue2;
}

uint32_t devtools_ScratchAddress() {
  return (guest_Context.esp - 0x4000) & ~15u;
}

int32_t devtools_RequestBoids() {
  return boidsRequest.exchange(1);
}
int32_t devtools_TakeBoidsRequest() {
  return boidsRequest.exchange(0);
}
void devtools_SetSpawnFlags(uint32_t flags) {
  playerFlags.exchange(static_cast<int32_t>(flags & 3));
}
uint32_t devtools_SpawnFlags() {
  int32_t expected = 0;
  playerFlags.compare_exchange_strong(expected, 0);
  return static_cast<uint32_t>(expected);
}

void devtools_ReportSpawnResult(int32_t success, const char* text) {
  lastResultSuccess = success;
  lastResultText = text != nullptr ? text : "";
}
const char* devtools_LastSpawnResult(int32_t* success) {
  if (success != nullptr) *success = lastResultSuccess;
  return lastResultText.c_str();
}
