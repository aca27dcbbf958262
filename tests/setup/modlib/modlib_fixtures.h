// Fixture builders of the mod library's tests: mod folders with a `mod.ini`, synthetic DSK
// archives, directory links.
#pragma once

#include "bench/testbench.h"
#include "setup/modlib/modlib.h"

#include <cstdint>
#include <functional>
#include <memory>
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

// A temporary folder for entries made on the host side (links, pipes, names Windows cannot
// hold). Wine deletes what a link points at and opens a device for a device name, so the folder
// is removed by the host's own rm, which follows nothing; should that fail, it is left behind
// rather than removed through Wine.
class HostileFolder {
 public:
  HostileFolder() : folder_(std::make_unique<kvtest::TempFolder>()) {}
  ~HostileFolder();
  HostileFolder(const HostileFolder&) = delete;
  HostileFolder& operator=(const HostileFolder&) = delete;

  const kvtest::TempFolder& Folder() const { return *folder_; }
  std::wstring Join(const std::wstring& relative) const { return folder_->Join(relative); }

  // Under Wine: a host entry of that exact name in a folder of this one (made with the host's
  // touch, mkdir or mkfifo: "file", "folder", "pipe"), or a host symbolic link to `hostTarget`
  // ("link"); false elsewhere or when it did not appear.
  bool Make(const std::wstring& folder, const std::string& name, const char* kind,
            const std::string& hostTarget = "") const;

  // Under Wine: removes such an entry (a folder with what it holds) with the host's rm and
  // waits until it is gone.
  bool Remove(const std::wstring& folder, const std::string& name) const;

 private:
  std::unique_ptr<kvtest::TempFolder> folder_;
};

// The names directly in a folder, as the file system holds them, sorted.
std::vector<std::wstring> NamesIn(const std::wstring& folder);

// The message of the exception thrown by `body`, or "(no exception)".
std::string ErrorOf(const std::function<void()>& body);

// A manifest with only the fields the load-order check reads.
PluginManifest Manifest(const std::string& id, std::vector<std::string> requires_ = {},
                        std::vector<std::string> conflicts = {},
                        std::vector<std::string> exclusive = {});

}  // namespace modlibtest
