// The rules of plugin manifests that need no file system: plugin ids, id lists, relative plugin
// paths and the text of `mod.ini` with its `[Plugin]` section.
#include "setup/modlib/modlib_local.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace {

// Parses and checks manifest text that is already in memory, reporting most faults by exception.
// modsel_ReadManifestKeys turns the bytes into lower-cased keys with trimmed values,
// modsel_ManifestFromKeys builds a manifest from them and checks id, interface number and library
// path, and modsel_ManifestLists fills in the three id lists in a separate call. One id rule
// serves plugin ids, list entries and the stem of each path component, so device names are refused
// in all three places.
const std::set<std::string, std::less<>>& ReservedDeviceNames() {
  static const std::set<std::string, std::less<>> names = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  return names;
}

// Compared with keys after lower-casing, so an entry added here must be lowercase or it will never
// match.
const std::set<std::string, std::less<>>& AllowedPluginKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "id", "name", "library", "apiversion", "requires", "conflicts", "exclusive"};
  return keys;
}

bool IsPathSeparator(char c) {
  return c == '\\' || c == '/';
}

// Splits at runs of '\' and '/'; empty components appear only at the start or the end.
std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character, so the final component is pushed by the same code. An
  // empty path gives one empty component.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || IsPathSeparator(path[i])) {
      parts.push_back(path.substr(start, i - start));
      while (i + 1 < path.size() && IsPathSeparator(path[i + 1])) ++i;
      start = i + 1;
    }
  }
  return parts;
}

// Null means the key is absent; a key with nothing after '=' gives a pointer to an empty string.
// The pointer leads into `keys` and must not outlive it.
const std::string* FindValue(const ManifestKeys& keys, const char* key) {
  auto it = keys.values.find(key);
  return it == keys.values.end() ? nullptr : &it->second;
}

}  // namespace

bool modsel_IsReservedDeviceName(std::string_view lowerName) {
  return ReservedDeviceNames().count(lowerName) != 0;
}

// Uppercase letters fail, so callers that accept them must lower-case first. The device name test
// is on the whole text: "com1" is refused, "com10" passes.
bool modsel_IsValidPluginId(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return !modsel_IsReservedDeviceName(text);
}

// Keeps the order of the text. Empty text is an empty list, but an empty entry is an error: both
// "a,,b" and "a," throw.
std::vector<std::string> modsel_ParseIdList(std::string_view text) {
  static const char kListMessage[] = "Lists require unique lowercase IDs separated by commas.";
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry = modsel_TrimText(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!modsel_IsValidPluginId(entry)) throw std::runtime_error(kListMessage);
    ids.push_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Repeats are found in a sorted copy: a long list costs n log n, not n squared.
  std::vector<std::string_view> sorted(ids.begin(), ids.end());
  // The views point into the strings of `ids`, which must not change while `sorted` is in use.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::runtime_error(kListMessage);
  }
  return ids;
}

bool modsel_IsSafePluginPath(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    switch (c) {
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case '\r':
      case '\n':
        return false;
      default:
        break;
    }
  }
  // The one fault that throws here instead of returning false.
  if (!modsel_IsValidUtf8(text)) throw std::runtime_error("Text must be valid UTF-8.");
  // ':' is already refused, so no drive or device prefix remains; a leading separator is a root
  // directory or the start of a server prefix.
  if (IsPathSeparator(text.front())) return false;
  for (std::string_view component : SplitComponents(text)) {
    // With a leading separator already refused, an empty component can only come from a trailing
    // one.
    if (component.empty() || component == "." || component == "..") return false;
    // Windows drops trailing dots and spaces from a name, so the checked text and the opened file
    // could differ.
    if (component.back() == '.' || component.back() == ' ') return false;
    // The stem ends at the first dot, because Windows reserves device names with an extension too:
    // "con.x.dll" has the stem "con" and is refused. Lower-casing lets paths contain capitals.
    const std::string stem = modsel_AsciiLower(component.substr(0, component.find('.')));
    if (!modsel_IsValidPluginId(stem)) return false;
  }
  return true;
}

std::vector<std::string> modsel_PluginPathComponents(std::string_view path) {
  std::vector<std::string> result;
  for (std::string_view component : SplitComponents(path)) {
    if (!component.empty()) result.emplace_back(component);
  }
  return result;
}

