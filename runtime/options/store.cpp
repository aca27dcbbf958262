// The options store: reads kestrion_velko.ini once, keeps the applied and pending values and
// writes the applied values back in a fixed key order.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "runtime/options/options.h"

namespace {

// The one record behind both the page and the accessors. In static storage it starts zeroed, so
// loaded is 0 and the first call that goes through options_Load fills it.
OptionsState options;

constexpr wchar_t kSection[] = L"VelkoOptions";
constexpr wchar_t kIniName[] = L"kestrion_velko.ini";

// Compares in 64 bits before narrowing, so a huge number ends at a bound: 4294967296 gives high,
// where a plain cast to int would have wrapped it to 0.
int Clamp(int64_t value, int low, int high) {
  return value < low ? low : value > high ? high : static_cast<int>(value);
}

// Sets options.iniPath, trying the folder in KESTRION_CONFIG_ROOT first, then the program's own
// folder, then the bare file name when neither path fits. It must run before any key is read,
// since ReadText uses that path.
void ResolveIniPath() {
  wchar_t root[kOptionsPathCapacity + 1];
  // The result is 0 for an unset or empty variable, and the size needed, which is above the
  // capacity, for a value that does not fit. Both fail the test below and lead to the program's
  // folder.
  const DWORD rootLength =
      GetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", root, kOptionsPathCapacity + 1);
  // The root, a backslash, the name and the terminating NUL must fit.
  if (rootLength > 0 && rootLength <= kOptionsPathCapacity &&
      rootLength + 1 + wcslen(kIniName) + 1 <= static_cast<size_t>(kOptionsPathCapacity)) {
    std::swprintf(options.iniPath, kOptionsPathCapacity, L"%ls\\%ls", root, kIniName);
    return;
  }
  wchar_t module[kOptionsPathCapacity];
  const DWORD length = GetModuleFileNameW(nullptr, module, kOptionsPathCapacity);
  // A path that was cut returns the full buffer size, so reaching the capacity counts as failure
  // too.
  if (length == 0 || length >= static_cast<DWORD>(kOptionsPathCapacity)) {
    wcscpy_s(options.iniPath, kIniName);
    return;
  }
  wchar_t* slash = wcsrchr(module, L'\\');
  // The length includes the backslash, so cutting the string there keeps the separator and the
  // name can be joined without adding one. With no backslash the folder is empty.
  const size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - module) + 1;
  if (folderLength + wcslen(kIniName) + 1 > static_cast<size_t>(kOptionsPathCapacity)) {
    wcscpy_s(options.iniPath, kIniName);
    return;
  }
  module[folderLength] = L'\0';
  std::swprintf(options.iniPath, kOptionsPathCapacity, L"%ls%ls", module, kIniName);
}

// A key's text, whole however long it is (an empty text when the key is absent).
std::wstring ReadText(const wchar_t* key) {
  return options_ReadProfileText(kSection, key, options.iniPath);
}

// An absent key reads as empty text, which the parser refuses, so absent and malformed both come
// back as nullopt. The temporary string lives until the condition has been evaluated, which keeps
// its c_str() valid for the call.
std::optional<int64_t> ReadNumber(const wchar_t* key) {
  int64_t value = 0;
  if (!options_ParseWholeNumber(ReadText(key).c_str(), &value)) return std::nullopt;
  return value;
}

// The fallback replaces only an absent or malformed number; one out of range moves to the nearest
// bound. With FOV's 55, 40 and 100, "abc" gives 55 and "500" gives 100.
int ReadClamped(const wchar_t* key, int fallback, int low, int high) {
  return Clamp(ReadNumber(key).value_or(fallback), low, high);
}

// FPSCap holds the frame rate itself; anything not in the table falls back to the legacy key.
int ReadFpsCapIndex(int legacySixty) {
  // The file stores the rate while the record stores its index in kOptionsFrameCaps, so a rate
  // must match an entry exactly. Without a match, 60FPS=1 selects index 1 and 60FPS=0 index 0.
  const std::optional<int64_t> rate = ReadNumber(L"FPSCap");
  for (int index = 0; rate.has_value() && index < 5; ++index) {
    if (kOptionsFrameCaps[index] == *rate) return index;
  }
  return legacySixty;
}

