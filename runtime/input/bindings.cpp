// The control bindings and [Controls] settings: loading them from kestrion_velko.ini with the
// migrations between file versions, the lookups with the MENUS rule, the writers, and the queries
// of the button prompts. Loading also starts keyboard and mouse input for the main window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/input/input_internal.h"
#include "runtime/options/options.h"

namespace {

constexpr wchar_t kControlsSection[] = L"Controls";
constexpr const char* kDeviceSections[kBindingDevices] = {"Keyboard", "Gamepad"};
constexpr uint16_t kKeyboardDelete = 0x2E, kKeyboardR = 'R', kKeyboardE = 'E';
constexpr UINT kControlsTimerPeriodMs = 16;
constexpr uint32_t kScopeScreenState = 0x9F19476E;

// ON FOOT actions that MENUS' fixed directions take: from the sticks, or from the support items
// while the support-item menu is open.
constexpr uint32_t kMenuDirectionsFromStick[4] = {19, 18, 16, 17};
constexpr uint32_t kMenuDirectionsFromDpad[4] = {0, 1, 2, 3};

struct ControlsFile {
  int loaded;
  HWND window;
  int keyboardVersion;
  ControlBindingTable table;
  ControlsSettings settings;
};
constexpr ControlsSettings kSettingsBeforeLoading = {0, 5, 0, 1, 1};
ControlsFile controls = {0, nullptr, 0, {}, kSettingsBeforeLoading};

const wchar_t* IniPath() {
  return options_IniPath();
}

// While a load runs, the file as read once at its start answers every read of it; otherwise (and
// when the load could not read the file whole) the platform's profile reader does.
const ControlsIniFile* fileOfLoad = nullptr;

DWORD ReadSectionText(const wchar_t* section, wchar_t* out, DWORD capacity) {
  if (fileOfLoad != nullptr) return input_ControlsIniSectionText(*fileOfLoad, section, out, capacity);
  return GetPrivateProfileSectionW(section, out, capacity, IniPath());
}

DWORD ReadString(const wchar_t* section, const wchar_t* key, const wchar_t* fallback, wchar_t* out,
                 DWORD capacity) {
  if (fileOfLoad != nullptr) {
    return input_ControlsIniString(*fileOfLoad, section, key, fallback, out, capacity);
  }
  return GetPrivateProfileStringW(section, key, fallback, out, capacity, IniPath());
}

// A section's "key=value" lines, read at once: one profile read a section instead of one a key.
class SectionText {
 public:
  explicit SectionText(const wchar_t* section) : section_(section) {
    length_ = ReadSectionText(section, text_, kCapacity);
  }
  bool HasKeys() const { return length_ > 0; }
  // The first line's value of a key (names compare without case), or null.
  const wchar_t* Find(const wchar_t* key) {
    // A section too long for the buffer comes back cut: its keys are read one by one.
    if (length_ >= kCapacity - 2) {
      ReadString(section_, key, L"\x1F", single_, 64);
      return wcscmp(single_, L"\x1F") == 0 ? nullptr : single_;
    }
    const size_t keyLength = wcslen(key);
    for (const wchar_t* line = text_; line < text_ + length_ && *line != L'\0';
         line += wcslen(line) + 1) {
      const wchar_t* name = line;
      while (*name == L' ' || *name == L'\t') ++name;
      if (_wcsnicmp(name, key, keyLength) != 0) continue;
      const wchar_t* rest = name + keyLength;
      while (*rest == L' ' || *rest == L'\t') ++rest;
      if (*rest == L'=') return rest + 1;
    }
    return nullptr;
  }

