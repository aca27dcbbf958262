// modcompatibility.ini beside the program: the gameplay switches, their tables, the permadeath
// save profile and the contract list, read once at start-up before guest memory exists. An
// invalid file never degrades to defaults: every violation ends the process with exit code 86.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "runtime/mods/mods_internal.h"
#include "setup/modlib/modlib.h"

ModCompatibilityConfig mod_Config;

namespace {

// Section buffers of the profile reader, in bytes.
constexpr uint32_t kHashedSectionBytes = 65536;
constexpr uint32_t kScriptSectionBytes = 32768;
// Keys of the script sections are shorter than this.
constexpr size_t kScriptKeyLimit = 128;
// Hashed-section keys are at most this long.
constexpr size_t kHashedKeyLimit = 255;
// The save profile holds at most this many characters.
constexpr size_t kSaveProfileLimit = 62;

struct FactionName {
  const char* name;
  int32_t code;
};
constexpr FactionName kFactionNames[] = {
    {"nk", kModFactionNk},       {"sk", kModFactionSk},         {"mafia", kModFactionMafia},
    {"china", kModFactionChina}, {"allies", kModFactionAllies}, {"civilian", kModFactionCivilian},
};

int32_t FactionCode(std::string_view name) {
  for (const FactionName& faction : kFactionNames) {
    if (mod_SameName(name, faction.name)) return faction.code;
  }
  return kModFactionNone;
}

// The lenient reading of an integer key: the leading decimal digits (an optional sign first);
// missing or without digits is 0. Large values stay large rather than wrapping round to 1.
int64_t LenientInteger(const ModIniFile& file, const char* key) {
  const std::optional<std::string> value = mod_IniValue(file, "Mods", key);
  if (!value.has_value()) return 0;
  size_t i = 0;
  bool negative = false;
  if (i < value->size() && ((*value)[i] == '-' || (*value)[i] == '+')) {
    negative = (*value)[i] == '-';
    ++i;
  }
  int64_t number = 0;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    if (number < (int64_t{1} << 40)) number = number * 10 + ((*value)[i] - '0');
  }
  return negative ? -number : number;
}

// A section that must fit its buffer, else `tooLarge` is fatal.
const std::vector<std::string>& ScriptSection(const ModIniFile& file, const char* section,
                                              const char* tooLarge) {
  const std::vector<std::string>* lines = mod_IniSection(file, section, kScriptSectionBytes);
  if (lines == nullptr) mod_CompatFatal(tooLarge);
  return *lines;
}

bool IsSwitchValue(std::string_view value) {
  return value == "0" || value == "1";
}

// [ThrowableC4]: template_name=0 or 1.
void ReadThrowableC4(const ModIniFile& file) {
  for (const std::string& line :
       ScriptSection(file, "ThrowableC4", "[ThrowableC4] is too large.")) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0 || equals >= kScriptKeyLimit ||
        !IsSwitchValue(std::string_view(line).substr(equals + 1))) {
      mod_CompatFatal("ThrowableC4 requires template_name=0 or 1.");
    }
    const std::string_view key = std::string_view(line).substr(0, equals);
    if (!mod_IsValidTemplateName(key) || mod_Config.throwableC4Count >= kModScriptRows) {
      mod_CompatFatal("Invalid or excessive throwable C4 mappings.");
    }
    const uint32_t hash = TemplateNameHash(key);
    for (uint32_t i = 0; i < mod_Config.throwableC4Count; ++i) {
      if (mod_Config.throwableC4Hashes[i] == hash) {
        mod_CompatFatal("Duplicate throwable C4 template/hash.");
      }
    }
    mod_Config.throwableC4Hashes[mod_Config.throwableC4Count] = hash;
    mod_Config.throwableC4Values[mod_Config.throwableC4Count] = line[equals + 1] == '1' ? 1 : 0;
    ++mod_Config.throwableC4Count;
  }
}

// [VoicePacks]: template_name=effect_set_name.
void ReadVoicePacks(const ModIniFile& file) {
  for (const std::string& line : ScriptSection(file, "VoicePacks", "[VoicePacks] is too large.")) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0 || equals >= kScriptKeyLimit ||
        !mod_IsValidTemplateName(std::string_view(line).substr(equals + 1))) {
      mod_CompatFatal("VoicePacks requires template_name=effect_set_name.");
    }
    const std::string_view key = std::string_view(line).substr(0, equals);
    if (!mod_IsValidTemplateName(key) || mod_Config.voicePackCount >= kModScriptRows) {
      mod_CompatFatal("Invalid or excessive voice pack mappings.");
    }
    const uint32_t hash = TemplateNameHash(key);
    for (uint32_t i = 0; i < mod_Config.voicePackCount; ++i) {
      if (mod_Config.voicePacks[i].templateHash == hash) {
        mod_CompatFatal("Duplicate voice template/hash.");
      }
    }
    mod_Config.voicePacks[mod_Config.voicePackCount++] = {
        hash, TemplateNameHash(std::string_view(line).substr(equals + 1))};
  }
}

