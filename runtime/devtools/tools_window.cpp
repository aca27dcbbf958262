// The developer tools window: a layered tool window owned by the game window, opened by F9. It
// never touches the game itself: every action is a request word (requests.cpp) that a game-thread
// hook takes, and the hook's answer comes back through the report functions below. Everything here
// runs on the main thread, whose message pumps serve this window too.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"
#include "runtime/devtools/tools_window_layout.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds the window on the first open, keeps its state in the one g_tools record and turns control
// events into requests. An event reaches WindowProc as WM_COMMAND, and OnCommand either changes
// the view or calls a request function, which sets busy and disables buttons. The answer returns
// through kWindowReports, whose result functions call ClearBusy to accept the next request. The
// unit list is a filtered view of the current page's catalog, with rowMap leading from a visible
// line back to its catalog row. devtools_SetMainWindow has to run before devtools_OpenWindow,
// which does nothing without a game window. Closing only hides the window, so the page and choices
// are still there on the next open.
constexpr wchar_t kClassName[] = L"KestrionDeveloperTools";
constexpr UINT_PTR kTimerId = 110;
// Five ticks a second: this is the longest the mission page and the free camera box normally lag
// behind the real state.
constexpr UINT kTimerMs = 200;
// Also the size of rowMap, so RefreshUnitList stops adding lines here and later matches stay out
// of the list until the search is narrowed.
constexpr uint32_t kListLimit = 512;
// Out of 255, so the window is about 93 percent opaque.
constexpr BYTE kLayeredAlpha = 238;
// In units at 100 percent scale, like the other layout numbers here. It has to hold both text
// lines of DrawListLine, which start 5 and 27 units down.
constexpr int32_t kItemHeight = 52;

constexpr COLORREF kBackground = RGB(0x19, 0x1D, 0x23);
constexpr COLORREF kControlBackground = RGB(0x24, 0x2A, 0x32);
constexpr COLORREF kText = RGB(0xE0, 0xE6, 0xED);
constexpr COLORREF kSecondaryText = RGB(0x99, 0xA9, 0xB5);
constexpr COLORREF kSectionLabel = RGB(0x94, 0xA1, 0xAE);
constexpr COLORREF kSelectedLine = RGB(0x2C, 0x4E, 0x59);
constexpr COLORREF kPressedButton = RGB(0x39, 0x59, 0x66);
constexpr COLORREF kDisabledText = RGB(0x6E, 0x76, 0x7F);

// The values are bit positions in the pages mask of the control table: ShowPage tests 1u << page,
// so the troops page owns mask 4. Renumbering a page means changing the table too.
enum Page : int32_t { kVehiclesPage = 0, kMissionsPage = 1, kTroopsPage = 2, kFactionsPage = 3 };

// The position in this array is what the spawn request receives, so the order matters. Position 0
// also has a meaning of its own: OnCommand enables the crew faction list only for positions above
// it.
const char* const kCrewModes[] = {"Empty vehicle", "Driver / pilot only",
                                  "Full crew and passengers"};
// FillFixedLists preselects position 3, so inserting an entry before it changes the default as
// well as the indices sent with a spawn.
const char* const kCrewFactions[] = {"Crew: Allied Nations", "Crew: Chinese", "Crew: Russian Mafia",
                                     "Crew: North Korean", "Crew: South Korean"};
// The index is passed on, not the number of soldiers: "8 soldiers" is sent as 2.
const char* const kSquadSizes[] = {"1 soldier", "4 soldiers", "8 soldiers", "12 soldiers"};
const char* const kMissionTabs[] = {"Allied Nations", "Chinese", "Russian Mafia", "South Korean"};
// The order matches devtools_ProvinceState, where 0 is the southern and 1 the northern province.
// RefreshMissionPage relies on it when it preselects a destination.
const char* const kProvinces[] = {"Southern Province", "Northern Province"};

// State of the single tools window. It outlives hiding the window, and the fonts, brushes and
// class registration also outlive a failed creation.
struct ToolsWindow {
  HWND window = nullptr;
  HWND game = nullptr;
  DevToolsBookmarkCallback bookmark = nullptr;
  DevToolsVisibilityCallback visibility = nullptr;
  // Percent, set at the start of CreateToolsWindow before anything that calls Scaled for a real
  // size.
  int32_t scale = 100;
  // Made once for the process (a failed window creation keeps them for the next try).
  HFONT font = nullptr;
  HFONT titleFont = nullptr;
  HBRUSH windowBrush = nullptr;
  HBRUSH controlBrush = nullptr;
  bool classRegistered = false;
  // Counts the fonts and brushes that MakeResources created successfully. The short-lived brushes
  // made while drawing are not included.
  uint32_t gdiObjectsMade = 0;
  // Indexed by position in the control table, not by control id; Control() translates an id.
  HWND controls[kDevToolsControlCount] = {};
  int32_t page = kVehiclesPage;
  // List line to catalog row of the page the list was filled for. Only the first rowCount entries
  // are meaningful.
  int32_t rowMap[kListLimit] = {};
  uint32_t rowCount = 0;
  // A catalog row, not a list line, and -1 when nothing is selected.
  int32_t selectedRow = -1;
  // True from an accepted request until ClearBusy runs. The request functions return early while
  // it is set, so one request is pending at a time.
  bool busy = false;
  // The province that RefreshMissionPage last displayed, kept so the timer can notice a change.
  int32_t shownProvince = 0;
};
ToolsWindow g_tools;

// Replaces SystemDisplayMetrics when set; null means the system is asked.
DevToolsDisplayMetrics g_metrics = nullptr;

// With -1 as the input length the count includes the terminator, so "abc" yields 4 and the string
// is sized to 3. A count of 1 is an empty text and 0 a failed conversion; both return an empty
// string, as does null.
std::wstring Wide(const char* text) {
  std::wstring wide;
  if (text == nullptr) return wide;
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 1) return wide;
  wide.resize(static_cast<size_t>(length - 1));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  return wide;
}

