// The plugin host's frame dispatch with 0, 1 and 128 plugins whose on_frame returns at once
// (ns per dispatch), and the permadeath record write: the close observer's re-read, checks and
// atomic write of the record after one completed slot save (µs per save).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/kernel/kernel.h"
#include "runtime/mods/mods.h"
#include "runtime/plugins/plugins.h"
#include "tests/fixtures/save_container.h"
#include "tests/plugins/plugin_tree.h"

namespace {

// Times one host start with the given number of plugins and returns the mean nanoseconds per
// frame, or -1 when a plugin cannot be added or the host does not start. The plugin list is set up
// before the start, and shutdown comes before the tree leaves scope.
double DispatchNanoseconds(uint8_t* guest, int plugins, const std::wstring& dlls) {
  kvtest::PluginTree tree(dlls);
  std::vector<std::string> ids;
  for (int i = 0; i < plugins; ++i) {
    ids.push_back("p" + std::to_string(i));
    if (!tree.Add(ids.back(), "empty")) return -1;
  }
  if (plugins > 0) {
    tree.WriteList(ids);
    tree.SetInThisProcess();
  } else {
    // A null value removes the variable from this process, so the run with no plugins does not
    // inherit a list.
    SetEnvironmentVariableW(L"KESTRION_PLUGIN_LIST", nullptr);
  }
  if (!plugin_HostStart(guest, kPluginGuestRamBytes)) {
    std::fprintf(stderr, "start failed: %s\n", plugin_ErrorText().c_str());
    return -1;
  }
  // Fewer rounds from 100 plugins up keep the run short: 20000 rounds with 128 plugins are still
  // 2.56 million plugin frames. A tenth as many dispatches, here 2000, run untimed first.
  const int rounds = plugins >= 100 ? 20000 : 1000000;
  for (int i = 0; i < rounds / 10; ++i) plugin_HostFrame();
  const double start = kvbench::Now();
  for (int i = 0; i < rounds; ++i) plugin_HostFrame();
  const double seconds = kvbench::Now() - start;
  plugin_HostShutdown();
  return seconds * 1e9 / rounds;
}

void RecordWrite() {
  kvtest::TempFolder root;
  std::strcpy(mod_Config.saveProfile, "bench");
  CreateDirectoryW(root.Join(L"UserData").c_str(), nullptr);
  CreateDirectoryW(root.Join(L"UserData\\4b560001").c_str(), nullptr);
  mod_PermadeathInit(kvtest::Utf8(root.Path()).c_str());
  const std::wstring path = root.Join(L"UserData\\4b560001\\Kestrion Saves");
  std::vector<uint8_t> container = kvfixture::EmptySaveContainer();
  const int rounds = 200;
  double writeSeconds = 0;
  double closeSeconds = 0;
  for (int i = 0; i < rounds; ++i) {
    // The slots rotate through 0 to 7, so 200 rounds save each slot 25 times.
    const uint32_t slot = static_cast<uint32_t>(i % 8);
    kvfixture::WriteSaveSlot(&container, slot, static_cast<uint32_t>(i));
    // The first round creates the file; later rounds reopen it without truncation and overwrite it
    // from the start.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    DWORD done = 0;
    WriteFile(file, container.data(), static_cast<DWORD>(container.size()), &done, nullptr);
    const uint32_t offset =
        kvfixture::kContainerHeaderBytes + slot * kvfixture::kContainerSlotBytes;
    // The container's own write above stays outside the timing. The observer is given just the
    // changed slot, with its offset in the file.
    double start = kvbench::Now();
    mod_PermadeathOnFileWrite(file, offset, container.data() + offset,
                              kvfixture::kContainerSlotBytes);
    writeSeconds += kvbench::Now() - start;
    CloseHandle(file);
    start = kvbench::Now();
    // The handle is already closed, so its value can only identify the file here, not read it.
    mod_PermadeathOnFileClose(file);
    closeSeconds += kvbench::Now() - start;
  }
  // Checked once after all rounds: without a record file, the close figure is marked as not
  // measuring a record write.
  const bool recorded =
      GetFileAttributesW(mod_PermadeathRecordPath().c_str()) != INVALID_FILE_ATTRIBUTES;
  std::printf("permadeath write observer (two slot hashes, flush): %.1f us per slot write\n",
              writeSeconds * 1e6 / rounds);
  std::printf(
      "permadeath record write (close observer: re-read, checks, atomic write): %.1f us "
      "per save%s\n",
      closeSeconds * 1e6 / rounds, recorded ? "" : " (NOT RECORDED)");
  xbox_SetSaveFileCallbacks(nullptr, nullptr);
}

}  // namespace

int main() {
  // One zero-filled block serves all three host runs and stays allocated until the process exits.
  uint8_t* guest = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kPluginGuestRamBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  const std::wstring dlls = kvtest::ProgramFolder() + L"\\" + KV_BENCH_PLUGIN_DLLS;
  for (int plugins : {0, 1, 128}) {
    std::printf("plugin_HostFrame, %d plugins with an empty on_frame: %.1f ns per dispatch\n",
                plugins, DispatchNanoseconds(guest, plugins, dlls));
  }
  RecordWrite();
  return 0;
}
