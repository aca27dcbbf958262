// Figures of reading the mod list (mod-loader.ini) as the mod flow reads it before the selector
// opens: the file of a list of 20,000 and of 100,000 mods (as the selector writes it) read in one
// piece, against the same sections read with one profile read per key, the way the system's
// profile functions are asked (the yardstick; only at 20,000, where it still ends in seconds).
// Both readings ask for every section's folder without any mod folder present, so they do the
// same work; the last figure is the whole read of the 100,000-mod list with 5,000 of its folders
// present (Wine creates folders in one large folder slowly, so not all 100,000).
#include "bench/bench_clock.h"
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "setup/modlib/modlib.h"

namespace {

using kvbench::Now;

constexpr uint32_t kPresentFolders = 5000;

ModList ListOf(uint32_t mods) {
  ModList list;
  for (uint32_t i = 0; i < mods; ++i) {
    list.entries.push_back({L"Harbour Lights Texture Pack " + std::to_wstring(i), L"", i % 3 == 0});
  }
  return list;
}

// The earlier reading: one profile read of the folder (and of the state, for a folder found) per
// section. No folder is present here, so only the folders are read.
uint32_t ReadPerKey(const std::wstring& program) {
  const std::wstring file = program + L"\\mod-loader.ini";
  WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str());
  const UINT count = GetPrivateProfileIntW(L"Loader", L"Count", 0, file.c_str());
  std::wstring buffer(32768, L'\0');
  uint32_t named = 0;
  for (UINT i = 0; i < count; ++i) {
    const std::wstring section = L"Mod." + std::to_wstring(i);
    named += GetPrivateProfileStringW(section.c_str(), L"Folder", L"", buffer.data(), 32768,
                                      file.c_str()) > 0;
  }
  return named;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // each figure as soon as it is known
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring program =
      std::wstring(temp) + L"kv-mod-list-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(program.c_str(), nullptr);

  for (uint32_t mods : {20000u, 100000u}) {
    const ModList list = ListOf(mods);
    modsel_WriteModList(program, list);
    WIN32_FILE_ATTRIBUTE_DATA data;
    GetFileAttributesExW((program + L"\\mod-loader.ini").c_str(), GetFileExInfoStandard, &data);
    const double mib = data.nFileSizeLow / (1024.0 * 1024.0);
    double start = Now();
    const ModList read = modsel_ReadModList(program);
    const double onePiece = Now() - start;
    std::printf("mod list of %u mods (%.1f MiB), read in one piece: %.1f ms (%zu entries)\n", mods,
                mib, onePiece * 1000.0, read.entries.size());
    if (mods == 20000u) {
      start = Now();
      const uint32_t named = ReadPerKey(program);
      std::printf(
          "mod list of %u mods (%.1f MiB), one profile read per section (yardstick): "
          "%.1f ms (%u named)\n",
          mods, mib, (Now() - start) * 1000.0, named);
    }
  }

  // The whole read with the first 5,000 folders of the list present in "mods".
  const std::wstring mods = program + L"\\mods";
  CreateDirectoryW(mods.c_str(), nullptr);
  const ModList list = ListOf(kPresentFolders);
  for (const ModListEntry& entry : list.entries) {
    CreateDirectoryW((mods + L"\\" + entry.folder_name).c_str(), nullptr);
  }
  const double start = Now();
  const ModList read = modsel_ReadModList(program);
  std::printf("mod list of 100000 mods read with %u of its folders present: %.1f ms (%zu "
              "entries)\n",
              kPresentFolders, (Now() - start) * 1000.0, read.entries.size());

  for (const ModListEntry& entry : list.entries) {
    RemoveDirectoryW((mods + L"\\" + entry.folder_name).c_str());
  }
  RemoveDirectoryW(mods.c_str());
  DeleteFileW((program + L"\\mod-loader.ini").c_str());
  RemoveDirectoryW(program.c_str());
  return 0;
}