 private:
  static constexpr DWORD kCapacity = 8192;
  const wchar_t* section_;
  wchar_t text_[kCapacity];
  wchar_t single_[64];
  DWORD length_ = 0;
};

// A decimal value with an optional sign, blanks around it allowed; false for anything else.
bool ParseIniNumber(const wchar_t* text, long* out) {
  if (text == nullptr) return false;
  while (*text == L' ' || *text == L'\t') ++text;
  const wchar_t* digits = text + (*text == L'-' || *text == L'+' ? 1 : 0);
  if (*digits < L'0' || *digits > L'9') return false;
  wchar_t* end = nullptr;
  const long value = std::wcstol(text, &end, 10);
  while (*end == L' ' || *end == L'\t') ++end;
  if (*end != L'\0') return false;
  *out = value;
  return true;
}

int ReadControlsInt(const wchar_t* key, int fallback) {
  wchar_t text[32];
  ReadString(kControlsSection, key, L"", text, 32);
  long value = 0;
  return ParseIniNumber(text, &value) ? static_cast<int>(value) : fallback;
}

// While the controls load, the values the migrations write wait here and go to the file in one
// rewrite at the end: each profile write rewrites the whole file, which for a large file costs
// seconds when a load writes a dozen keys.
struct PendingWrite {
  std::string section;
  std::string key;
  int value;
};
bool deferWrites = false;
std::vector<PendingWrite> pendingWrites;

void Defer(const char* section, const char* key, int value) {
  for (PendingWrite& write : pendingWrites) {
    if (_stricmp(write.section.c_str(), section) == 0 && _stricmp(write.key.c_str(), key) == 0) {
      write.value = value;
      return;
    }
  }
  pendingWrites.push_back({section, key, value});
}

bool WriteValueNow(const char* section, const char* key, int value) {
  wchar_t sectionW[32], keyW[64], text[16];
  std::swprintf(sectionW, 32, L"%hs", section);
  std::swprintf(keyW, 64, L"%hs", key);
  std::swprintf(text, 16, L"%d", value);
  if (WritePrivateProfileStringW(sectionW, keyW, text, IniPath()) != FALSE) return true;
  std::fprintf(stderr, "[CONTROLS] Cannot save %s/%s: %lu\n", section, key, GetLastError());
  std::fflush(stderr);
  return false;
}

bool WriteValue(const char* section, const char* key, int value) {
  if (deferWrites) {
    Defer(section, key, value);
    return true;
  }
  return WriteValueNow(section, key, value);
}

std::string_view Trimmed(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return text.substr(first, last - first);
}

// The file's lines with their line ends (a last line without one keeps none), each a view of the
// text as read or of a line the writes made.
struct FileLines {
  std::vector<std::string_view> lines;
  std::deque<std::string> made;  // a deque keeps the views of earlier lines valid
  std::string_view Make(std::string line) { return made.emplace_back(std::move(line)); }
};

FileLines SplitLines(std::string_view text) {
  FileLines file;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    file.lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return file;
}

std::string_view LineBody(std::string_view line) {
  size_t length = line.size();
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return line.substr(0, length);
}

bool SameName(std::string_view a, const std::string& b) {
  return a.size() == b.size() && _strnicmp(a.data(), b.data(), a.size()) == 0;
}

// The section a header line names, or false.
bool SectionName(std::string_view line, std::string_view* name) {
  const std::string_view body = Trimmed(LineBody(line));
  if (body.size() < 2 || body[0] != '[') return false;
  const size_t close = body.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trimmed(body.substr(1, close - 1));
  return true;
}

// Sets key=value in the lines the way the profile writer does: the first section of that name,
// its first line of that key; a missing key goes after the section's last line, a missing
// section at the end of the file.
void SetValue(FileLines* file, const PendingWrite& write) {
  std::vector<std::string_view>& lines = file->lines;
  const std::string entry = write.key + "=" + std::to_string(write.value) + "\r\n";
  size_t at = 0;
  std::string_view name;
  for (; at < lines.size(); ++at) {
    if (SectionName(lines[at], &name) && SameName(name, write.section)) break;
  }
  if (at == lines.size()) {
    if (!lines.empty() && lines.back().back() != '\n') {
      lines.back() = file->Make(std::string(lines.back()) + "\r\n");
    }
    lines.push_back(file->Make("[" + write.section + "]\r\n"));
    lines.push_back(file->Make(entry));
    return;
  }
  size_t lastFilled = at;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    if (SectionName(lines[i], &name)) break;
    const std::string_view body = LineBody(lines[i]);
    if (!Trimmed(body).empty()) lastFilled = i;
    const size_t equals = body.find('=');
    if (equals == std::string_view::npos || Trimmed(body).substr(0, 1) == ";") continue;
    const std::string_view key = Trimmed(body.substr(0, equals));
    if (SameName(key, write.key)) {
      lines[i] = file->Make(std::string(key) + "=" + std::to_string(write.value) + "\r\n");
      return;
    }
  }
  std::string_view& before = lines[lastFilled];
  if (before.empty() || before.back() != '\n') before = file->Make(std::string(before) + "\r\n");
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastFilled) + 1, file->Make(entry));
}