// Overrides the scale read from the file, so it has to run after that read. Text that is empty,
// longer than 15 characters or not a whole number leaves the value alone; a number is clamped to
// 0..5.
void ReadTestResolutionScale(OptionValues* values) {
  wchar_t text[17];
  const DWORD length = GetEnvironmentVariableW(L"KESTRION_TEST_RESOLUTION_SCALE", text, 17);
  int64_t scale = 0;
  if (length >= 1 && length <= 15 && options_ParseWholeNumber(text, &scale)) {
    values->resolutionScale = Clamp(scale, 0, 5);
  }
}

bool WriteInteger(const wchar_t* key, int value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%d", value);
  return WritePrivateProfileStringW(kSection, key, text, options.iniPath) != FALSE;
}

}  // namespace

// The pointer is to the record's own buffer, which options_Unload blanks until the next load.
const wchar_t* options_IniPath() {
  options_Load();
  return options.iniPath;
}

// Does not load by itself: a caller must run options_Load first, or a later first load overwrites
// what it wrote to the values.
OptionsState* options_State() {
  return &options;
}

// Runs once until options_Unload clears the flag. The values are built in a local and copied to
// both applied and pending, so a fresh load has no pending change.
void options_Load() {
  if (options.loaded != 0) return;
  ResolveIniPath();
  OptionValues values{};
  const int legacySixty = ReadClamped(L"60FPS", 0, 0, 1);
  values.fpsCap = ReadFpsCapIndex(legacySixty);
  values.fov = ReadClamped(L"FOV", 55, 40, 100);
  values.vsync = ReadClamped(L"VSync", 0, 0, 1);
  values.aspectRatio = ReadClamped(L"AspectRatio", 0, 0, 3);
  values.resolutionScale = ReadClamped(L"ResolutionScale", 0, 0, 5);
  values.anisotropic16x = ReadClamped(L"Anisotropic16x", 0, 0, 1);
  values.displayMode = ReadClamped(L"DisplayMode", 0, 0, 2);
  // Without HazeMode the older key decides: absent or negative gives 1, zero gives 0 and a
  // positive number gives 2. A HazeMode that parses wins over it.
  const int64_t authenticHaze = ReadNumber(L"AuthenticHaze").value_or(-1);
  const int hazeDefault = authenticHaze < 0 ? 1 : authenticHaze == 0 ? 0 : 2;
  values.hazeMode = ReadClamped(L"HazeMode", hazeDefault, 0, 2);
  values.npcWakeDistance = ReadClamped(L"NpcWakeDistance", 0, 0, 3);
  values.npcLod = ReadClamped(L"NpcLOD", 0, 0, 1);
  values.fixedXboxPrompts = ReadClamped(L"FixedXboxPrompts", 0, 0, 1);
  values.ogBugs = ReadClamped(L"OGBugs", 1, 0, 1);
  values.ps2Upgrades = ReadClamped(L"PS2Upgrades", 0, 0, 1);
  // These two are set to 0 whatever the file holds, although options_Save writes their keys.
  values.npcDrawDistance = 0;
  values.objectDrawDistance = 0;
  ReadTestResolutionScale(&values);
  options.applied = values;
  options.pending = values;
  options.worldLoadDistance = 0;
  options.loaded = 1;
}

