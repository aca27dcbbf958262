// What the developer tools' tests share: the synthetic guest with the fixture's template world,
// the gameplay words set, the loaded-template table laid out, and the seam that hides a guest
// function from the developer tools.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <cstdio>
#include <string>

#include "runtime/core/core.h"
#include "runtime/devtools/devtools.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/dev_world.h"

namespace kvtest {

inline constexpr uint32_t kLoadedCountWord = 0x6438A8;
inline constexpr uint32_t kLoadedObjectsWord = 0x6438B0;
inline constexpr uint32_t kLoadedHashesWord = 0x6438B4;
inline constexpr uint32_t kLoadedHashArray = 0x700000;
inline constexpr uint32_t kLoadedObjectArray = 0x710000;
inline constexpr uint32_t kSouthernProvince = 0x4A5220AF;

// The guest function the seam hides (0: none).
inline uint32_t g_hiddenFunction = 0;
inline GuestFunction HidingLookup(uint32_t address) {
  return address == g_hiddenFunction ? nullptr : guest_FunctionTableLookup(address);
}

// Hides one guest function from the developer tools for its scope.
class HiddenFunction {
 public:
  explicit HiddenFunction(uint32_t address) {
    g_hiddenFunction = address;
    devtools_SetFunctionLookup(&HidingLookup);
  }
  ~HiddenFunction() {
    devtools_SetFunctionLookup(nullptr);
    g_hiddenFunction = 0;
  }
};

inline void WriteFloats(uint32_t address, std::initializer_list<float> values) {
  for (float value : values) {
    std::memcpy(guest_HostAddress(address), &value, 4);
    address += 4;
  }
}
inline float ReadFloat(uint32_t address) {
  float value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}

// A guest in gameplay with an empty loaded-template table and a fresh template world.
class DevWorldGuest {
 public:
  DevWorldGuest() {
    if (!memory_.Ready()) return;
    kvfixture::ResetDevWorld();
    memory_.WriteU32(0x413F6C, 0x4249D707);
    memory_.WriteU32(0x413F68, 0xC2CBD863);
    memory_.WriteU32(0x403970, kSouthernProvince);
    memory_.WriteU32(kLoadedCountWord, 0);
    memory_.WriteU32(kLoadedHashesWord, kLoadedHashArray);
    memory_.WriteU32(kLoadedObjectsWord, kLoadedObjectArray);
  }
  bool Ready() const { return memory_.Ready(); }
  const GuestMemory& Memory() const { return memory_; }
  kvfixture::DevWorld& World() const { return kvfixture::DevWorldState(); }
  // Appends a loaded model to the loaded-template table.
  void AddLoadedModel(uint32_t modelHash, uint32_t object) const {
    const uint32_t count = memory_.ReadU32(kLoadedCountWord);
    memory_.WriteU32(kLoadedHashArray + 4 * count, modelHash);
    memory_.WriteU32(kLoadedObjectArray + 4 * count, object);
    memory_.WriteU32(kLoadedCountWord, count + 1);
  }
  // The player object (name hash 0x660E4490) and its actor, laid out by the world.
  uint32_t AddPlayer(uint32_t* actorOut = nullptr) const {
    const uint32_t player = kvfixture::DevWorldAddObject(kvfixture::kDevPlayerClass, 0x660E4490);
    const uint32_t actor = kvfixture::DevWorldAddObject(kvfixture::kDevPlayerClass, 0);
    memory_.WriteU32(player + 2456, actor);
    if (actorOut != nullptr) *actorOut = actor;
    return player;
  }

 private:
  GuestMemory memory_;
};

// Writes a test file whole (binary); false when it cannot be written.
inline bool WriteTextFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// Failures of the checks inside a child case; the case returns the count as its exit code.
inline int g_childFailures = 0;

// Runs a child case with developer.ini holding developer_menu = menu (read once per process).
inline ChildResult RunWithDeveloperMenu(const char* caseName, int menu,
                                        std::vector<EnvChange> env = {}) {
  TempFolder folder;
  folder.WriteFile(L"developer.ini", menu ? "[Developer]\ndeveloper_menu=1\n"
                                          : "[Developer]\ndeveloper_menu=0\n");
  env.push_back({"KESTRION_CONFIG_ROOT", Utf8(folder.Path())});
  return RunChild(caseName, env);
}

}  // namespace kvtest

// A check inside a child case: prints the failed condition to standard error and counts it.
#define DEV_CHILD_CHECK(condition)                                                   \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);  \
      ++::kvtest::g_childFailures;                                                   \
    }                                                                                \
  } while (0)