bool ReadWholeFile(const wchar_t* path, std::string* text, bool* exists) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  *exists = file != INVALID_HANDLE_VALUE;
  if (!*exists) return GetLastError() == ERROR_FILE_NOT_FOUND;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) != FALSE && size.QuadPart < (1LL << 30);
  if (ok) {
    text->resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    ok = text->empty() || (ReadFile(file, text->data(), static_cast<DWORD>(text->size()), &read,
                                    nullptr) != FALSE &&
                           read == text->size());
  }
  CloseHandle(file);
  return ok;
}

// The pending values in one rewrite of TEXT, the file as the load read it (a temporary file moved
// over it). A file the rewrite cannot take as 8-bit text (UTF-16), or that the load could not
// read, takes them one profile write each.
void FlushPendingWrites(const std::string& text, bool read) {
  std::vector<PendingWrite> writes;
  writes.swap(pendingWrites);
  if (writes.empty()) return;
  const std::wstring path = IniPath();
  const bool wide = text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF &&
                    static_cast<uint8_t>(text[1]) == 0xFE;
  bool written = false;
  if (read && !wide) {
    // The reader takes a UTF-8 byte-order mark for no part of the first line, so a section header
    // there is found; the mark stays at the file's head.
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    const bool marked = std::string_view(text).substr(0, kUtf8Mark.size()) == kUtf8Mark;
    FileLines lines = SplitLines(std::string_view(text).substr(marked ? kUtf8Mark.size() : 0));
    for (const PendingWrite& write : writes) SetValue(&lines, write);
    std::string out(marked ? kUtf8Mark : std::string_view());
    size_t size = out.size();
    for (std::string_view line : lines.lines) size += line.size();
    out.reserve(size);
    for (std::string_view line : lines.lines) out += line;
    const std::wstring temporary = path + L".kvtmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD count = 0;
      const bool ok = WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &count,
                                nullptr) != FALSE &&
                      count == out.size();
      CloseHandle(file);
      written = ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
      if (!written) DeleteFileW(temporary.c_str());
    }
  }
  if (written) return;
  for (const PendingWrite& write : writes) {
    WriteValueNow(write.section.c_str(), write.key.c_str(), write.value);
  }
}

// The sections a load reads: [Controls] and every binding section.
const std::vector<std::wstring>& LoadedSections() {
  static const std::vector<std::wstring> names = [] {
    std::vector<std::wstring> list = {kControlsSection};
    for (const char* device : kDeviceSections) {
      for (int row = 1; row <= kBindingRowCount; ++row) {
        wchar_t section[32];
        std::swprintf(section, 32, L"%hs.%d", device, row);
        list.push_back(section);
      }
    }
    return list;
  }();
  return names;
}

bool Accepted(int device, int row, uint32_t action, long value) {
  if (value == kBindingUnbound) return true;
  if (value == kBindingFixed) return row == kRowMenus && action <= 4;
  return device == 0 ? value >= 1 && value <= kBindingWheelDown : value >= 0 && value <= 23;
}

void ReadBindings() {
  for (int device = 0; device < kBindingDevices; ++device) {
    for (int row = 0; row < kBindingRowCount; ++row) {
      wchar_t section[32];
      std::swprintf(section, 32, L"%hs.%d", kDeviceSections[device], row + 1);
      SectionText text(section);
      for (uint32_t action = 0; action < kBindingActionCount; ++action) {
        wchar_t key[16];
        std::swprintf(key, 16, L"Action%u", action);
        long value = 0;
        const bool present = text.HasKeys() && ParseIniNumber(text.Find(key), &value);
        controls.table.values[device][row][action] =
            present && Accepted(device, row, action, value)
                ? static_cast<uint16_t>(value)
                : input_BindingDefaultOfVersion(device, row, action, controls.keyboardVersion);
      }
    }
  }
}

