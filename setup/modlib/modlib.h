// The mod library that both programs link: plugin manifests (`mod.ini`) and their load order,
// the mod-tree walk and tree removal, mod fingerprints, and reading and merging the game's DSK
// archives. Everything a mod ships is outside input. Every failure is an exception whose text is
// the English message shown to the user; file-system failures are std::filesystem's
// filesystem_error naming the operation ("exists", "status", "file_size", "absolute",
// "create_directories", "remove_all", ...) and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Text rules and conversions (narrow strings are UTF-8, paths and wide texts UTF-16)
// ---------------------------------------------------------------------------------------------

// The text with 'A'-'Z' replaced by 'a'-'z'; every other byte unchanged.
std::string modsel_AsciiLower(std::string_view text);

// The text without leading and trailing space, tab, CR and LF (empty when made only of these).
std::string modsel_TrimText(std::string_view text);

// UTF-16 to UTF-8; empty stays empty; an unpaired surrogate throws "Invalid Unicode path.".
std::string modsel_WideToUtf8(std::wstring_view text);

// UTF-8 to UTF-16, strictly; empty stays empty; invalid UTF-8 throws "Text must be valid UTF-8.".
std::wstring modsel_Utf8ToWide(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Plugin manifests and load order
// ---------------------------------------------------------------------------------------------

// One mod's `[Plugin]` section of `mod.ini`, checked. `apiversion` is checked, not kept: the
// plugin interface has the single version 1.
struct PluginManifest {
  std::string id;                      // always passes the plugin id rule
  std::string name;                    // display name; the id when none is given
  std::string library;                 // relative path of the plugin DLL inside the mod folder
  std::vector<std::string> required;   // `requires`: ids that must be enabled and load earlier
  std::vector<std::string> conflicts;  // ids that must not be enabled together with this one
  std::vector<std::string> exclusive;  // resource names claimed by this plugin alone
  std::wstring folder;                 // absolute path of the mod folder holding `mod.ini`
};

// 1-64 bytes of 'a'-'z', '0'-'9', '_', '-', and not a reserved device name (con, nul, com1...).
bool modsel_IsValidPluginId(std::string_view text);

// Splits a comma list of ids (empty text: empty list); throws "Lists require unique lowercase IDs
// separated by commas." when a trimmed entry fails the id rule or repeats.
std::vector<std::string> modsel_ParseIdList(std::string_view text);

// The relative plugin path rule (no root, no traversal, every name up to its first dot an id in
// either case). A text that passes the length and character checks but is not valid UTF-8
// throws "Text must be valid UTF-8.".
bool modsel_IsSafePluginPath(std::string_view text);

// Reads folder\mod.ini: no value when the file is missing or has no plugin section, else the
// checked manifest. Throws on a bad manifest, its DLL missing, or a link on the DLL's path.
std::optional<PluginManifest> modsel_ParsePluginManifest(const std::wstring& modFolder);

// One problem text per manifest, in load order (empty: no problem; several joined by '\n'):
// duplicate ids, missing or later requirements, declared conflicts, shared exclusive resources.
std::vector<std::string> modsel_ResolvePluginOrder(const std::vector<PluginManifest>& manifests);

// Returns when no manifest has a problem; otherwise throws one error listing, in load order,
// every manifest with problems as name + ": " + its problems + '\n'.
void modsel_CheckPluginSet(const std::vector<PluginManifest>& manifests);

// ---------------------------------------------------------------------------------------------
// Mod-tree walk, tree removal, fingerprints
// ---------------------------------------------------------------------------------------------

// Longest path, in UTF-16 code units, created or enumerated inside mods, caches and settings.
constexpr size_t kModPathMaxLength = 258;

// Throws "A mod path is too long. Move the installation to a shorter path." past 258 code units.
void modsel_CheckPathLength(std::wstring_view path);

// Lower-cased (ASCII rule) relative path with '\' separators -> the file's full path, ordered
// by UTF-16 code units. Only regular files are listed.
using ModFileMap = std::map<std::wstring, std::wstring>;

// One regular file found by the walk: its full path and its size when it was walked.
struct ModTreeFile {
  std::wstring path;
  uint64_t size = 0;
};

// The walk's result with each file's size, keyed and ordered as ModFileMap.
using ModTreeFiles = std::map<std::wstring, ModTreeFile>;

// Every regular file below the folder (empty when the folder does not exist). Never leaves the
// folder: throws for a link or junction as the folder or anywhere below it (also a link that
// the platform shows as a plain file), for a name Windows could not hold (separators, one of
// : * ? " < > |, control characters, a final dot or space) or a reserved device name with any
// extension, for an entry that is not an ordinary disk file or folder (devices, pipes), for
// names equal but for ASCII case, and for paths longer than 258 code units. Trailing separators
// of the folder are ignored.
ModFileMap modsel_WalkModTree(const std::wstring& folder);

// The same walk, keeping each file's size for modsel_FingerprintWalkedFile.
ModTreeFiles modsel_WalkModTreeFiles(const std::wstring& folder);

// Applies the walk's rules to a folder and drops the result.
void modsel_CheckModTree(const std::wstring& folder);

// Removes a file or a folder with everything below it; returns the number of entries removed
// (0 when nothing exists there). Before anything is deleted the whole tree is checked by the
// walk's rules for links, names and entry kinds; any entry that fails them stops the removal
// with nothing deleted. Entries are deleted through handles whose final path is checked to lie
// in the tree. A directory link given as the path itself is removed as a link where the
// platform can open the link rather than its target, and refused elsewhere (Wine). A failure
// throws a file-system error naming "remove_all" and the entry.
uint64_t modsel_RemoveTree(const std::wstring& path);

// One SHA-256 computation; owns its provider and hash handles and releases them when destroyed.
// Created, fed and finished on one thread.
class ModFingerprint {
 public:
  ModFingerprint() = default;
  ModFingerprint(ModFingerprint&& other) noexcept;
  ModFingerprint& operator=(ModFingerprint&& other) noexcept;
  ModFingerprint(const ModFingerprint&) = delete;
  ModFingerprint& operator=(const ModFingerprint&) = delete;
  ~ModFingerprint();

  void* provider = nullptr;  // the algorithm provider handle
  void* hash = nullptr;      // the hash handle; null once finished
};

// A fresh fingerprint; throws "Cannot initialize mod fingerprint." when SHA-256 is unavailable.
ModFingerprint modsel_FingerprintBegin();

// Adds raw bytes in chunks of at most 1 MiB; throws "Cannot fingerprint mod data.".
void modsel_FingerprintData(ModFingerprint& fingerprint, const void* bytes, size_t length);

// Adds a text item: the count of UTF-16 code units as u64 little-endian, then the code units.
void modsel_FingerprintText(ModFingerprint& fingerprint, std::wstring_view text);

// Adds a file item: the file's size as u64 little-endian, then its bytes, never more than that
// size (fewer when it shrank since). Throws "Cannot read a mod or game file." when it cannot be
// opened or is not a disk file (a device or a pipe), and "Error reading a mod or game file."
// when a read fails.
void modsel_FingerprintFile(ModFingerprint& fingerprint, const std::wstring& path);

// Adds a walked file's item: the size the walk recorded, then at most that many bytes; the
// same messages as modsel_FingerprintFile.
void modsel_FingerprintWalkedFile(ModFingerprint& fingerprint, const ModTreeFile& file);

// For every walked file in key order adds a text item (`keyPrefix` + key) and the file's item,
// as the two calls above would; the files are read ahead on a second thread while the hash runs.
void modsel_FingerprintWalk(ModFingerprint& fingerprint, const ModTreeFiles& files,
                            std::wstring_view keyPrefix);

// Finishes the hash: 64 lower-case hex digits. Throws "Cannot finish mod fingerprint.".
std::wstring modsel_FingerprintEnd(ModFingerprint& fingerprint);

// The digest of one file item of the path (its size, then its bytes).
std::wstring modsel_Sha256Hex(const std::wstring& path);

// ---------------------------------------------------------------------------------------------
// DSK archives
// ---------------------------------------------------------------------------------------------

// Format limits: header of two u32 words, a directory of 12-byte rows, back-to-back asset data,
// and an optional trailer of 2048 bytes whose first 2044 are zero.
constexpr uint32_t kDskMaxAssets = 1000000;
constexpr uint64_t kDskHeaderSize = 8;
constexpr uint64_t kDskDirectoryRowSize = 12;
constexpr uint64_t kDskTrailerSize = 2048;
constexpr uint32_t kDskGridIndexedMagic = 0x00FF8040;

// One asset as read from an archive.
struct DskAssetEntry {
  uint32_t size = 0;
  uint32_t id_high = 0;
  uint32_t id_low = 0;
  uint64_t offset = 0;                       // of the asset's data in its archive file
  std::shared_ptr<const std::wstring> path;  // the archive file (one string per archive)

  // The 64-bit asset id: (high << 32) | low.
  uint64_t Id() const { return (uint64_t{id_high} << 32) | id_low; }
};

// An archive's directory as read: every entry passed the bounds and unique-id checks.
struct DskArchiveContents {
  bool has_trailer = false;            // the file ends with the 2048-byte trailer
  uint32_t header_word = 0;            // the second header word, kept as it is
  std::vector<DskAssetEntry> entries;  // in directory order
};

// Reads and checks an archive's header, directory and trailer (asset data is not read).
DskArchiveContents modsel_ReadDskArchive(const std::wstring& path);

// True when both assets have the same size and bytes (ids are not compared). Throws "Cannot
// compare DSK assets." when either cannot be read.
bool modsel_CompareDskAssets(const DskAssetEntry& a, const DskAssetEntry& b);

// Merges the mods' complete copies of the game archive, in load order, into the output: their
// deletions, changes and additions; assets keep the game's order, new ones follow. The output is
// written beside its target and moved over it when complete, never through a link at its name;
// the folder holding it must not be a link or junction either. Any ids cost the same time.
void modsel_MergeDskArchive(const std::wstring& gameArchive,
                            const std::vector<std::wstring>& modArchives,
                            const std::wstring& output);

// The same merge below a root (the cache folder): every folder from `outputRoot` down to the
// output's folder is created when missing and must be an ordinary folder, never a link or
// junction (a file-system error naming "create_directories" and the folder).
void modsel_MergeDskArchive(const std::wstring& gameArchive,
                            const std::vector<std::wstring>& modArchives,
                            const std::wstring& output, const std::wstring& outputRoot);

// Throws "Cannot merge DSK '" + path in UTF-8 + "': " + message.
[[noreturn]] void modsel_ThrowDskError(const std::wstring& path, const std::string& message);

// ---------------------------------------------------------------------------------------------
// The mod list, launch preparation, settings profiles and the launch (the setup program)
// ---------------------------------------------------------------------------------------------

// One mod of the mod list, in load order.
struct ModListEntry {
  std::wstring folder_name;  // the folder's name inside "mods", the key in mod-loader.ini
  std::wstring folder_path;  // its full path as the listing of "mods" found it
  bool enabled = false;
};

// The user's choice of mods (their order is the load order) and the separate-saves option.
struct ModList {
  std::vector<ModListEntry> entries;
  bool separate_saves = true;
};

// Highest `Count` that mod-loader.ini may hold.
constexpr uint32_t kModListMaxCount = 100000;

// Most plugins one launch may enable: the runtime's plugin host refuses a longer list.
constexpr size_t kModMaxEnabledPlugins = 128;

// Longest path, in UTF-16 code units, that the runtime opens from a launch (its buffers hold
// 260 characters with the terminator).
constexpr size_t kRuntimePathMaxLength = 259;

// The sub-folders of program\mods (ordered by UTF-16 code units) merged with mod-loader.ini:
// saved entries first in their order, new folders after them, disabled. Throws the file
// system's error for an unreadable "mods" and "Invalid mod list in mod-loader.ini." for a
// `Count` above 100,000.
ModList modsel_ReadModList(const std::wstring& programFolder);

// Writes mod-loader.ini (UTF-16LE with its byte-order mark) through "mod-loader.ini.preparing"
// and one replacing rename. Throws "Mod folder names cannot contain newlines." before writing
// anything, or "Cannot save mod selection.".
void modsel_WriteModList(const std::wstring& programFolder, const ModList& list);

// The exact bytes modsel_WriteModList writes for a list.
std::string modsel_ModListFileBytes(const ModList& list);

// True for the extensions ".ini", ".json", ".cfg", ".conf", ".config", ".toml", ".yaml",
// ".yml", ".xml" in any ASCII case; a name whose only dot is its first character has none.
bool modsel_IsSettingsFile(const std::wstring& path);

// The text with 'A'-'Z' lowered to 'a'-'z', other code units unchanged.
std::wstring modsel_LowerWide(std::wstring_view text);

// One prepared launch, handed to modsel_LaunchGame. Paths are empty where a vanilla launch
// has none.
struct LaunchRecord {
  std::wstring exe_path;
  std::wstring working_folder;
  std::wstring game_folder;
  std::wstring save_folder;
  std::wstring mod_cache;
  std::wstring overlay_path;
  std::wstring config_root;
  std::shared_ptr<void> launcher_lock;  // the open, inheritable mod-loader.lock
  std::wstring plugin_list;
  std::wstring plugin_settings;
};

// Turns the selection into a launch: for a vanilla launch (or none enabled) only the launcher
// lock and the removal of old caches; otherwise the checked mods, the cache folder named by the
// fingerprint with its runtime copy, merged archives, overlay index, namespace tree, settings
// profile, staged plugins and plugin list. Every failure throws its English message.
LaunchRecord modsel_PrepareLaunch(const std::wstring& programFolder,
                                  const std::wstring& gameFolder, const ModList& list,
                                  bool vanilla);

// Opens program\mod-loader.lock without sharing, inheritable and hidden; throws "Close the
// running game or other launcher before preparing another launch.".
std::shared_ptr<void> modsel_AcquireLauncherLock(const std::wstring& programFolder);

// Removes every cache folder named by a digest other than `keep` (empty: all), after checking
// that none is in use and copying their changed settings back; one busy cache stops it with
// nothing removed.
void modsel_CleanOldCaches(const std::wstring& programFolder, const std::wstring& keep);

// Copies source to target through target + ".preparing" unless the target exists (its parent
// folders created first); a read-only attribute of the source is not carried over.
void modsel_CopyIfAbsent(const std::wstring& source, const std::wstring& target);

// Copies the changed settings files of a cache's runtime folder into its settings profile.
void modsel_SyncSettingsBack(const std::wstring& programFolder, const std::wstring& cacheFolder);

// Seeds or syncs the settings profile named by `settingsDigest` and links its files into the
// runtime folder (hard links, copies where links cannot be made).
void modsel_PrepareSettingsProfile(const std::wstring& programFolder,
                                   const std::wstring& cacheFolder,
                                   const std::wstring& runtimeFolder,
                                   const std::wstring& settingsDigest);

// One argument for CommandLineToArgvW: in quotes, every backslash run before a quote (or the
// closing quote) doubled and every quote escaped.
std::wstring modsel_QuoteArgument(const std::wstring& argument);

// The child's environment block from an inherited block (entries "name=value", NUL-separated,
// ending with an empty entry): names lower-cased and sorted by UTF-16 code units, a later name
// replacing an earlier, the eight launch values set, one final NUL.
std::wstring modsel_LaunchEnvironment(const wchar_t* inherited, const LaunchRecord& record);

// Starts the runtime of a prepared launch without waiting for it: its command line, the eight
// launch values and the launcher lock as the only inherited handle. Throws its English message.
void modsel_LaunchGame(const LaunchRecord& record);