// A profile names the permadeath record file "<profile>.latest-save"; a reserved device name
// before the first dot would make that the device. The plugin id rule of the mod library refuses
// exactly those names among texts of its own characters, which a valid profile's part before
// the dot always is.
bool IsDeviceName(std::string_view profile) {
  const std::string_view stem = profile.substr(0, profile.find('.'));
  return !stem.empty() && !modsel_IsValidPluginId(stem);
}

// [Permadeath] save_profile, lower-cased.
void ReadSaveProfile(const ModIniFile& file) {
  std::string profile = mod_IniValue(file, "Permadeath", "save_profile").value_or("");
  // Read into 64 bytes: longer values arrive cut to 63 characters (and are then refused).
  if (profile.size() >= kModSaveProfileBytes) profile.resize(kModSaveProfileBytes - 1);
  profile = modsel_AsciiLower(profile);
  if (!profile.empty() && (!mod_IsValidTemplateName(profile) ||
                           profile.size() > kSaveProfileLimit || IsDeviceName(profile))) {
    mod_CompatFatal("Invalid [Permadeath] save_profile (1-62 ASCII letters/digits/._-).");
  }
  std::memcpy(mod_Config.saveProfile, profile.c_str(), profile.size() + 1);
}

// The program's own path.
std::optional<std::wstring> ProgramPath() {
  std::vector<wchar_t> module(32768);
  const DWORD length =
      GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  if (length == 0 || length >= module.size()) return std::nullopt;
  return std::wstring(module.data(), length);
}

// The file's bytes in pieces, from where its handle stands to its end.
class FileChunks {
 public:
  explicit FileChunks(HANDLE file) : file_(file), buffer_(kChunkBytes) {}
  bool operator()(const std::function<void(std::string_view)>& consume) {
    for (;;) {
      DWORD read = 0;
      if (ReadFile(file_, buffer_.data(), kChunkBytes, &read, nullptr) == 0) return false;
      if (read == 0) return true;
      consume(std::string_view(buffer_.data(), read));
    }
  }

 private:
  static constexpr DWORD kChunkBytes = 65536;
  HANDLE file_;
  std::vector<char> buffer_;
};

}  // namespace

const ModIniSchema& mod_SettingsSchema() {
  static const ModIniSchema schema = {
      {"Mods",
       0,
       {"throwable_c4", "custom_voice_packs", "permadeath", "permanent_contract_failure",
        "exops_followers", "extended_graphics_memory", "expanded_world_properties",
        "faction_support", "impact_stun_ammo", "extra_grenade_slot"}},
      {"Permadeath", 0, {"save_profile"}},
      {"SupportFactions", kHashedSectionBytes, {}},
      {"ImpactStunAmmo", kHashedSectionBytes, {}},
      {"ThrowableC4", kScriptSectionBytes, {}},
      {"VoicePacks", kScriptSectionBytes, {}},
      {"PermanentContractFailure", kScriptSectionBytes, {}},
  };
  return schema;
}

std::optional<ModIniFile> mod_ReadIniFile(const std::wstring& path, const ModIniSchema& schema) {
  if (path.empty()) return std::nullopt;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    mod_CompatFatal("modcompatibility.ini cannot be read.");
  }
  // Closed on every way out, a failed allocation included.
  const std::unique_ptr<void, decltype(&CloseHandle)> closer(file, &CloseHandle);
  // The size is judged before anything is read.
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) == 0 || size.QuadPart >= (int64_t{1} << 30)) {
    mod_CompatFatal("modcompatibility.ini cannot be read.");
  }
  FileChunks chunks(file);
  bool read = false;
  ModIniFile parsed = mod_ParseIniChunks(
      [&](const std::function<void(std::string_view)>& consume) {
        read = chunks(consume);
        return read;
      },
      schema);
  if (!read) mod_CompatFatal("modcompatibility.ini cannot be read.");
  return parsed;
}

bool mod_IsValidTemplateName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