// A file that has any keyboard binding section was written before the second generation of
// keyboard defaults and keeps the first.
int KeyboardDefaultsVersion() {
  const int stored = ReadControlsInt(L"KeyboardDefaultsVersion", 0);
  if (stored >= 1) return stored;
  int version = 2;
  for (int row = 1; row <= kBindingRowCount; ++row) {
    wchar_t section[32];
    std::swprintf(section, 32, L"Keyboard.%d", row);
    if (SectionText(section).HasKeys()) {
      version = 1;
      break;
    }
  }
  WriteValue("Controls", "KeyboardDefaultsVersion", version);
  return version;
}

void ReadSettings() {
  ControlsSettings& s = controls.settings;
  s.mouseAim = ReadControlsInt(L"MouseAim", controls.keyboardVersion >= 2 ? 1 : 0) == 1;
  s.mouseSensitivity = ReadControlsInt(L"MouseSensitivity", 5);
  if (s.mouseSensitivity < 1 || s.mouseSensitivity > 20) s.mouseSensitivity = 5;
  s.invertMouseY = ReadControlsInt(L"InvertMouseY", 0) == 1;
  s.aimAssist = ReadControlsInt(L"AimAssist", 1) != 0;
  s.allowSharedInputs = ReadControlsInt(L"AllowSharedInputs", 1) != 0;
}

// An unbound MENUS action takes its newer default; keyboard values follow the file's generation.
void BindUnboundMenuAction(uint32_t action, uint16_t version2Key) {
  uint16_t* gamepad = &controls.table.values[1][kRowMenus][action];
  if (*gamepad == kBindingUnbound) {
    *gamepad = static_cast<uint16_t>(action);
    input_SaveBinding(1, kRowMenus, action);
  }
  uint16_t* keyboard = &controls.table.values[0][kRowMenus][action];
  if (*keyboard == kBindingUnbound) {
    *keyboard = controls.keyboardVersion >= 2 ? version2Key
                                              : input_DefaultBinding(0, kRowOnFoot, action);
    input_SaveBinding(0, kRowMenus, action);
  }
}

// A new file has no SNIPER ZOOM section yet: one write of the whole section takes the place of a
// write a key (each rewrites the file). False when the section exists or the write failed.
bool WriteNewSniperSection(int device) {
  wchar_t section[32];
  std::swprintf(section, 32, L"%hs.%d", kDeviceSections[device], kRowSniperZoom + 1);
  if (deferWrites || SectionText(section).HasKeys()) return false;
  wchar_t text[1024];
  size_t used = 0;
  for (uint32_t action = 0; action < kBindingActionCount; ++action) {
    if (!input_BindingRowOffers(kRowSniperZoom, action)) continue;
    const int written =
        std::swprintf(text + used, 1024 - used, L"Action%u=%d", action,
                      controls.table.values[device][kRowSniperZoom][action]);
    used += static_cast<size_t>(written) + 1;  // each line ends in its NUL
  }
  text[used] = L'\0';
  return WritePrivateProfileSectionW(section, text, IniPath()) != FALSE;
}

void Migrate() {
  if (ReadControlsInt(L"ScopeBindingsVersion", 0) < 1) {
    for (int device = 0; device < kBindingDevices; ++device) {
      for (uint32_t action = 0; action < kBindingActionCount; ++action) {
        if (!input_BindingRowOffers(kRowSniperZoom, action)) continue;
        controls.table.values[device][kRowSniperZoom][action] =
            controls.table.values[device][kRowOnFoot][action];
      }
      if (WriteNewSniperSection(device)) continue;
      for (uint32_t action = 0; action < kBindingActionCount; ++action) {
        if (input_BindingRowOffers(kRowSniperZoom, action)) input_SaveBinding(device, kRowSniperZoom, action);
      }
    }
    WriteValue("Controls", "ScopeBindingsVersion", 1);
  }
  // Read once: the steps below run in order, and the file does not change while they do.
  const int menuVersion = ReadControlsInt(L"MenuBindingsVersion", 0);
  if (menuVersion < 2) {
    // MENUS' action 10 (secondary / delete save) came after the first menu rows.
    uint16_t* keyboard = &controls.table.values[0][kRowMenus][10];
    if (*keyboard == kBindingUnbound) {
      *keyboard = kKeyboardDelete;
      input_SaveBinding(0, kRowMenus, 10);
    }
    uint16_t* gamepad = &controls.table.values[1][kRowMenus][10];
    if (*gamepad == kBindingUnbound) {
      *gamepad = 10;
      input_SaveBinding(1, kRowMenus, 10);
    }
    WriteValue("Controls", "MenuBindingsVersion", 2);
  }
  if (menuVersion < 3) {
    BindUnboundMenuAction(11, kKeyboardR);
    WriteValue("Controls", "MenuBindingsVersion", 3);
  }
  if (menuVersion < 4) {
    BindUnboundMenuAction(15, kKeyboardE);
    WriteValue("Controls", "MenuBindingsVersion", 4);
  }
}