// The reverse of Wide, with the same handling of the terminator and of empty or failed
// conversions.
std::string Narrow(const wchar_t* text) {
  std::string narrow;
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return narrow;
  narrow.resize(static_cast<size_t>(length - 1));
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

// Null for an id that is not in the table and also for a control whose creation failed, so callers
// have to cope with null.
HWND Control(int32_t id) {
  const int32_t index = devtools_ToolsControlIndex(id);
  return index >= 0 ? g_tools.controls[index] : nullptr;
}

int32_t Scaled(int32_t value) {
  return devtools_Scaled(value, g_tools.scale);
}

void SetText(int32_t id, const char* text) {
  if (HWND control = Control(id)) SetWindowTextW(control, Wide(text).c_str());
}

// The limit counts UTF-16 units without the terminator and is capped by the buffer at 255. For a
// drop-down list the window text is the selected item, so no selection gives an empty string.
std::string ControlText(int32_t id, size_t limit) {
  HWND control = Control(id);
  if (control == nullptr) return {};
  wchar_t buffer[256] = {};
  GetWindowTextW(control, buffer, static_cast<int>(limit + 1 < 256 ? limit + 1 : 256));
  return Narrow(buffer);
}

void Enable(int32_t id, bool on) {
  if (HWND control = Control(id)) EnableWindow(control, on ? TRUE : FALSE);
}

bool Checked(int32_t id) {
  HWND control = Control(id);
  return control != nullptr && SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// CB_ERR is -1 too, so a missing control and an empty selection look alike and callers need one
// test for a negative value.
int32_t Selection(int32_t id) {
  HWND control = Control(id);
  return control != nullptr ? static_cast<int32_t>(SendMessageW(control, CB_GETCURSEL, 0, 0)) : -1;
}

// The data goes to the index that CB_ADDSTRING returns, and a negative error result skips it. The
// temporary wide string lives long enough because SendMessageW returns only after the control has
// copied the text.
void AddItem(int32_t id, const char* text, LPARAM data = 0) {
  HWND control = Control(id);
  if (control == nullptr) return;
  const LRESULT at =
      SendMessageW(control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
  if (at >= 0) SendMessageW(control, CB_SETITEMDATA, static_cast<WPARAM>(at), data);
}

void SetStatus(const char* text) {
  SetText(kDevStatusId, text);
}

bool TroopPage() {
  return g_tools.page == kTroopsPage;
}

// Only the troops page uses the troop catalog; the other three pages count as vehicles.
uint32_t CatalogCount() {
  return TroopPage() ? devtools_TroopCatalogCount() : devtools_VehicleCatalogCount();
}

// ---- Pages, lists and details ----

void DisableRequestButtons() {
  // Spawn, mission start and travel. The relations button 131 is handled apart, in
  // RequestRelations and WindowRelationsResult.
  for (int32_t id : {105, 116, 118}) Enable(id, false);
}

// Rebuilds the mission list from the current province and the chosen tab, then updates the
// province line and both buttons. It also runs from the timer and from ClearBusy, which is why the
// buttons depend on busy as well. Each run puts the mission choice back on the first entry.
void RefreshMissionPage() {
  const int32_t province = devtools_ProvinceState();
  const int32_t tab = Selection(114);
  if (HWND missions = Control(115)) {
    SendMessageW(missions, CB_RESETCONTENT, 0, 0);
    // Both values are cast to unsigned below, where -1 would become 4294967295, so the calls are
    // made only when both are known.
    if (province >= 0 && tab >= 0) {
      const uint32_t count =
          devtools_MissionCount(static_cast<uint32_t>(province), static_cast<uint32_t>(tab));
      for (uint32_t i = 0; i < count; ++i) {
        // The mission number is not the list position, and an entry without a label is skipped.
        // The number therefore travels as item data, which devtools_RequestMission reads back.
        const uint32_t number =
            devtools_MissionNumber(static_cast<uint32_t>(province), static_cast<uint32_t>(tab), i);
        char label[64];
        if (devtools_MissionLabel(static_cast<uint32_t>(province), static_cast<uint32_t>(tab),
                                  number, label, sizeof label))
          AddItem(115, label, static_cast<LPARAM>(number));
      }
    }
    // On an empty list this selects nothing, so Selection(115) stays -1 and a mission start is
    // turned down.
    SendMessageW(missions, CB_SETCURSEL, 0, 0);
  }
  SetText(kDevProvinceLineId, province == 0   ? "Current province: Southern"
                              : province == 1 ? "Current province: Northern"
                                              : "Enter a normal province to use these tools.");
  Enable(116, province >= 0 && !g_tools.busy);
  Enable(118, province >= 0 && !g_tools.busy);
  // Offers the other province as the destination: 0 selects entry 1, and 1 selects entry 0.
  if (province >= 0) SendMessageW(Control(117), CB_SETCURSEL, static_cast<WPARAM>(1 - province), 0);
  g_tools.shownProvince = province;
}

// Turns the selected line into selectedRow, which a later spawn request uses, and fills the
// details text. It has to run after every rebuild of the list, or selectedRow would still refer to
// the old contents.
void ShowUnitDetails() {
  HWND list = Control(104);
  const LRESULT line = list != nullptr ? SendMessageW(list, LB_GETCURSEL, 0, 0) : LB_ERR;
  // LB_ERR is negative, so no selection and a line beyond the mapped rows both end as -1.
  g_tools.selectedRow =
      line >= 0 && static_cast<uint32_t>(line) < g_tools.rowCount ? g_tools.rowMap[line] : -1;
  Enable(105, g_tools.selectedRow >= 0 && !g_tools.busy);
  const DevSpawnCatalogRow* row = devtools_CurrentCatalogRow(g_tools.selectedRow);
  if (g_tools.selectedRow < 0 || row == nullptr) {
    SetText(kDevDetailsId, "No matching units.\r\n\r\nTry another search or filter.");
    return;
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "%s\r\n\r\nFaction: %s\r\nType: %s\r\n\r\n%s\r\n\r\nUse open, level ground.",
                row->displayName, row->factionCode, row->unitType, row->templateName);
  SetText(kDevDetailsId, text);
}

// Tries the needle at each start position where it still fits: 3 characters in a text of 5 are
// tried at 0, 1 and 2. Bytes are compared after tolower. A null text never matches, and an empty
// needle matches any other text.
bool ContainsIgnoringCase(const char* text, const std::string& needle) {
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  if (needle.size() > length) return false;
  for (size_t at = 0; at + needle.size() <= length; ++at) {
    size_t i = 0;
    // The casts matter: tolower is undefined for a negative char, and UTF-8 bytes above 127 are
    // negative where char is signed.
    while (i < needle.size() && std::tolower(static_cast<unsigned char>(text[at + i])) ==
                                    std::tolower(static_cast<unsigned char>(needle[i])))
      ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

// Filters the current catalog by search text, faction and type, and records the catalog row behind
// each line added. It reads the filter lists through their text, so RefreshFilters has to come
// first when the page changes.
void RefreshUnitList() {
  HWND list = Control(104);
  if (list == nullptr) return;
  const std::string search = ControlText(101, 159);
  const std::string faction = ControlText(102, 63);
  const std::string type = ControlText(103, 63);
  // Drawing is off while the list is refilled, to avoid a repaint for each added line. It has to
  // be switched on again before the InvalidateRect below can show the result.
  SendMessageW(list, WM_SETREDRAW, FALSE, 0);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  g_tools.rowCount = 0;
  const uint32_t count = CatalogCount();
  for (uint32_t i = 0; i < count && g_tools.rowCount < kListLimit; ++i) {
    const DevSpawnCatalogRow* row = devtools_CurrentCatalogRow(static_cast<int32_t>(i));
    // An empty text, meaning no selection, lets every faction through just as "All factions" does.
    // Otherwise the comparison is exact, including case.
    if (!faction.empty() && faction != "All factions" && faction != row->factionCode) continue;
    // On the troops page the type choice is ignored.
    if (!TroopPage() && !type.empty() && type != "All types" && type != row->unitType) continue;
    if (!search.empty() && !ContainsIgnoringCase(row->displayName, search) &&
        !ContainsIgnoringCase(row->templateName, search) &&
        !ContainsIgnoringCase(row->factionCode, search))
      continue;
    // The list style has no LBS_SORT, so a new line goes to the end and its position equals
    // rowCount. With sorting, rowMap would point at the wrong rows.
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(row->displayName).c_str()));
    g_tools.rowMap[g_tools.rowCount++] = static_cast<int32_t>(i);
  }
  // Selecting a line by message sends no LBN_SELCHANGE, so ShowUnitDetails is called directly
  // below. With no lines nothing is selected and the details show the "No matching units" text.
  SendMessageW(list, LB_SETCURSEL, 0, 0);
  SendMessageW(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
  ShowUnitDetails();
  // While a request is pending the status line keeps its progress text. Otherwise it reads, for 12
  // matches out of 340, "12 / 340 variants".
  if (!g_tools.busy) {
    char status[96];
    std::snprintf(status, sizeof status, "%d / %u variants  |  World remains live",
                  static_cast<int>(g_tools.rowCount), count);
    SetStatus(status);
  }
}

// Collects the distinct factions and types of the current catalog and restores the previous
// choices where they still exist. It changes selections without a CBN_SELCHANGE, so the caller has
// to refresh the unit list itself.
void RefreshFilters() {
  // Both texts are read before the reset below empties the lists.
  const std::string keptFaction = ControlText(102, 63);
  const std::string keptType = ControlText(103, 63);
  for (int32_t id : {102, 103}) SendMessageW(Control(id), CB_RESETCONTENT, 0, 0);
  AddItem(102, "All factions");
  AddItem(103, "All types");
  const uint32_t count = CatalogCount();
  for (uint32_t i = 0; i < count; ++i) {
    const DevSpawnCatalogRow* row = devtools_CurrentCatalogRow(static_cast<int32_t>(i));
    for (const auto& [id, text] : {std::pair<int32_t, const char*>{102, row->factionCode},
                                   std::pair<int32_t, const char*>{103, row->unitType}}) {
      HWND control = Control(id);
      if (SendMessageW(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                       reinterpret_cast<LPARAM>(Wide(text).c_str())) == CB_ERR) {
        // CB_FINDSTRINGEXACT ignores case; the filters keep exact-string duplicates apart.
        AddItem(id, text);
      } else {
        // A hit may differ in case only. If the list holds "Tank" and the row says "tank", no item
        // is the same and "tank" is added as a second entry.
        bool same = false;
        const LRESULT items = SendMessageW(control, CB_GETCOUNT, 0, 0);
        for (LRESULT k = 0; k < items && !same; ++k) {
          wchar_t item[96] = {};
          // The reported length leaves out the terminator, so at most 95 units fit in the 96-unit
          // buffer.
          if (SendMessageW(control, CB_GETLBTEXTLEN, static_cast<WPARAM>(k), 0) < 96)
            SendMessageW(control, CB_GETLBTEXT, static_cast<WPARAM>(k),
                         reinterpret_cast<LPARAM>(item));
          same = Narrow(item) == text;
        }
        if (!same) AddItem(id, text);
      }
    }
  }
  for (const auto& [id, kept] : {std::pair<int32_t, const std::string*>{102, &keptFaction},
                                 std::pair<int32_t, const std::string*>{103, &keptType}}) {
    HWND control = Control(id);
    // A choice that the new catalog does not have falls back to entry 0, the "All" entry.
    const LRESULT found = kept->empty()
                              ? CB_ERR
                              : SendMessageW(control, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                             reinterpret_cast<LPARAM>(Wide(kept->c_str()).c_str()));
    SendMessageW(control, CB_SETCURSEL, found != CB_ERR ? static_cast<WPARAM>(found) : 0, 0);
  }
}

void Focus(int32_t id) {
  if (HWND control = Control(id)) SetFocus(control);
}

// Switches pages by showing and hiding controls that all exist from the start, then refreshes what
// the new page displays and focuses its first field.
void ShowPage(int32_t page) {
  g_tools.page = page;
  for (uint32_t i = 0; i < kDevToolsControlCount; ++i) {
    const DevToolsControlRow* row = devtools_ToolsControlRow(i);
    ShowWindow(g_tools.controls[i], (row->pages & (1u << page)) != 0 ? SW_SHOW : SW_HIDE);
  }
  if (page == kFactionsPage) {
    SetStatus("Select two different factions and a relationship, then Apply.");
    Focus(128);
  } else if (page == kMissionsPage) {
    RefreshMissionPage();
    Focus(114);
  } else {
    // The filters come first because the list reads their selected texts.
    RefreshFilters();
    RefreshUnitList();
    Focus(101);
  }
  InvalidateRect(g_tools.window, nullptr, TRUE);
}

void LayoutControls() {
  RECT client{};
  GetClientRect(g_tools.window, &client);
  // Turns pixels back into units at 100 percent, since the layout table works in those and
  // devtools_MoveScaled scales the result again. At scale 150 a client width of 1500 becomes 1000.
  const int32_t width = MulDiv(client.right, 100, g_tools.scale);
  const int32_t height = MulDiv(client.bottom, 100, g_tools.scale);
  for (uint32_t i = 0; i < kDevToolsControlCount; ++i) {
    const DevToolsRect r = devtools_ToolsControlRect(i, width, height);
    devtools_MoveScaled(g_tools.controls[i], r.x, r.y, r.width, r.height);
  }
  InvalidateRect(g_tools.window, nullptr, TRUE);
}

// ---- Requests from the window ----

void RequestRelations() {
  if (g_tools.busy) return;
  // A return of 0 means the choice was refused. Busy is set only after this test, because no
  // answer would come to clear it.
  if (devtools_QueueRelations(Selection(128), Selection(129), Selection(130)) == 0) {
    SetStatus("Choose two different factions and a relationship.");
    return;
  }
  g_tools.busy = true;
  // Includes 131, which only WindowRelationsResult enables again.
  for (int32_t id : {131, 105, 116, 118}) Enable(id, false);
  SetStatus("Updating faction relations...");
}

// Busy and the status are set before the request is made, so a status reported during the call
// would not be overwritten here.
void RequestBoidsFromWindow() {
  if (g_tools.busy || devtools_MenuEnabled() == 0) return;
  g_tools.busy = true;
  DisableRequestButtons();
  SetStatus("Creating a flock near the player...");
  devtools_RequestBoids();
}

// Disables only the spawn button; the other requests are held back by their own busy checks.
void RequestInspection() {
  if (g_tools.busy) return;
  g_tools.busy = true;
  devtools_PostSpawnRequest(kDevInspectionWord);
  Enable(105, false);
}

// Common end of every request. Busy has to be cleared before RefreshMissionPage, which reads it to
// decide whether the mission and travel buttons come back. The spawn button returns only if a unit
// is selected.
void ClearBusy(const char* text) {
  g_tools.busy = false;
  SetStatus(text != nullptr ? text : "");
  Enable(105, g_tools.selectedRow >= 0);
  RefreshMissionPage();
}

// Acts on control notifications by id. Busy is not checked here, because each request function
// does that itself.
void OnCommand(int32_t id, int32_t code) {
  switch (id) {
    case 101:
      if (code == EN_CHANGE) RefreshUnitList();
      break;
    case 102:
    case 103:
      if (code == CBN_SELCHANGE) RefreshUnitList();
      break;
    case 104:
      if (code == LBN_SELCHANGE) ShowUnitDetails();
      // The list stays enabled during a request, so it is the busy check in devtools_RequestSpawn
      // that stops a second double-click.
      if (code == LBN_DBLCLK) devtools_RequestSpawn();
      break;
    case 105:
      devtools_RequestSpawn();
      break;
    case 106:
      devtools_HideWindow();
      break;
    case 107:
      if (g_tools.bookmark != nullptr) g_tools.bookmark();
      SetStatus("Diagnostic bookmark saved (F8).");
      break;
    case 109:
      RequestInspection();
      break;
    case 110:
      // An automatic check box has already flipped when BN_CLICKED arrives, so Checked returns the
      // new state.
      if (code == BN_CLICKED) devtools_FreeCamSetEnabled(Checked(110) ? 1 : 0);
      break;
    case 111:
      if (code == BN_CLICKED) devtools_SetFpsOverlay(Checked(111) ? 1 : 0);
      break;
    case 112:
      ShowPage(kVehiclesPage);
      break;
    case 113:
      ShowPage(kMissionsPage);
      break;
    case 119:
      ShowPage(kTroopsPage);
      break;
    case 127:
      ShowPage(kFactionsPage);
      break;
    case 114:
      if (code == CBN_SELCHANGE) RefreshMissionPage();
      break;
    case 116:
      devtools_RequestMission(0);
      break;
    case 118:
      devtools_RequestMission(1);
      break;
    case 120:
      // Entry 0 is the empty vehicle, which has no crew to give a faction.
      if (code == CBN_SELCHANGE) Enable(121, Selection(120) > 0);
      break;
    case 123:
    case 124:
      // Either box rewrites the whole flag value from both: 123 is bit 0 and 124 is bit 1, so both
      // checked gives 3.
      devtools_SetSpawnFlags((Checked(124) ? 2u : 0u) | (Checked(123) ? 1u : 0u));
      break;
    case 125:
      RequestBoidsFromWindow();
      break;
    case 131:
      RequestRelations();
      break;
    default:
      break;
  }
}

// ---- Drawing ----

void PaintWindow(HDC dc) {
  RECT client{};
  GetClientRect(g_tools.window, &client);
  // The background is filled here because WM_ERASEBKGND reports it as already erased.
  FillRect(dc, &client, g_tools.windowBrush);
  SetBkMode(dc, TRANSPARENT);
  const HGDIOBJ original = SelectObject(dc, g_tools.titleFont);
  SetTextColor(dc, kText);
  // The last argument is the number of characters in the literal and has to change together with
  // the text.
  TextOutW(dc, Scaled(22), Scaled(22), L"Developer tools", 15);
  SelectObject(dc, g_tools.font);
  SetTextColor(dc, kSectionLabel);
  TextOutW(dc, Scaled(22), Scaled(238), L"DIAGNOSTICS", 11);
  // client.bottom is already in pixels, so only the distance from it is scaled.
  TextOutW(dc, Scaled(22), client.bottom - Scaled(40), L"F9 / Esc to close", 17);
  const wchar_t* heading = g_tools.page == kFactionsPage ? L"Faction relationships"
                           : g_tools.page == kMissionsPage
                               ? L"Mission selection and province travel"
                               : L"Search name, faction or variant";
  TextOutW(dc, Scaled(170), Scaled(52), heading, static_cast<int>(std::wcslen(heading)));
  // The fonts are shared, so the old one goes back before the device context is given up.
  SelectObject(dc, original);
}

// Draws the name with faction and variant below it. It reads the catalog through rowMap, so lines
// outside the mapped range are left alone, as is the item id of -1 that Windows sends for an empty
// list.
void DrawListLine(const DRAWITEMSTRUCT& item) {
  if (item.itemID == static_cast<UINT>(-1) || item.itemID >= g_tools.rowCount) return;
  const DevSpawnCatalogRow* row = devtools_CurrentCatalogRow(g_tools.rowMap[item.itemID]);
  if (row == nullptr) return;
  HDC dc = item.hDC;
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  // The highlight brush is made for this call and deleted after the fill, while controlBrush is
  // shared and must survive.
  HBRUSH brush = selected ? CreateSolidBrush(kSelectedLine) : g_tools.controlBrush;
  FillRect(dc, &item.rcItem, brush);
  if (selected) DeleteObject(brush);
  SetBkMode(dc, TRANSPARENT);
  const HGDIOBJ original = SelectObject(dc, g_tools.font);
  RECT name = item.rcItem;
  name.left += Scaled(10);
  name.top += Scaled(5);
  SetTextColor(dc, kText);
  DrawTextW(dc, Wide(row->displayName).c_str(), -1, &name,
            DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  char second[160];
  std::snprintf(second, sizeof second, "%s  /  %s", row->factionCode, row->templateName);
  // Starts from the name's rectangle and so keeps its indent, 22 units lower.
  RECT below = name;
  below.top += Scaled(22);
  SetTextColor(dc, kSecondaryText);
  DrawTextW(dc, Wide(second).c_str(), -1, &below, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  SelectObject(dc, original);
}

// Draws owner-drawn buttons, including the pressed, focused and disabled looks that Windows leaves
// to the owner. The brush follows the same ownership as in DrawListLine.
void DrawButton(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  HBRUSH brush = pressed ? CreateSolidBrush(kPressedButton) : g_tools.controlBrush;
  FillRect(dc, &item.rcItem, brush);
  if (pressed) DeleteObject(brush);
  if ((item.itemState & ODS_FOCUS) != 0) {
    RECT focus = item.rcItem;
    InflateRect(&focus, -3, -3);
    DrawFocusRect(dc, &focus);
  }
  wchar_t text[64] = {};
  GetWindowTextW(item.hwndItem, text, 64);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, (item.itemState & ODS_DISABLED) != 0 ? kDisabledText : kText);
  const HGDIOBJ original = SelectObject(dc, g_tools.font);
  RECT area = item.rcItem;
  DrawTextW(dc, text, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, original);
}

// ---- Keys ----

bool Repeated(LPARAM lParam) {
  // Bit 30 of a key-down message is set when the key was already down, so it marks automatic
  // repeats.
  return (static_cast<uint64_t>(lParam) & (1u << 30)) != 0;
}

// Ignores case, as Windows does for class names.
bool IsClass(HWND window, const wchar_t* name) {
  wchar_t className[32] = {};
  GetClassNameW(window, className, 32);
  return lstrcmpiW(className, name) == 0;
}

// Sits in front of the normal procedure of every control made with WS_TABSTOP, since key messages
// go to the focused control and not to WindowProc. The control's own procedure is kept in
// GWLP_USERDATA, so nothing else may use that slot.
LRESULT CALLBACK ChildKeyProc(HWND child, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(child, GWLP_USERDATA));
  if (message == WM_KEYDOWN) {
    switch (wParam) {
      case VK_TAB: {
        const bool back = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        if (HWND next = GetNextDlgTabItem(g_tools.window, child, back ? TRUE : FALSE))
          SetFocus(next);
        return 0;
      }
      case VK_RETURN:
        // Holding Enter down counts once.
        if (Repeated(lParam)) return 0;
        // Enter in the search box, the list or the spawn button spawns the selected unit, and
        // other buttons are clicked. In the drop-down lists it does nothing.
        if (child == Control(101) || child == Control(104) || child == Control(105))
          devtools_RequestSpawn();
        else if (IsClass(child, L"Button"))
          SendMessageW(child, BM_CLICK, 0, 0);
        return 0;
      case VK_ESCAPE:
      case VK_F9:
        if (!Repeated(lParam)) devtools_HideWindow();
        return 0;
      case VK_F11:
        if (!Repeated(lParam)) devtools_ToggleFreeCam();
        return 0;
      default:
        break;
    }
  }
  if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR) {
    // WM_CHAR carries a character and the key messages carry a key code. For letters the
    // upper-case character equals the key code: 'w' (0x77) becomes 0x57, the code of the W key.
    // One test then covers all three messages.
    const int key = message == WM_CHAR ? std::toupper(static_cast<int>(wParam & 0xFF))
                                       : static_cast<int>(wParam);
    // Keys that steer the free camera are swallowed, so they neither type into the search box nor
    // move a list selection.
    if (devtools_FreeCamKeysActive(1) && devtools_InputCalls().isFreeCamControlKey(key)) return 0;
  }
  return previous != nullptr ? CallWindowProcW(previous, child, message, wParam, lParam)
                             : DefWindowProcW(child, message, wParam, lParam);
}

// Handles the messages of the window itself. Its key cases apply when the window and not a control
// has the focus, as after opening with the free camera on. WM_CLOSE hides the window and does not
// destroy it.
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE || wParam == VK_F9) {
        devtools_HideWindow();
        return 0;
      }
      if (wParam == VK_F11) {
        if (!Repeated(lParam)) devtools_ToggleFreeCam();
        return 0;
      }
      break;
    case WM_CLOSE:
      devtools_HideWindow();
      return 0;
    case WM_SIZE:
      // WM_SIZE also arrives inside CreateWindowExW, before the handle is stored and the controls
      // exist. CreateToolsWindow does that first layout itself.
      if (g_tools.window != nullptr) LayoutControls();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize.x = Scaled(860);
      info->ptMinTrackSize.y = Scaled(620);
      return 0;
    }
    case WM_NCHITTEST: {
      // Screen coordinates are signed: on a monitor left of the primary one, x = -100 arrives as
      // 65436, and the cast to short restores it.
      POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      ScreenToClient(window, &point);
      // The window has no caption bar, so the top strip of the client area, 48 by 800 units, acts
      // as one for dragging.
      if (point.y >= 0 && point.y < Scaled(48) && point.x >= 0 && point.x < Scaled(800))
        return HTCAPTION;
      break;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      PaintWindow(dc);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      PaintWindow(reinterpret_cast<HDC>(wParam));
      return 0;
    // Claims the background as erased, which avoids flicker; PaintWindow fills it.
    case WM_ERASEBKGND:
      return 1;
    case WM_CTLCOLORSTATIC:
      SetTextColor(reinterpret_cast<HDC>(wParam), kText);
      SetBkColor(reinterpret_cast<HDC>(wParam), kBackground);
      // The control paints with this brush but does not take ownership, so a shared brush can be
      // returned each time.
      return reinterpret_cast<LRESULT>(g_tools.windowBrush);
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
      SetTextColor(reinterpret_cast<HDC>(wParam), kText);
      SetBkColor(reinterpret_cast<HDC>(wParam), kControlBackground);
      return reinterpret_cast<LRESULT>(g_tools.controlBrush);
    // A fixed-height list box asks only while it is being created, so the scale has to be known by
    // then.
    case WM_MEASUREITEM: {
      auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      if (item->CtlType == ODT_LISTBOX) item->itemHeight = static_cast<UINT>(Scaled(kItemHeight));
      return TRUE;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (item->CtlType == ODT_LISTBOX) DrawListLine(*item);
      if (item->CtlType == ODT_BUTTON) DrawButton(*item);
      return TRUE;
    }
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_TIMER:
      if (wParam == kTimerId) devtools_ToolsWindowTimer();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// ---- Results from the game side, once the window exists ----

void WindowSpawnResult(int32_t success, const char* text) {
  ClearBusy(text);
  // Box 108 asks for the window to hide after a successful spawn; a failure leaves it open with
  // the text.
  if (success != 0 && Checked(108)) devtools_HideWindow();
}

// Success and failure are treated alike: the text is shown and the relations button, which
// ClearBusy leaves alone, is enabled again.
void WindowRelationsResult(int32_t, const char* text) {
  ClearBusy(text);
  Enable(131, true);
}

void WindowTravelResult(int32_t hide, const char* text) {
  ClearBusy(text);
  if (hide != 0 && devtools_WindowVisible()) devtools_HideWindow();
}

// Handed over at the end of CreateToolsWindow, when the controls these functions write to exist.
const DevToolsWindowReports kWindowReports{&WindowSpawnResult, &WindowRelationsResult,
                                           &WindowTravelResult, &SetStatus};

// ---- Opening ----

void SystemDisplayMetrics(void* game, int32_t* dpi, DevToolsRect* work) {
  // Without a device context the value stays 96, the dpi of an unscaled display.
  HDC dc = GetDC(static_cast<HWND>(game));
  *dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc != nullptr) ReleaseDC(static_cast<HWND>(game), dc);
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless the size is filled in first.
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(static_cast<HWND>(game), MONITOR_DEFAULTTONEAREST), &monitor);
  *work = {monitor.rcWork.left, monitor.rcWork.top, monitor.rcWork.right - monitor.rcWork.left,
           monitor.rcWork.bottom - monitor.rcWork.top};
}