// Writes the applied values, not the pending ones, so options_Apply copies pending over first. The
// values must be within their ranges, as fpsCap indexes a table here. A false result can still
// leave some keys written.
bool options_Save() {
  options_Load();
  const OptionValues& v = options.applied;
  const struct {
    const wchar_t* key;
    int value;
  } rows[] = {
      {L"FPSCap", kOptionsFrameCaps[v.fpsCap]},
      {L"60FPS", v.fpsCap != 0 ? 1 : 0},
      {L"FOV", v.fov},
      {L"VSync", v.vsync},
      {L"AspectRatio", v.aspectRatio},
      {L"DrawDistance", 0},
      {L"ResolutionScale", v.resolutionScale},
      {L"Anisotropic16x", v.anisotropic16x},
      {L"DisplayMode", v.displayMode},
      {L"AuthenticHaze", v.hazeMode != 0 ? 1 : 0},
      {L"HazeMode", v.hazeMode},
      {L"ObjectDrawDistance", v.objectDrawDistance},
      {L"NpcWakeDistance", v.npcWakeDistance},
      {L"NpcDrawDistance", v.npcDrawDistance},
      {L"NpcLOD", v.npcLod},
      {L"FixedXboxPrompts", v.fixedXboxPrompts},
      {L"OGBugs", v.ogBugs},
      {L"PS2Upgrades", v.ps2Upgrades},
  };
  // The ini calls report a file that cannot be written only through their result, and a folder
  // in the file's place can look like success to a later call: every write is checked.
  const DWORD attributes = GetFileAttributesW(options.iniPath);
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it is ruled out
  // first; otherwise a file that does not exist yet would look like a folder and could not be
  // created.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  bool written = true;
  // The write stands left of && so that it still runs after an earlier one has failed.
  for (const auto& row : rows) written = WriteInteger(row.key, row.value) && written;
  if (!written) return false;
  // A null value deletes the key. The result is ignored, so this does not affect whether the save
  // succeeded.
  WritePrivateProfileStringW(kSection, L"BoidSimulation", nullptr, options.iniPath);
  return true;
}

// Compares values rather than recording edits: moving fov from 55 to 56 and back gives 0 again.
// options_Apply must take the mask before it copies pending to applied, since afterwards it is 0.
OptionsChangeMask options_PendingChangeMask() {
  options_Load();
  const OptionValues& a = options.applied;
  const OptionValues& p = options.pending;
  OptionsChangeMask mask = 0;
  if (p.fpsCap != a.fpsCap) mask |= kOptionFpsCap;
  if (p.aspectRatio != a.aspectRatio) mask |= kOptionAspectRatio;
  if (p.resolutionScale != a.resolutionScale) mask |= kOptionResolutionScale;
  if (p.anisotropic16x != a.anisotropic16x) mask |= kOptionAnisotropic16x;
  if (p.displayMode != a.displayMode) mask |= kOptionDisplayMode;
  if (p.hazeMode != a.hazeMode) mask |= kOptionHazeMode;
  if (p.npcWakeDistance != a.npcWakeDistance) mask |= kOptionNpcWakeDistance;
  if (p.npcDrawDistance != a.npcDrawDistance) mask |= kOptionNpcDrawDistance;
  if (p.npcLod != a.npcLod) mask |= kOptionNpcLod;
  if (p.fixedXboxPrompts != a.fixedXboxPrompts) mask |= kOptionFixedXboxPrompts;
  if (p.objectDrawDistance != a.objectDrawDistance) mask |= kOptionObjectDrawDistance;
  if (p.ogBugs != a.ogBugs) mask |= kOptionOgBugs;
  if (p.ps2Upgrades != a.ps2Upgrades) mask |= kOptionPs2Upgrades;
  if (p.vsync != a.vsync) mask |= kOptionVSync;
  if (p.fov != a.fov) mask |= kOptionFov;
  return mask;
}

void options_ResetPending() {
  options_Load();
  options.pending = options.applied;
}

void options_SetApplyCallback(OptionsApplyCallback callback) {
  options_Load();
  options.applyCallback = callback;
}

// Reading consumes the distance: a nonzero one is cleared, logged and reported as 1, and the next
// call returns 0 unless it has been set again.
int options_TakeWorldLoadObjectDistance() {
  options_Load();
  const int previous = options.worldLoadDistance;
  options.worldLoadDistance = 0;
  if (previous == 0) return 0;
  std::printf("[VELKO-OPTIONS] world load object distance: %d -> %d\n", previous, 0);
  return 1;
}

// Drops edits that were not applied and makes the next access resolve the path and read the file
// again. The callback is carried over, so it need not be registered anew.
void options_Unload() {
  const OptionsApplyCallback callback = options.applyCallback;
  options = OptionsState{};
  options.applyCallback = callback;
}

