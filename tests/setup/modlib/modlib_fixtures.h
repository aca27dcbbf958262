// Fixture builders of the mod library's tests: mod folders with a `mod.ini`, synthetic DSK
// archives, directory links.
#pragma once

#include "bench/testbench.h"
#include "setup/modlib/modlib.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace modlibtest {

// One asset of a synthetic archive.
struct Asset {
  uint64_t id;
  std::string bytes;
};

// Options of a synthetic archive beyond its assets.
struct ArchiveShape {
  bool trailer = false;      // append the 2048-byte zero trailer
  uint32_t header_word = 0;  // the second header word
};

// The bytes of a valid archive holding the assets in order.
std::string BuildArchive(const std::vector<Asset>& assets, ArchiveShape shape = {});

// Little-endian u32 as four bytes.
std::string U32(uint32_t value);

// Raw archive bytes from a count and directory rows (size, id) without any checks, for broken
// archives; `data` follows the directory as given.
std::string RawArchive(uint32_t count, const std::vector<std::pair<uint32_t, uint64_t>>& rows,
                       const std::string& data);

// Writes `mod.ini` with the given text into a mod folder and creates the DLL files named.
void WriteMod(const kvtest::TempFolder& root, const std::wstring& mod, const std::string& ini,
              const std::vector<std::wstring>& dlls = {});

// A `[Plugin]` section text from key=value lines.
std::string PluginSection(const std::vector<std::string>& lines);

using kvtest::MakeDirectoryLink;
using kvtest::MakeFileLink;
using kvtest::MakeHostFile;
using kvtest::RunningUnderWine;

// The message of the exception thrown by `body`, or "(no exception)".
std::string ErrorOf(const std::function<void()>& body);

// A manifest with only the fields the load-order check reads.
PluginManifest Manifest(const std::string& id, std::vector<std::string> requires_ = {},
                        std::vector<std::string> conflicts = {},
                        std::vector<std::string> exclusive = {});

}  // namespace modlibtest