// Fonts, brushes and the class: made once for the process, so a failed creation leaves them for
// the next F9 instead of piling up new ones. Wine fails a second RegisterClassW of the same class
// with ERROR_CLASS_ALREADY_EXISTS, which counts as registered.
bool MakeResources() {
  if (g_tools.font == nullptr) {
    // A negative height asks for the character height and not the cell height. The size is fixed
    // by the scale at the first creation, because an existing font is kept.
    g_tools.font = CreateFontW(-Scaled(15), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                               CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    if (g_tools.font != nullptr) ++g_tools.gdiObjectsMade;
  }
  if (g_tools.titleFont == nullptr) {
    g_tools.titleFont = CreateFontW(-Scaled(21), 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE,
                                    DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                    CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    if (g_tools.titleFont != nullptr) ++g_tools.gdiObjectsMade;
  }
  if (g_tools.windowBrush == nullptr) {
    g_tools.windowBrush = CreateSolidBrush(kBackground);
    if (g_tools.windowBrush != nullptr) ++g_tools.gdiObjectsMade;
  }
  if (g_tools.controlBrush == nullptr) {
    g_tools.controlBrush = CreateSolidBrush(kControlBackground);
    if (g_tools.controlBrush != nullptr) ++g_tools.gdiObjectsMade;
  }
  if (!g_tools.classRegistered) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    windowClass.lpszClassName = kClassName;
    g_tools.classRegistered =
        RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  return g_tools.font != nullptr && g_tools.titleFont != nullptr &&
         g_tools.windowBrush != nullptr && g_tools.controlBrush != nullptr &&
         g_tools.classRegistered;
}

// Fills the lists that do not depend on page or province. The order of the entries matters, since
// requests send the selected index.
void FillFixedLists() {
  for (const char* text : kCrewModes) AddItem(120, text);
  SendMessageW(Control(120), CB_SETCURSEL, 0, 0);
  for (const char* text : kCrewFactions) AddItem(121, text);
  SendMessageW(Control(121), CB_SETCURSEL, 3, 0);
  // Matches crew mode 0 selected above; OnCommand enables the list when a crew is chosen.
  Enable(121, false);
  for (const char* text : kSquadSizes) AddItem(122, text);
  SendMessageW(Control(122), CB_SETCURSEL, 0, 0);
  for (uint32_t i = 0; i < devtools_LoadoutCount(); ++i)
    AddItem(126, devtools_LoadoutRow(i)->displayName);
  SendMessageW(Control(126), CB_SETCURSEL, 0, 0);
  for (int32_t id : {128, 129}) {
    for (uint32_t i = 0; i < kDevFactionCount; ++i) AddItem(id, devtools_FactionName(i));
  }
  SendMessageW(Control(128), CB_SETCURSEL, 0, 0);
  // The two faction lists start on different entries, 0 and 5, because a request needs two
  // different factions.
  SendMessageW(Control(129), CB_SETCURSEL, 5, 0);
  for (uint32_t i = 0; i < kDevRelationCount; ++i) AddItem(130, devtools_RelationName(i));
  SendMessageW(Control(130), CB_SETCURSEL, 3, 0);
  for (const char* text : kMissionTabs) AddItem(114, text);
  SendMessageW(Control(114), CB_SETCURSEL, 0, 0);
  // No entry is selected here; RefreshMissionPage does that once the province is known.
  for (const char* text : kProvinces) AddItem(117, text);
}

// Only the styles that depend on the kind: devtools_CreateControl adds WS_CHILD and WS_VISIBLE.
// WS_TABSTOP also decides there whether the control gets ChildKeyProc.
DWORD ControlStyle(const DevToolsControlRow& row) {
  DWORD style = 0;
  switch (row.kind) {
    case kDevClassEdit:
      style = WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP;
      break;
    case kDevClassDropDown:
      style = CBS_DROPDOWNLIST | WS_TABSTOP;
      break;
    case kDevClassList:
      // LBS_NOTIFY is what makes the list report selection changes and double-clicks to OnCommand.
      style = LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_TABSTOP;
      break;
    case kDevClassStatic:
      style = SS_LEFT;
      break;
    case kDevClassOwnerButton:
      style = BS_OWNERDRAW | WS_TABSTOP;
      break;
    case kDevClassCheckBox:
      style = BS_AUTOCHECKBOX | WS_TABSTOP;
      break;
  }
  if ((row.flags & kDevVerticalScroll) != 0) style |= WS_VSCROLL;
  return style;
}

// Owner-drawn buttons and check boxes share the default, since only their style sets them apart.
const wchar_t* ControlClass(DevControlClass kind) {
  switch (kind) {
    case kDevClassEdit:
      return L"EDIT";
    case kDevClassDropDown:
      return L"COMBOBOX";
    case kDevClassList:
      return L"LISTBOX";
    case kDevClassStatic:
      return L"STATIC";
    default:
      return L"BUTTON";
  }
}

// Each step needs the one before: the scale sizes the fonts, the fonts and the stored window
// handle are needed by the controls, and the controls have to exist before they are filled and
// laid out. A false return leaves window null, so the next open tries again.
bool CreateToolsWindow() {
  int32_t dpi = 96;
  DevToolsRect work{0, 0, 1280, 1024};
  (g_metrics != nullptr ? g_metrics : &SystemDisplayMetrics)(g_tools.game, &dpi, &work);
  g_tools.scale = devtools_ToolsWindowScale(dpi, work.width, work.height);
  if (!MakeResources()) return false;
  RECT gameRect{};
  GetWindowRect(g_tools.game, &gameRect);
  int32_t x = 0, y = 0;
  devtools_ToolsWindowPosition({gameRect.left, gameRect.top, 0, 0}, work, g_tools.scale, &x, &y);
  HWND window = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW, kClassName,
                                L"Kestrion - Developer tools", WS_POPUP | WS_THICKFRAME, x, y,
                                Scaled(kDevToolsWidth), Scaled(kDevToolsHeight), g_tools.game,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return false;
  // A layered window does not appear until its attributes have been set.
  SetLayeredWindowAttributes(window, 0, kLayeredAlpha, LWA_ALPHA);
  // Stored before the controls are made, because devtools_CreateControl uses it as their parent.
  g_tools.window = window;
  devtools_SetWindowHandles(window, g_tools.game);
  for (uint32_t i = 0; i < kDevToolsControlCount; ++i) {
    const DevToolsControlRow* row = devtools_ToolsControlRow(i);
    g_tools.controls[i] = static_cast<HWND>(devtools_CreateControl(
        ControlClass(row->kind), Wide(row->text).c_str(), ControlStyle(*row), row->id));
  }
  SendMessageW(Control(101), EM_LIMITTEXT, 150, 0);
  FillFixedLists();
  SetTimer(window, kTimerId, kTimerMs, nullptr);
  LayoutControls();
  RefreshUnitList();
  ShowPage(kVehiclesPage);
  // From now on the game side's answers reach the controls.
  devtools_SetWindowReports(&kWindowReports);
  return true;
}

}  // namespace

// ---- The main window's side ----

void devtools_SetMainWindow(void* mainWindow, DevToolsBookmarkCallback bookmark) {
  // May run before the tools window exists; the window handle passed on is then null, and
  // CreateToolsWindow sends the pair again.
  g_tools.game = static_cast<HWND>(mainWindow);
  g_tools.bookmark = bookmark;
  devtools_SetWindowHandles(g_tools.window, g_tools.game);
}

void devtools_SetVisibilityCallback(DevToolsVisibilityCallback callback) {
  g_tools.visibility = callback;
}

// Acts as a toggle: a visible window is hidden. The window is created only on the first successful
// open and merely shown after that.
void devtools_OpenWindow() {
  if (devtools_MenuEnabled() == 0) return;
  if (devtools_WindowVisible()) {
    devtools_HideWindow();
    return;
  }
  if (g_tools.game == nullptr) return;
  if (g_tools.window == nullptr && !CreateToolsWindow()) return;
  if (g_tools.visibility != nullptr) g_tools.visibility(1);
  devtools_InputCalls().setKeyboardSuppressed(1);
  ShowWindow(g_tools.window, SW_SHOW);
  SetForegroundWindow(g_tools.window);
  // With the free camera on, the window itself takes the focus, so camera keys do not land in an
  // edit box.
  if (devtools_FreeCamEnabled())
    SetFocus(g_tools.window);
  else
    Focus(g_tools.page == kFactionsPage ? 128 : g_tools.page == kMissionsPage ? 114 : 101);
}

// Undoes what devtools_OpenWindow did: lifts the keyboard suppression, returns the focus to the
// game and reports 0 to the callback. It does so even when no window was ever made. A pending
// request stays pending.
void devtools_HideWindow() {
  if (g_tools.window != nullptr) ShowWindow(g_tools.window, SW_HIDE);
  devtools_InputCalls().setKeyboardSuppressed(0);
  if (g_tools.game != nullptr) {
    SetForegroundWindow(g_tools.game);
    SetFocus(g_tools.game);
  }
  if (g_tools.visibility != nullptr) g_tools.visibility(0);
}

// Returns the state before the switch. A 0 can also mean that the menu is not enabled and nothing
// changed.
int devtools_ToggleFreeCam() {
  if (devtools_MenuEnabled() != 1) return 0;
  const int previous = devtools_FreeCamEnabled();
  devtools_FreeCamSetEnabled(previous ? 0 : 1);
  return previous;
}

// Creates a child at zero size; LayoutControls gives it a place later. The id goes in the menu
// argument, which is where Windows takes a child's id from and what WM_COMMAND reports.
void* devtools_CreateControl(const wchar_t* className, const wchar_t* text, uint32_t style,
                             int32_t id) {
  HWND child = CreateWindowExW(0, className, text, style | WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                               g_tools.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
  if (child == nullptr) return nullptr;
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(g_tools.font), FALSE);
  if ((style & WS_TABSTOP) != 0) {
    // SetWindowLongPtrW returns the replaced procedure, which ChildKeyProc needs to pass messages
    // on. Until it is stored, ChildKeyProc falls back to DefWindowProcW.
    const LONG_PTR previous =
        SetWindowLongPtrW(child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ChildKeyProc));
    SetWindowLongPtrW(child, GWLP_USERDATA, previous);
  }
  return child;
}