void StartKeyboardAndMouse(HWND window) {
  input_SetKeyboardMouseMapper(&input_MapKeyboardMouse);
  RAWINPUTDEVICE mouse = {};
  mouse.usUsagePage = 1;
  mouse.usUsage = 2;
  mouse.dwFlags = 0;
  mouse.hwndTarget = window;
  if (RegisterRawInputDevices(&mouse, 1, sizeof mouse) == FALSE) {
    std::fprintf(stderr, "[CONTROLS] Raw mouse registration failed: %lu\n", GetLastError());
    std::fflush(stderr);
  }
  // Without a window SetTimer would make a thread timer of another id; the window filter only
  // knows this one.
  if (window != nullptr) SetTimer(window, kControlsTimerId, kControlsTimerPeriodMs, nullptr);
}

bool ValidKind(int deviceKind) {
  return deviceKind >= 0 && deviceKind <= 2;
}
int DeviceOfKind(int deviceKind) {
  return deviceKind == 2 ? 0 : 1;
}

// The prompt's row as the bindings know it: contexts 4..10 fold onto their rows.
int FoldPromptRow(int row) {
  if (row == 9) return kRowSniperZoom;
  if (row >= 5 && row <= 8) return kRowOnFoot;
  if (row == 10) return kRowTank;
  return row >= 0 && row < kBindingRowCount ? row : -1;
}

}  // namespace

ControlBindingTable* input_Bindings() {
  return &controls.table;
}
ControlsSettings* input_ControlsSettings() {
  return &controls.settings;
}
int input_ControlsLoaded() {
  return controls.loaded;
}
HWND input_ControlsWindow() {
  return controls.window;
}

void input_ControlsLoad(HWND mainWindow) {
  controls.window = mainWindow;
  input_SetMainWindow(mainWindow);
  if (controls.loaded != 0) return;
  // One read of the file answers the load's reads and is the text its writes rewrite.
  std::string text;
  bool exists = false;
  const bool read = ReadWholeFile(IniPath(), &text, &exists);
  {
    ControlsIniFile file;
    if (read) {
      input_ParseControlsIni(text, LoadedSections(), &file);
      fileOfLoad = &file;
    }
    deferWrites = true;
    controls.keyboardVersion = KeyboardDefaultsVersion();
    ReadSettings();
    ReadBindings();
    Migrate();
    deferWrites = false;
    fileOfLoad = nullptr;
  }
  FlushPendingWrites(text, read);
  input_TestTakeControlsSwitches();
  controls.loaded = 1;
  input_Context.controlsLoaded = 1;
  StartKeyboardAndMouse(mainWindow);
}

void input_ControlsUnload() {
  const HWND window = controls.window;
  controls = ControlsFile{0, window, 0, {}, kSettingsBeforeLoading};
  input_Context.controlsLoaded = 0;
}

uint16_t input_BindingLookup(int device, int context, uint32_t action) {
  if (device < 0 || device >= kBindingDevices) return kBindingUnbound;
  const int row = input_BindingRow(context);
  if (!input_BindingRowOffers(row, action)) return kBindingUnbound;
  const uint16_t value = controls.table.values[device][row][action];
  if (value != kBindingFixed) return value;
  if (row != kRowMenus || action > 4) return kBindingUnbound;
  if (action == 4) return controls.table.values[device][kRowOnFoot][4];
  const uint32_t* directions =
      input_MenuDirectionsFromDpad() != 0 ? kMenuDirectionsFromDpad : kMenuDirectionsFromStick;
  const uint16_t resolved = controls.table.values[device][kRowOnFoot][directions[action]];
  return resolved == kBindingFixed ? kBindingUnbound : resolved;
}