// Lines outside [Plugin] are skipped unread, except that section headers must be well formed
// everywhere.
ManifestKeys modsel_ReadManifestKeys(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xEF &&
      static_cast<uint8_t>(bytes[1]) == 0xBB && static_cast<uint8_t>(bytes[2]) == 0xBF) {
    bytes.remove_prefix(3);
  }
  if (!modsel_IsValidUtf8(bytes)) throw std::runtime_error("Text must be valid UTF-8.");
  if (bytes.find('\0') != std::string_view::npos) {
    throw std::runtime_error("mod.ini must be UTF-8 without NUL bytes.");
  }

  ManifestKeys keys;
  bool insidePlugin = false;
  size_t start = 0;
  while (start <= bytes.size()) {
    const size_t end = bytes.find('\n', start);
    const std::string line = modsel_TrimText(
        bytes.substr(start, end == std::string_view::npos ? bytes.npos : end - start));
    // One past the size ends the loop. A text that ends in a newline leaves start equal to the
    // size and gives one more, empty line.
    start = end == std::string_view::npos ? bytes.size() + 1 : end + 1;

    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.size() < 2 || line.back() != ']') throw std::runtime_error("Malformed INI section.");
      const std::string section =
          modsel_AsciiLower(modsel_TrimText(line.substr(1, line.size() - 2)));
      insidePlugin = section == "plugin";
      if (insidePlugin) {
        if (keys.has_plugin_section) throw std::runtime_error("Duplicate [Plugin] section.");
        keys.has_plugin_section = true;
      }
      continue;
    }
    if (!insidePlugin) continue;
    // Only the first '=' splits, and comments are recognised only at the start of a line: "name =
    // A ; B=C" gives the value "A ; B=C".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) throw std::runtime_error("Expected key=value in [Plugin].");
    const std::string key =
        modsel_AsciiLower(modsel_TrimText(std::string_view(line).substr(0, equals)));
    const std::string value = modsel_TrimText(std::string_view(line).substr(equals + 1));
    if (AllowedPluginKeys().count(key) == 0) {
      throw std::runtime_error("Unknown [Plugin] key: " + key);
    }
    // Keys are lower-cased by now, so "Id" and "ID" count as duplicates.
    if (!keys.values.emplace(key, value).second) {
      throw std::runtime_error("Duplicate [Plugin] key: " + key);
    }
  }
  return keys;
}

PluginManifest modsel_ManifestFromKeys(const ManifestKeys& keys, const std::wstring& folder) {
  PluginManifest manifest;
  manifest.folder = folder;
  if (const std::string* id = FindValue(keys, "id")) manifest.id = *id;
  if (const std::string* library = FindValue(keys, "library")) manifest.library = *library;
  // Checked before the name is set, since the name falls back to the id and opens the messages of
  // the later checks.
  if (!modsel_IsValidPluginId(manifest.id)) {
    throw std::runtime_error(
        "Plugin Id must be 1-64 lowercase letters, digits, underscores or hyphens (no Windows "
        "device names).");
  }
  const std::string* name = FindValue(keys, "name");
  manifest.name = name && !name->empty() ? *name : manifest.id;

  const std::string* apiVersion = FindValue(keys, "apiversion");
  // A comparison of text, not of numbers: "01" and "1.0" are refused.
  if (!apiVersion || *apiVersion != "1") {
    throw std::runtime_error(manifest.name + ": requires unsupported Plugin Interface " +
                             (apiVersion ? *apiVersion : std::string()) +
                             "; this build provides 1.");
  }

  bool safe = modsel_IsSafePluginPath(manifest.library);
  if (safe) {
    const std::string& library = manifest.library;
    size_t lastSeparator = library.find_last_of("\\/");
    size_t fileStart = lastSeparator == std::string::npos ? 0 : lastSeparator + 1;
    size_t dot = library.rfind('.');
    // The last dot must lie in the file name. In "a.dll/b" the dot is at 1 and the file name
    // starts at 6, so the path is refused.
    safe = dot != std::string::npos && dot >= fileStart &&
           modsel_AsciiLower(std::string_view(library).substr(dot)) == ".dll";
  }
  if (!safe) {
    throw std::runtime_error(manifest.name +
                             ": Library must be a relative .dll path without traversal.");
  }
  return manifest;
}

// A missing key and an empty value both give an empty list; a malformed list throws.
void modsel_ManifestLists(PluginManifest& manifest, const ManifestKeys& keys) {
  const auto list = [&](const char* key) {
    const std::string* value = FindValue(keys, key);
    return value ? modsel_ParseIdList(*value) : std::vector<std::string>();
  };
  manifest.required = list("requires");
  manifest.conflicts = list("conflicts");
  manifest.exclusive = list("exclusive");
}
