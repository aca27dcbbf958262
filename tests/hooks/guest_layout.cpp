/*
 * Maps guest memory with the fixture image, plants the heap handle and a stack pointer and, given
 * settings, writes and loads them as a file; the temporary-folder runner gives a child its own
 * place for that file.
 */
#include "tests/hooks/guest_layout.h"

#include <cstdio>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/mods/mods_internal.h"
#include "tests/fixtures/xbe_builder.h"

namespace kvtest {

bool StartHookGuest(const char* settings) {
  const std::vector<uint8_t> image = StandardXbe();
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return false;
  std::fflush(stdout);
  guest_WriteU32(kGameHeapHandleAddress, kGameHeapHandleAddress);
  guest_Context.esp = 0x8BF000;
  if (settings == nullptr) return true;
  FILE* file = std::fopen("modcompatibility.ini", "wb");
  if (file == nullptr) return false;
  std::fputs(settings, file);
  // Closing flushes the text, so it must come before the load.
  std::fclose(file);
  mod_LoadCompatibilityFile(L"modcompatibility.ini");
  return true;
}

ChildResult RunChildInTempFolder(const std::string& caseName, const std::vector<EnvChange>& env) {
  TempFolder folder;
  return RunChild(caseName, env, folder.Path());
}

}  // namespace kvtest
