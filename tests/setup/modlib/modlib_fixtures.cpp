// Fixture builders of the mod library's tests.
#include "setup/modlib/modlib_fixtures.h"

#include <windows.h>

#include <exception>

namespace modlibtest {

std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string RawArchive(uint32_t count, const std::vector<std::pair<uint32_t, uint64_t>>& rows,
                       const std::string& data) {
  std::string bytes = U32(count) + U32(0);
  for (const auto& [size, id] : rows) {
    bytes += U32(size) + U32(static_cast<uint32_t>(id >> 32)) + U32(static_cast<uint32_t>(id));
  }
  return bytes + data;
}

std::string BuildArchive(const std::vector<Asset>& assets, ArchiveShape shape) {
  std::string bytes = U32(static_cast<uint32_t>(assets.size())) + U32(shape.header_word);
  for (const Asset& asset : assets) {
    bytes += U32(static_cast<uint32_t>(asset.bytes.size())) +
             U32(static_cast<uint32_t>(asset.id >> 32)) + U32(static_cast<uint32_t>(asset.id));
  }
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

std::string ErrorOf(const std::function<void()>& body) {
  try {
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
  manifest.required = std::move(requires_);
  manifest.conflicts = std::move(conflicts);
  manifest.exclusive = std::move(exclusive);
  return manifest;
}

}  // namespace modlibtest