// This and the accessors below read the applied values, so edits on the page stay invisible to
// them until options_Apply.
int options_FpsCapValue() {
  options_Load();
  return kOptionsFrameCaps[options.applied.fpsCap];
}
int options_VSync() {
  options_Load();
  return options.applied.vsync;
}
int options_Fov() {
  options_Load();
  return options.applied.fov;
}
int options_AspectRatio() {
  options_Load();
  return options.applied.aspectRatio;
}
// Either pointer may be null when the caller wants only the other half.
void options_AspectRatioFraction(int* numerator, int* denominator) {
  options_Load();
  const int* fraction = kOptionsAspectFractions[options.applied.aspectRatio];
  if (numerator != nullptr) *numerator = fraction[0];
  if (denominator != nullptr) *denominator = fraction[1];
}
void options_OutputResolution(int* width, int* height) {
  options_Load();
  const int* size = kOptionsOutputSizes[options.applied.resolutionScale];
  if (width != nullptr) *width = size[0];
  if (height != nullptr) *height = size[1];
}
void options_InternalRenderSize(int* width, int* height) {
  options_Load();
  const int internalHeight = kOptionsInternalHeights[options.applied.resolutionScale];
  // Width for a 4:3 picture, rounded to the nearest whole pixel by the added 1: a height of 480
  // gives 1921 / 3 = 640, and 1001 gives 4005 / 3 = 1335.
  if (width != nullptr) *width = (internalHeight * 4 + 1) / 3;
  if (height != nullptr) *height = internalHeight;
}
int options_Anisotropic16x() {
  options_Load();
  return options.applied.anisotropic16x;
}
int options_DisplayMode() {
  options_Load();
  return options.applied.displayMode;
}
int options_HazeMode() {
  options_Load();
  return options.applied.hazeMode;
}
int options_NpcWakeDistance() {
  options_Load();
  return options.applied.npcWakeDistance;
}
int options_NpcDrawDistance() {
  options_Load();
  return options.applied.npcDrawDistance;
}
int options_NpcLod() {
  options_Load();
  return options.applied.npcLod;
}
int options_FixedXboxPrompts() {
  options_Load();
  return options.applied.fixedXboxPrompts;
}
int options_OgBugs() {
  options_Load();
  return options.applied.ogBugs;
}
int options_Ps2Upgrades() {
  options_Load();
  return options.applied.ps2Upgrades;
}
// Maps 40..100 to 0..1, so 55 gives 0.25. It reads the pending value and therefore follows the
// edit before it is applied.
float options_PendingFovFraction() {
  options_Load();
  return static_cast<float>(options.pending.fov - 40) / 60.0f;
}
float options_ObjectDistanceScale() {
  return 1.0f;
}

// Accepts an optional sign followed by decimal digits and nothing else, so spaces, an empty text
// or a lone sign are refused. On false, out is left untouched.
bool options_ParseWholeNumber(const wchar_t* text, int64_t* out) {
  const bool negative = text[0] == L'-';
  const wchar_t* digit = text[0] == L'-' || text[0] == L'+' ? text + 1 : text;
  if (*digit == L'\0') return false;
  constexpr uint64_t kSaturated = static_cast<uint64_t>(INT64_MAX);
  uint64_t value = 0;
  for (; *digit != L'\0'; ++digit) {
    if (*digit < L'0' || *digit > L'9') return false;
    const auto next = static_cast<uint64_t>(*digit - L'0');
    // The test comes before the multiplication so that nothing overflows. Once saturated, the
    // value stays at INT64_MAX for the remaining digits, and its negation still fits in int64_t.
    value = value > (kSaturated - next) / 10 ? kSaturated : value * 10 + next;
  }
  *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

// Retries with a buffer four times larger until the text fits with room to spare. A text of 300
// characters fills 64 and 256, then fits in 1024. The buffer of 65536 is the last one tried, and
// its content is returned as it is.
std::wstring options_ReadProfileText(const wchar_t* section, const wchar_t* key,
                                     const wchar_t* path) {
  std::wstring text(64, L'\0');
  for (;;) {
    const DWORD length = GetPrivateProfileStringW(section, key, L"", text.data(),
                                                  static_cast<DWORD>(text.size()), path);
    // A text that filled the buffer may have been cut.
    if (length + 1 < text.size() || text.size() >= 0x10000) {
      text.resize(length);
      return text;
    }
    text.resize(text.size() * 4);
  }
}
