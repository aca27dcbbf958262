// The plugin preflight of the mod selector: every mod's manifest and the load-order rules of the
// enabled plugins, checked without loading any DLL (their initialization is the game's plugin
// host's affair).
#include "setup/setup.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup/modlib/modlib.h"

namespace {

// Turns each mod folder into a status row for the list. modsel_PreflightRow judges one folder by
// itself and hands back the manifest of an enabled plugin; modsel_PreflightOrder then judges those
// manifests together and overwrites the rows of plugins with a problem. The order check must
// therefore come after the row checks. modsel_PreflightPlugins runs both passes in one call.
bool HasDllFile(const std::wstring& folder) {
  for (const auto& [relative, full] : modsel_WalkModTree(folder)) {
    (void)full;
    const size_t dot = relative.find_last_of(L'.');
    const size_t slash = relative.find_last_of(L"\\/");
    // A dot before the last slash belongs to a folder name: in "v1.2\readme" the dot is at 2 and
    // the slash at 4, so the file has no extension.
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) continue;
    std::wstring extension = relative.substr(dot);
    for (wchar_t& c : extension) {
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    if (extension == L".dll") return true;
  }
  return false;
}

}  // namespace

// Failures derived from std::exception become an "Error" row instead of leaving the function. The
// output manifest is set just for an enabled mod whose manifest parsed and whose details
// converted, so a broken plugin never reaches the order check.
PluginStatusRow modsel_PreflightRow(const ModListEntry& entry,
                                    std::optional<PluginManifest>* enabledManifest) {
  PluginStatusRow row;
  enabledManifest->reset();
  try {
    std::optional<PluginManifest> manifest = modsel_ParsePluginManifest(entry.folder_path);
    if (!manifest) {
      if (HasDllFile(entry.folder_path)) {
        row.status = L"DLL";
        row.details =
            L"Legacy or dependency DLL files.\nNo [Plugin] manifest is present. Windows or "
            L"another module must load these files; the plugin host does not initialize them.";
      }
      // With neither manifest nor DLL the row keeps its default values.
      return row;
    }
    const std::string details =
        manifest->name + "\nID: " + manifest->id + "\nPlugin Interface: 1\nLibrary: " +
        manifest->library + "\n\n" +
        (entry.enabled ? "Preflight passed. DLL initialization is checked when the game starts."
                       : "Disabled. Enable this mod to check its requirements.");
    row.details = modsel_Utf8ToWide(details);
    row.status = entry.enabled ? L"Ready" : L"Plugin";
    if (entry.enabled) *enabledManifest = std::move(manifest);
  } catch (const std::exception& error) {
    row.status = L"Error";
    // The error text may itself fail to convert from UTF-8, hence the second try with a fixed
    // text.
    try {
      row.details = modsel_Utf8ToWide(error.what());
    } catch (const std::exception&) {
      row.details = L"The plugin manifest could not be read.";
    }
  }
  return row;
}

// Each pair holds a row index and its manifest, in load order. The index is needed because
// disabled mods leave gaps: with entries 0 and 2 enabled, problem 1 belongs to row 2.
void modsel_PreflightOrder(const std::vector<std::pair<size_t, PluginManifest>>& enabled,
                           std::vector<PluginStatusRow>* rows) {
  std::vector<PluginManifest> manifests;
  manifests.reserve(enabled.size());
  for (const auto& item : enabled) manifests.push_back(item.second);
  const std::vector<std::string> problems = modsel_ResolvePluginOrder(manifests);
  for (size_t k = 0; k < enabled.size(); ++k) {
    std::string problem = k < problems.size() ? problems[k] : std::string();
    // The game's plugin host refuses a longer list whole, so the plugins past the limit are
    // named here rather than left for a launch that must fail.
    if (k >= kModMaxEnabledPlugins) {
      if (!problem.empty()) problem += "\n";
      problem += "More than " + std::to_string(kModMaxEnabledPlugins) +
                 " plugins are enabled; this one is past the limit in load order. Disable some "
                 "plugins.";
    }
    // A plugin without a problem keeps the row that modsel_PreflightRow gave it.
    if (problem.empty() || enabled[k].first >= rows->size()) continue;
    PluginStatusRow& row = (*rows)[enabled[k].first];
    row.status = L"Error";
    try {
      row.details = modsel_Utf8ToWide(enabled[k].second.name + "\n\n" + problem);
    } catch (const std::exception& error) {
      row.details = modsel_Utf8ToWide(error.what());
    }
  }
}

std::vector<PluginStatusRow> modsel_PreflightPlugins(const ModList& list) {
  std::vector<PluginStatusRow> rows(list.entries.size());
  std::vector<std::pair<size_t, PluginManifest>> enabled;
  for (size_t i = 0; i < list.entries.size(); ++i) {
    std::optional<PluginManifest> manifest;
    rows[i] = modsel_PreflightRow(list.entries[i], &manifest);
    if (manifest) enabled.emplace_back(i, std::move(*manifest));
  }
  modsel_PreflightOrder(enabled, &rows);
  return rows;
}
