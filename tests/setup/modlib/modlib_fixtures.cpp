// Fixture builders of the mod library's tests.
#include "setup/modlib/modlib_fixtures.h"

#include <windows.h>

#include <algorithm>
#include <exception>

namespace modlibtest {

// Shifting rather than copying memory fixes the byte order whatever the machine: 258 (0x102)
// becomes the bytes 02 01 00 00.
std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string RawArchive(uint32_t count, const std::vector<std::pair<uint32_t, uint64_t>>& rows,
                       const std::string& data) {
  // The count is written as given, not taken from the rows, so a test can announce more or fewer
  // assets than the directory holds.
  std::string bytes = U32(count) + U32(0);
  for (const auto& [size, id] : rows) {
    // The upper half of the id comes before the lower one, though each half is little-endian in
    // itself: 0x500000001 is stored as 05 00 00 00 01 00 00 00.
    bytes += U32(size) + U32(static_cast<uint32_t>(id >> 32)) + U32(static_cast<uint32_t>(id));
  }
  return bytes + data;
}

std::string BuildArchive(const std::vector<Asset>& assets, ArchiveShape shape) {
  // The header takes 8 bytes and each directory row 12, so with three assets the data starts at 8
  // + 36 = 44.
  std::string bytes = U32(static_cast<uint32_t>(assets.size())) + U32(shape.header_word);
  for (const Asset& asset : assets) {
    bytes += U32(static_cast<uint32_t>(asset.bytes.size())) +
             U32(static_cast<uint32_t>(asset.id >> 32)) + U32(static_cast<uint32_t>(asset.id));
  }
  // Rows store no offset, so the data must follow in the same order as the rows; a reader finds an
  // asset by adding up the sizes before it.
  for (const Asset& asset : assets) bytes += asset.bytes;
  if (shape.trailer) bytes += std::string(2048, '\0');
  return bytes;
}

void WriteMod(const kvtest::TempFolder& root, const std::wstring& mod, const std::string& ini,
              const std::vector<std::wstring>& dlls) {
  root.WriteFile(mod + L"\\mod.ini", ini);
  for (const std::wstring& dll : dlls) root.WriteFile(mod + L"\\" + dll, "MZ");
}

std::string PluginSection(const std::vector<std::string>& lines) {
  std::string text = "[Plugin]\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

HostileFolder::~HostileFolder() {
  const std::wstring path = folder_->Path();
  const std::string host = kvtest::HostPath(path);
  // Asks from the Windows side whether the folder has vanished, since the removal itself happens
  // on the host.
  const auto gone = [&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; };
  if (!host.empty() &&
      (!kvtest::RunHostProgram(L"/bin/rm", {"-rf", host}) || !kvtest::Eventually(gone))) {
    // Giving up ownership keeps the TempFolder destructor from running; the small object is leaked
    // on purpose. In the other cases the member is destroyed as usual after this body.
    folder_.release();  // never removed through Wine
  }
}

bool HostileFolder::Make(const std::wstring& folder, const std::string& name, const char* kind,
                         const std::string& hostTarget) const {
  const std::string hostFolder = kvtest::HostPath(Join(folder));
  if (hostFolder.empty()) return false;
  // The name is joined with the host's separator, so a backslash in it stays a plain character of
  // one single name.
  const std::string entry = hostFolder + "/" + name;
  const std::string what = kind;
  // An unknown kind matches none of the tests below, so the method returns false without waiting.
  bool started = false;
  if (what == "file") started = kvtest::RunHostProgram(L"/usr/bin/touch", {entry});
  if (what == "folder") started = kvtest::RunHostProgram(L"/bin/mkdir", {entry});
  if (what == "pipe") started = kvtest::RunHostProgram(L"/usr/bin/mkfifo", {entry});
  if (what == "link") started = kvtest::RunHostProgram(L"/bin/ln", {"-s", hostTarget, entry});
  return started && kvtest::Eventually([&] {
           // The folder is listed instead of opening the entry by name, because a lookup could
           // resolve the name to another place or open a device.
           const std::vector<std::wstring> names = NamesIn(Join(folder));
           return std::find(names.begin(), names.end(), kvtest::Wide(name)) != names.end();
         });
}

bool HostileFolder::Remove(const std::wstring& folder, const std::string& name) const {
  // The host path of the folder, then the name as it stands: Wine would resolve a name such as
  // "..\..\x" in a whole Windows path.
  const std::string hostFolder = kvtest::HostPath(Join(folder));
  if (hostFolder.empty()) return false;
  // With -f an entry that is already absent is no error, so the listing that follows decides the
  // result.
  return kvtest::RunHostProgram(L"/bin/rm", {"-rf", hostFolder + "/" + name}) &&
         kvtest::Eventually([&] {
           const std::vector<std::wstring> names = NamesIn(Join(folder));
           return std::find(names.begin(), names.end(), kvtest::Wide(name)) == names.end();
         });
}

std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  // A folder that cannot be listed gives the same empty list as one that holds nothing.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Enumeration order depends on the file system; sorting by code unit lets tests compare whole
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ErrorOf(const std::function<void()>& body) {
  try {
    // Only exceptions derived from std::exception become text; anything else passes through to the
    // test.
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no exception)";
}

PluginManifest Manifest(const std::string& id, std::vector<std::string> requires_,
                        std::vector<std::string> conflicts, std::vector<std::string> exclusive) {
  PluginManifest manifest;
  manifest.id = id;
  manifest.name = "Name " + id;
  // The lists arrive by value, so they can be moved into the manifest without a second copy.
  manifest.required = std::move(requires_);
  manifest.conflicts = std::move(conflicts);
  manifest.exclusive = std::move(exclusive);
  return manifest;
}

}  // namespace modlibtest