bool input_SaveBinding(int device, int row, uint32_t action) {
  if (device < 0 || device >= kBindingDevices || row < 0 || row >= kBindingRowCount ||
      action >= static_cast<uint32_t>(kBindingActionCount)) {
    return false;
  }
  char section[32], key[16];
  std::snprintf(section, sizeof section, "%s.%d", kDeviceSections[device], row + 1);
  std::snprintf(key, sizeof key, "Action%u", action);
  return WriteValue(section, key, controls.table.values[device][row][action]);
}

bool input_SaveRowBindings() {
  int device = 0, row = 0;
  input_ControlsPageSelection(&device, &row);
  bool written = true;
  for (uint32_t action = 0; action < kBindingActionCount; ++action) {
    written = input_SaveBinding(device, row, action) && written;
  }
  return written;
}

bool input_SaveControlValue(const char* section, const char* key, int value) {
  return WriteValue(section, key, value);
}

int input_AimAssistEnabled() {
  return controls.settings.aimAssist;
}

int input_PromptRowForAction(int deviceKind, int requestedRow, uint32_t* action) {
  const InputContextState& context = input_Context;
  int row = requestedRow;
  if (row < 0) row = context.currentRow;
  if (row < 0) row = context.gameplayScreen != 0 ? context.lastGameplayRow : -1;
  const int gameplayRow = row >= 0 ? row : context.lastGameplayRow;
  const bool scopeScreen = context.gameplayScreen != 0 &&
                           context.screenState == kScopeScreenState && *action != 4 &&
                           *action != 8 && *action != 9 && input_ControlsPageOpen() == 0 &&
                           context.overlayMenu == 0;
  if (context.scopeActive != 0 || scopeScreen) {
    row = gameplayRow;
    if ((row == 4 || row == 9) && (*action == 18 || *action == 19)) {
      *action = *action == 18 ? 25 : 24;
    }
  } else if (input_InConfirmDialog() != 0 && input_ConfirmDialogDeclineMode() != 0 &&
             *action == 11) {
    row = kRowMenus;
  } else if (input_InConfirmDialog() != 0 || input_InMenuOverlay() != 0) {
    if (*action == 4 &&
        (context.startOnly != 0 ||
         (context.frontEnd != 0 && deviceKind == 2 &&
          input_BindingLookup(0, kRowMenus, 4) == kBindingUnbound))) {
      *action = 8;
    }
    if (context.backAsY != 0 && (*action == 9 || *action == 11)) *action = 9;
    row = kRowMenus;
  } else {
    row = gameplayRow;
  }
  return FoldPromptRow(row);
}

int input_PromptActionAvailable(uint32_t action, int deviceKind) {
  if (action >= static_cast<uint32_t>(kBindingActionCount) || !ValidKind(deviceKind)) return 0;
  const int row = input_PromptRowForAction(deviceKind, -1, &action);
  return input_BindingRowOffers(row, action) ? 1 : 0;
}

uint16_t input_PromptBinding(uint32_t action, int deviceKind, int requestedRow) {
  if (action >= static_cast<uint32_t>(kBindingActionCount) || !ValidKind(deviceKind)) {
    return kBindingUnbound;
  }
  const int row = input_PromptRowForAction(deviceKind, requestedRow, &action);
  if (!input_BindingRowOffers(row, action)) return kBindingUnbound;
  const int device = DeviceOfKind(deviceKind);
  if (controls.loaded == 0) return input_DefaultBindingV2(device, row, action);
  return input_BindingLookup(device, row, action);
}

uint16_t input_SupportOptionBinding(int deviceKind) {
  if (!ValidKind(deviceKind)) return kBindingUnbound;
  const int device = DeviceOfKind(deviceKind);
  if (controls.loaded == 0) return device == 0 ? kKeyboardE : uint16_t{kPadInputRightTrigger};
  const uint16_t value = controls.table.values[device][kRowMenus][15];
  return value == kBindingFixed ? kBindingUnbound : value;
}