void mod_ExitWithLine(const std::string& line) {
  // The line may echo the file's own text: control characters are shown escaped, so it cannot
  // break the line or send terminal sequences.
  const std::string shown = xbox_LogSafeText(line);
  std::fprintf(stderr, "%s\n", shown.c_str());
  std::fflush(stderr);
  // With logging off standard error is "NUL": without the box the game would just vanish.
  if (host_EnvSwitch(kModQuietExitSwitch) == nullptr) {
    MessageBoxA(nullptr, shown.c_str(), "Kestrion", MB_OK | MB_ICONERROR);
  }
  xbox_OrderlyExit(kModExitCode);
}

void mod_CompatFatalEntry(const char* section, std::string_view entry) {
  mod_ExitWithLine("[MOD-COMPATIBILITY] Invalid [" + std::string(section) +
                   "] entry: " + std::string(entry));
}

void mod_CompatFatal(const char* message) {
  mod_ExitWithLine(std::string("[mod-compatibility] ") + message);
}

bool mod_ReadFeatureSwitch(const ModIniFile& file, const char* key) {
  std::string value = mod_IniValue(file, "Mods", key).value_or("0");
  if (value.size() > 15) value.resize(15);  // read into 16 bytes
  if (!IsSwitchValue(value)) mod_CompatFatal("Gameplay feature switches must be 0 or 1.");
  return value == "1";
}

void mod_CompatReadHashedSection(const ModIniFile& file, const char* section, ModHashRow* table,
                                 uint32_t* count, bool factionMode) {
  const std::vector<std::string>* lines = mod_IniSection(file, section, kHashedSectionBytes);
  if (lines == nullptr) mod_CompatFatalEntry(section, "section too large");
  for (const std::string& line : *lines) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) mod_CompatFatalEntry(section, line);
    const std::string_view key = std::string_view(line).substr(0, equals);
    if (key.size() > kHashedKeyLimit) mod_CompatFatalEntry(section, "identifier too long");
    for (char c : key) {
      const uint8_t byte = static_cast<uint8_t>(c);
      if (byte < 33 || byte > 126) {
        mod_CompatFatalEntry(section, "identifiers must be printable ASCII without spaces");
      }
    }
    const std::string_view value = std::string_view(line).substr(equals + 1);
    int32_t code = 0;
    if (factionMode) {
      code = FactionCode(value);
      if (code == kModFactionNone) mod_CompatFatalEntry(section, line);
    } else if (IsSwitchValue(value)) {
      code = value == "1" ? 1 : 0;
    } else {
      mod_CompatFatalEntry(section, line);
    }
    const uint32_t hash = TemplateNameHash(key);
    for (uint32_t i = 0; i < *count; ++i) {
      if (table[i].hash == hash) mod_CompatFatalEntry(section, "duplicate identifier/hash");
    }
    if (*count >= kModHashedRows) mod_CompatFatalEntry(section, "too many entries");
    table[(*count)++] = {hash, code};
  }
}

void mod_LoadScriptFeatures(const ModIniFile& file) {
  mod_Config.permadeathResetPending.exchange(0);
  mod_Config.throwableC4Count = 0;
  mod_Config.voicePackCount = 0;

  mod_Config.throwableC4 = mod_ReadFeatureSwitch(file, "throwable_c4");
  if (mod_Config.throwableC4) ReadThrowableC4(file);
  mod_Config.customVoicePacks = mod_ReadFeatureSwitch(file, "custom_voice_packs");
  if (mod_Config.customVoicePacks) ReadVoicePacks(file);
  mod_Config.permadeath = mod_ReadFeatureSwitch(file, "permadeath");
  mod_Config.permanentContractFailure = mod_ReadFeatureSwitch(file, "permanent_contract_failure");
  mod_Config.exopsFollowers = mod_ReadFeatureSwitch(file, "exops_followers");

  ReadSaveProfile(file);
  if (mod_Config.permadeath && mod_Config.saveProfile[0] == '\0') {
    mod_CompatFatal("permadeath=1 requires [Permadeath] save_profile.");
  }

  static const std::vector<std::string> kNoContracts;
  const std::vector<std::string>& contractLines =
      mod_Config.permanentContractFailure
          ? ScriptSection(file, "PermanentContractFailure", "[PermanentContractFailure] is too large.")
          : kNoContracts;
  std::string text;
  mod_BuildLuaConfigText(mod_Config.permadeath != 0, mod_Config.exopsFollowers != 0,
                         mod_Config.permanentContractFailure != 0, contractLines, kModLuaTextBytes,
                         &text);
  mod_StoreLuaConfigText(text);
}

