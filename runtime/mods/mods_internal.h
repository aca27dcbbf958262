// Private state of the mods folder: the reader of modcompatibility.ini, the fatal ends of the
// settings and of the gameplay switches, the Lua text builder and the loader of a given file.
// Only the files of runtime/mods (and their tests) include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/mods/mods.h"

// The exit code of every failure of the settings and of the mod pools.
inline constexpr uint32_t kModExitCode = 86;
// Present: the exit-86 ends show no message box (the line on standard error stays).
inline constexpr char kModQuietExitSwitch[] = "KESTRION_TEST_QUIET_MOD_EXIT";
// The name of the settings file beside the program.
inline constexpr wchar_t kModCompatibilityFileName[] = L"modcompatibility.ini";
// Paths of the settings file hold fewer characters than this.
inline constexpr size_t kModPathLimit = 260;

// What the settings read of the file: a section read whole as a list within a buffer of
// `listBytes` (with the profile reader's NULs), or (listBytes 0) only the named keys of a
// section. Nothing else of the file is kept.
struct ModIniWanted {
  std::string_view section;
  uint32_t listBytes;
  std::vector<std::string_view> keys;
};
using ModIniSchema = std::vector<ModIniWanted>;

// The settings file with Windows private-profile semantics: section and key names compared
// without regard to ASCII case, lines and the name and value around '=' trimmed of blanks, ';'
// lines are comments, the first section of a name and the first key of a name count.
struct ModIniFile {
  struct Section {
    std::string name;
    // "name=value" (or the name alone for a line without '='), in file order: every line of a
    // list section, the first line of each asked-for key of a key section.
    std::vector<std::string> lines;
    uint64_t listBytes;  // a list section's lines, each with its NUL, as far as they were read
    bool cut;            // the list did not fit its buffer: no line of it is kept
  };
  std::vector<Section> sections;
};

// The sections and keys that the settings read.
const ModIniSchema& mod_SettingsSchema();
// True when the names are equal with ASCII letters compared without regard to case.
bool mod_SameName(std::string_view a, std::string_view b);
// Hands the file's bytes, in pieces and in order, to the function it is given; false when they
// could not be read.
using ModIniChunkSource = std::function<bool(const std::function<void(std::string_view)>&)>;
// Parses a settings file from its bytes: UTF-16 after a UTF-16 byte-order mark (either order),
// else the bytes as they stand after an optional UTF-8 mark; a carriage return, a line feed or
// both end a line. Empty when the source fails. Throws std::bad_alloc when memory runs out.
ModIniFile mod_ParseIniChunks(const ModIniChunkSource& source, const ModIniSchema& schema);
// A settings file by its path; nullopt when there is no path or no file. Any other failure to
// read it, and a file of 1 GiB or more, is fatal.
std::optional<ModIniFile> mod_ReadIniFile(const std::wstring& path, const ModIniSchema& schema);
// A key of a section, trimmed, without a pair of quotes around it; nullopt when the section or
// key is missing or the key's line has no '='.
std::optional<std::string> mod_IniValue(const ModIniFile& file, std::string_view section,
                                        std::string_view key);
// The lines of a section as the profile reader hands them over (each line and its NUL), kept in
// `file`; null when that list comes to `bufferBytes` - 2 characters or more, which the reader
// reports for a list it had to cut (the section is too large). A missing section reads as empty.
const std::vector<std::string>* mod_IniSection(const ModIniFile& file, std::string_view section,
                                               uint32_t bufferBytes);

// The strict [Mods] reader: "0" or "1" (default "0"), anything else is fatal.
bool mod_ReadFeatureSwitch(const ModIniFile& file, const char* key);
// The reader of [SupportFactions] (faction mode) and [ImpactStunAmmo] into a table of at most
// kModHashedRows rows.
void mod_CompatReadHashedSection(const ModIniFile& file, const char* section, ModHashRow* table,
                                 uint32_t* count, bool factionMode);
// The strict switches, [ThrowableC4], [VoicePacks], [Permadeath], [PermanentContractFailure] and
// the Lua text.
void mod_LoadScriptFeatures(const ModIniFile& file);
// The settings file beside a program: nullopt when the program's path has no backslash, or when
// it or the file's path has 260 characters or more; in that last case a file that exists there
// is fatal.
std::optional<std::wstring> mod_CompatibilityPathFor(const std::wstring& program);
// The settings of a given file into mod_Config and the Lua text (a missing file: every feature
// off); fatal cases end the process. Does not select the guest RAM bank.
void mod_LoadCompatibilityFile(const std::wstring& path);

// Builds the Lua text into `text` from the switches and the contract lines (each line "id=0|1")
// within `capacity` bytes with its NUL; fatal cases end the process.
void mod_BuildLuaConfigText(bool permadeath, bool followers, bool contracts,
                            const std::vector<std::string>& contractLines, uint32_t capacity,
                            std::string* text);
// Keeps a built text as the Lua configuration text.
void mod_StoreLuaConfigText(const std::string& text);
// The built-in mod API chunk (the embedded .lua file).
std::string_view mod_ApiChunk();

// "[MOD-COMPATIBILITY] Invalid [%s] entry: %s", then the end with 86.
[[noreturn]] void mod_CompatFatalEntry(const char* section, std::string_view entry);
// "[mod-compatibility] %s", then the end with 86.
[[noreturn]] void mod_CompatFatal(const char* message);
// One line (with its line feed) on standard error, flushed; the message box (caption
// "Kestrion", error icon, the line's text) unless the quiet switch is present; then the orderly
// exit with 86.
[[noreturn]] void mod_ExitWithLine(const std::string& line);

// Puts the settings, the Lua text and the run-time state of the gameplay switches back to their
// start values (tests; the runtime loads once).
void mod_ResetForTests();
// Empties the throwable C4 tracking list and clears its changed flag.
void mod_ResetThrowableC4Tracking();
// Forgets the run-time state of the gameplay switches (tracking and grenade lists, the mod
// world-property pool); guest blocks are not freed.
void mod_ResetGameplayState();

// ---- Guest access of the gameplay switches ----

// The guest address of a field `offset` bytes past `address` when the structure from `address`
// to the field's end passes the guest pointer rule; 0 otherwise (0 never passes the rule).
inline uint32_t mod_GuestField(uint32_t address, uint32_t offset, uint64_t bytes) {
  if (!guest_IsPointerRange(address, uint64_t{offset} + bytes)) return 0;
  return address + offset;
}
// Reads the word at address + offset after the pointer rule; false (and nothing read) otherwise.
inline bool mod_ReadGuestU32(uint32_t address, uint32_t offset, uint32_t* value) {
  const uint32_t field = mod_GuestField(address, offset, 4);
  if (field == 0) return false;
  *value = guest_ReadU32(field);
  return true;
}