void devtools_MoveScaled(void* control, int32_t x, int32_t y, int32_t width, int32_t height) {
  // LayoutControls passes every table entry, including controls that could not be created.
  if (control == nullptr) return;
  MoveWindow(static_cast<HWND>(control), Scaled(x), Scaled(y), Scaled(width), Scaled(height), TRUE);
}

// The same index names a different unit after a switch between the troops page and another page. A
// negative index gives null, so selectedRow can be passed unchecked.
const DevSpawnCatalogRow* devtools_CurrentCatalogRow(int32_t i) {
  if (i < 0) return nullptr;
  return TroopPage() ? devtools_TroopCatalogRow(static_cast<uint32_t>(i))
                     : devtools_VehicleCatalogRow(static_cast<uint32_t>(i));
}

// Read only when the window is created, so a later change does not affect an existing window.
void devtools_SetDisplayMetrics(DevToolsDisplayMetrics metrics) {
  g_metrics = metrics;
}

// ---- Requests from the window ----

void devtools_RequestSpawn() {
  // The button, Enter and a double-click all end up here, so the checks for a selection and a
  // pending request cover all three.
  if (g_tools.selectedRow < 0 || g_tools.busy) return;
  const uint32_t row = static_cast<uint32_t>(g_tools.selectedRow);
  // The page decides how the row is read: troops go with squad size and loadout, vehicles with
  // crew mode and crew faction.
  const uint32_t word = TroopPage()
                            ? devtools_TroopSpawnWord(row, Selection(122), Selection(126))
                            : devtools_VehicleSpawnWord(row, Selection(120), Selection(121));
  g_tools.busy = true;
  devtools_PostSpawnRequest(word);
  DisableRequestButtons();
  SetStatus("Finding a clear position...");
}