namespace {

// The settings of a parsed file into mod_Config and the Lua text.
void LoadSettings(const ModIniFile& file) {
  mod_Config.extendedGraphicsMemory = 0;
  mod_Config.expandedWorldProperties = 0;
  mod_Config.factionSupport = 0;
  mod_Config.impactStunAmmo = 0;
  mod_Config.extraGrenadeSlot = 0;
  mod_Config.supportFactionCount = 0;
  mod_Config.impactStunAmmoCount = 0;

  mod_LoadScriptFeatures(file);

  mod_Config.extendedGraphicsMemory = LenientInteger(file, "extended_graphics_memory") == 1;
  mod_Config.expandedWorldProperties = LenientInteger(file, "expanded_world_properties") == 1;
  mod_Config.factionSupport = LenientInteger(file, "faction_support") == 1;
  mod_Config.impactStunAmmo = LenientInteger(file, "impact_stun_ammo") == 1;
  mod_Config.extraGrenadeSlot = LenientInteger(file, "extra_grenade_slot") == 1;

  if (mod_Config.factionSupport) {
    mod_CompatReadHashedSection(file, "SupportFactions", mod_Config.supportFactions,
                                &mod_Config.supportFactionCount, true);
  }
  if (mod_Config.impactStunAmmo) {
    mod_CompatReadHashedSection(file, "ImpactStunAmmo", mod_Config.impactStunAmmoTemplates,
                                &mod_Config.impactStunAmmoCount, false);
  }
  // An ammo template cannot be both impact stun and throwable C4.
  for (uint32_t i = 0; i < mod_Config.impactStunAmmoCount; ++i) {
    const ModHashRow& row = mod_Config.impactStunAmmoTemplates[i];
    if (row.value == 1 && mod_ThrowableC4Value(row.hash) == 1) {
      mod_CompatFatalEntry("ThrowableC4", "ammo is also enabled in ImpactStunAmmo");
    }
  }
}

}  // namespace

void mod_LoadCompatibilityFile(const std::wstring& path) {
  // Running out of memory is one more way for the file to be refused, never an unhandled end.
  // The sections are kept while the file is read, so every allocation of the settings' reading
  // happens under this one line.
  try {
    LoadSettings(mod_ReadIniFile(path, mod_SettingsSchema()).value_or(ModIniFile{}));
  } catch (const std::bad_alloc&) {
    mod_CompatFatal("out of memory");
  }
}

std::optional<std::wstring> mod_CompatibilityPathFor(const std::wstring& program) {
  const size_t cut = program.rfind(L'\\');
  if (cut == std::wstring::npos) return std::nullopt;
  const std::wstring path = program.substr(0, cut + 1) + kModCompatibilityFileName;
  if (program.size() < kModPathLimit && path.size() < kModPathLimit) return path;
  // Too long for the profile reader's path; a file there must not silently read as all off.
  std::wstring longPath = path;
  if (longPath.rfind(L"\\\\?\\", 0) != 0) {
    longPath = path.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + path.substr(2) : L"\\\\?\\" + path;
  }
  if (GetFileAttributesW(longPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
    mod_CompatFatal(
        "modcompatibility.ini cannot be read: its path must be shorter than 260 characters.");
  }
  return std::nullopt;
}

void mod_LoadCompatibility() {
  const std::optional<std::wstring> program = ProgramPath();
  const std::optional<std::wstring> path =
      program.has_value() ? mod_CompatibilityPathFor(*program) : std::nullopt;
  mod_LoadCompatibilityFile(path.value_or(std::wstring()));
  xbox_SetExtendedBank(mod_Config.extendedGraphicsMemory != 0);
}

const char* mod_SaveProfile() {
  return mod_Config.saveProfile;
}

void mod_ResetForTests() {
  mod_ResetGameplayState();
  ModCompatibilityConfig& c = mod_Config;
  c.extendedGraphicsMemory = c.expandedWorldProperties = c.factionSupport = 0;
  c.impactStunAmmo = c.extraGrenadeSlot = c.throwableC4 = c.customVoicePacks = 0;
  c.permadeath = c.permanentContractFailure = c.exopsFollowers = 0;
  c.supportFactionCount = c.impactStunAmmoCount = c.throwableC4Count = c.voicePackCount = 0;
  c.saveProfile[0] = '\0';
  c.permadeathResetPending.exchange(0);
  mod_StoreLuaConfigText("");
}