// A nonzero argument asks for travel and 0 for a mission start. Either way queued stays 0 if
// something is not selected, and then busy is not set.
void devtools_RequestMission(int travel) {
  if (g_tools.busy) return;
  int queued = 0;
  if (travel != 0) {
    const int32_t target = Selection(117);
    queued = target >= 0 ? devtools_QueueTravel(target) : 0;
  } else {
    const int32_t tab = Selection(114);
    const int32_t mission = Selection(115);
    if (tab >= 0 && mission >= 0) {
      // Fetches the mission number stored by RefreshMissionPage, since the list position is not
      // the number.
      const LRESULT number =
          SendMessageW(Control(115), CB_GETITEMDATA, static_cast<WPARAM>(mission), 0);
      queued = devtools_QueueMissionStart(tab, static_cast<int32_t>(number));
    }
  }
  if (queued == 0) {
    SetStatus("Choose an available mission or a different province.");
    return;
  }
  g_tools.busy = true;
  DisableRequestButtons();
  SetStatus("Request queued for the game thread...");
}

void devtools_ToolsWindowTimer() {
  if (g_tools.window == nullptr) return;
  // Refreshes only on a change, because each refresh would put the mission choice back on the
  // first entry.
  if (devtools_ProvinceState() != g_tools.shownProvince) RefreshMissionPage();
  // Follows a free camera switched elsewhere, such as by F11. BM_SETCHECK sends no BN_CLICKED, so
  // this does not switch the camera again.
  SendMessageW(Control(110), BM_SETCHECK, devtools_FreeCamEnabled() ? BST_CHECKED : BST_UNCHECKED,
               0);
}

// A copy taken at the time of the call; selectedRow in it is a catalog row, not a list line.
DevToolsWindowState devtools_ToolsWindowState() {
  DevToolsWindowState state{};
  state.window = g_tools.window;
  state.scale = g_tools.scale;
  state.page = g_tools.page;
  state.busy = g_tools.busy ? 1 : 0;
  state.selectedRow = g_tools.selectedRow;
  state.rowCount = g_tools.rowCount;
  state.gdiObjectsMade = g_tools.gdiObjectsMade;
  return state;
}
