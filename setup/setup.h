// The setup program `Kestrion Ashbound`: its entry and command line, the installation of the game
// files from the user's disc image through the outside extractor, and their validation against
// the one supported retail release. Paths are UTF-16; installer failures are texts in SetupState.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "setup/modlib/modlib.h"

namespace Gdiplus {
class Bitmap;
class Graphics;
class PrivateFontCollection;
}  // namespace Gdiplus

// Longest folder path the program keeps, in UTF-16 code units (without the terminating zero).
constexpr size_t kSetupPathMaxLength = 32767;
// Capacity of SetupState::error_text and of the entry's validation message, in characters.
constexpr size_t kSetupMessageCapacity = 1024;

// Private messages to the setup window: the worker has finished (posted once, last), and a new
// progress percent in wParam.
constexpr UINT kSetupMessageInstallFinished = WM_APP + 1;
constexpr UINT kSetupMessageProgress = WM_APP + 2;

// install_state values (only the worker and the window's primary button change it).
enum : uint32_t {
  kInstallIdle = 0,
  kInstallRunning = 1,
  kInstallCancelRequested = 2,
  kInstallCommitting = 3,
};

// What the setup window draws; the preview renderer passes its own records.
struct SetupView {
  const wchar_t* message;      // status line
  const wchar_t* button_text;  // caption of the primary button
  uint32_t percent;            // progress 0..100
  uint32_t installing;         // progress bar live, close button disabled
  uint32_t installed;          // the installation succeeded
  uint32_t cancelling;         // a cancel request was accepted; the primary button is disabled
};

// The installer's process-wide record, zeroed at program start. install_state is changed only
// by interlocked exchange and compare-exchange; the worker writes succeeded, cancelled and
// error_text only before it posts kSetupMessageInstallFinished.
struct SetupState {
  uint32_t busy;
  uint32_t succeeded;
  uint32_t cancelled;
  volatile LONG install_state;
  SetupView view;
  wchar_t image_path[kSetupPathMaxLength + 1];
  wchar_t error_text[kSetupMessageCapacity];
};

extern SetupState g_setupState;

// The three folders of the run: where the program lies, the game folder below it and the staging
// folder beside the game folder.
struct SetupFolders {
  std::wstring program;  // the running program's folder
  std::wstring game;     // program + "\game_files\kestrion-retail"
  std::wstring staging;  // program + "\game_files\.kestrion-installing"
  HWND window;           // the setup window that receives progress, or null
};

extern SetupFolders g_setupFolders;

// ---- Entry ----

// The program's entry: one road per process, chosen by the first argument of `commandLine` after
// the program's name; returns the exit code (0..5).
int setup_WinMain(HINSTANCE instance, HINSTANCE previous, const wchar_t* commandLine,
                  int showCommand);

// Sets the program folder and derives the game and staging folders; false (nothing changed)
// when the folder is empty or a derived path is longer than kSetupPathMaxLength.
bool setup_SetProgramFolder(const std::wstring& programFolder);

// ---- Installation ----

// Lets the user pick a disc image and starts the installation worker on its own thread.
void setup_BrowseForImage(HWND owner);

// True when a disc image may be handed to the extractor: it exists, is a regular file, is not
// empty, and its path holds no '"'.
bool setup_IsUsableImage(const wchar_t* path);

// The installation from g_setupState.image_path into the game folder; always returns 0. Results
// are SetupState's succeeded, cancelled and error_text.
DWORD WINAPI setup_InstallWorker(void* ignored);

// Runs the extractor on the image into the staging folder and supervises it; true when its exit
// code could be read into `exitCode` (1 when it could not start or was killed, 1223 on cancel).
// The extractor runs in a job that ends it when this program ends, killed or not; progress
// follows the bytes arriving in the staging folder.
bool setup_RunExtractor(const std::wstring& extractor, const std::wstring& image,
                        const std::wstring& staging, DWORD* exitCode);

// One argument quoted for CommandLineToArgvW: in quotes, with every backslash run that precedes
// a quote (or the closing quote) doubled and every quote escaped.
std::wstring setup_QuoteArgument(const std::wstring& argument);

// The progress percent while the extractor runs, from the bytes that have arrived: 5..90, and 5
// when the expected byte total is 0.
uint32_t setup_ExtractionPercent(uint64_t bytesWritten, uint64_t expectedByteTotal);

// Most entries one progress walk of the staging folder lists; past them it reports what it has
// counted so far.
constexpr size_t kSetupStagedWalkEntries = 100000;

// The bytes of the files below the staging folder as its listing reports them (links count
// nothing and are not followed; at most kSetupStagedWalkEntries entries are listed); false when
// the folder cannot be listed (for example before the extractor has created it).
bool setup_StagedBytes(const std::wstring& folder, uint64_t* bytes);

// The folder move of the installer's commit (write-through, never replacing a target); a
// replacement stands for a file system whose rename fails. Null restores MoveFileExW; returns
// the previous move.
using SetupFolderMove = bool (*)(const wchar_t* from, const wchar_t* to);
SetupFolderMove setup_SetFolderMove(SetupFolderMove move);

// ---- Validation ----

// Quick: the install marker is present and not empty. Full: required files and folders, the
// inventory's file count and byte total, and the SHA-256 of default.xbe, against the release.
// On failure writes the reason into `message`; on success an empty text (capacity permitting).
bool setup_ValidateGameFiles(const wchar_t* folder, bool quick, wchar_t* message, size_t capacity);

// SHA-256 of the whole file; false on any failure, or when a cancel has been requested.
bool setup_Sha256File(const wchar_t* path, uint8_t digest[32]);

// Files and byte total below the folder, without the install marker and "xbox_kernel.log"
// files; false on a link or junction anywhere, a listing error, or a cancel request.
bool setup_CountInventory(const wchar_t* folder, uint64_t* fileCount, uint64_t* byteTotal);

// Writes the install marker into the folder; false on failure, and then no marker remains.
bool setup_WriteInstallMarker(const wchar_t* folder);

// The marker's file name and its whole text (two CR LF lines, the release digest in upper case).
extern const wchar_t kSetupInstallMarkerName[];
std::string setup_InstallMarkerText();

// ---- Folders ----

// Creates a folder and every missing parent (never a drive root); true when it exists after.
bool setup_CreateFolderPath(const wchar_t* path);

// Removes a folder tree through the mod library's checked removal; a missing path, or one that is
// not a folder, counts as removed. The whole tree is checked before anything is deleted: a link
// or junction anywhere (also one the platform shows as a plain file), a name that would lead
// out of the tree or an entry that is no ordinary file or folder fails the call with nothing
// deleted. A folder link given as the path fails too.
bool setup_DeleteTree(const wchar_t* path);

// ---- The setup window (drawn with GDI+ into the fixed design space) ----

// The design space that the window's scene is drawn in, mapped uniformly and centred.
constexpr int kSetupDesignWidth = 2962;
constexpr int kSetupDesignHeight = 1796;
// Control ids of the window's two owner-drawn buttons.
constexpr int kSetupPrimaryButtonId = 1003;
constexpr int kSetupCloseButtonId = 1004;
extern const wchar_t kSetupWindowClass[];

// Loads the artwork (images 201..208 and font 209) from `module`'s resources and starts GDI+;
// false, with nothing held, when any of it cannot be loaded.
bool setup_LoadArtwork(HMODULE module);
// Releases what setup_LoadArtwork loaded and shuts GDI+ down; nothing when nothing is loaded.
void setup_FreeArtwork();
// One of the four preview states of the window (0..3; others give state 0).
SetupView setup_PreviewView(int state);
// Renders the window for `view` at width x height, buttons included, into a PNG file; false
// when the artwork is not loaded or the image was not written.
bool setup_RenderStatePng(const std::wstring& path, int width, int height, const SetupView& view);

// Creates the setup window and its buttons (hidden); null on failure. The window is also
// g_setupFolders.window while it exists.
HWND setup_CreateWindow(HINSTANCE instance);
LRESULT CALLBACK setup_WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The window's message loop with its keys (Escape closes, Enter presses the focused button, Tab
// moves between the buttons); returns the quit message's value.
int setup_RunWindowLoop(HWND window);
// One message of that loop: the window's keys first, then dialog navigation, then dispatch.
void setup_HandleWindowMessage(HWND window, MSG* message);
// What the primary button and Enter do: cancel while installing, browse, or run the mod flow.
void setup_PrimaryAction();
// Pushes SetupState's view into the controls; nothing without a window.
void setup_RefreshControls();
// The window's shape (cut top-right corner) and the buttons' places for its client size.
void setup_LayoutWindow(HWND window);
// A button's pixel rectangle in a client area of width x height.
RECT setup_ButtonRect(int width, int height, bool closeButton);

// How a text outline with bounds (x, y, width, height) at em size 100 is fitted into a
// rectangle: the uniform factor and the offsets of the transform (m x scale, 0, 0, m, dx, dy).
// `draw` is false (and nothing is computed) when the text or the letter height is empty.
struct SetupTextFit {
  bool draw;
  float m, dx, dy;
};
struct SetupBox {
  float x, y, width, height;
};
SetupTextFit setup_FitText(const SetupBox& text, float letterHeight, const SetupBox& rectangle,
                           bool centred, float horizontalScale);

// ---- The mod flow and the mod selector ----

// A mod's plugin status in the selector: empty (no plugin, no DLL), "Ready", "Plugin", "Error"
// or "DLL", and its multi-line explanation (empty when the status is).
struct PluginStatusRow {
  std::wstring status;
  std::wstring details;
};
// One row per mod in list order, from its manifest and the load-order rules of the enabled
// plugins (at most kModMaxEnabledPlugins of them); never loads a DLL.
std::vector<PluginStatusRow> modsel_PreflightPlugins(const ModList& list);
// The two halves of it: one mod's row from its manifest alone (`enabledManifest` receives the
// manifest of an enabled plugin mod, else nothing), and the load-order rules over the enabled
// plugins' manifests (row index, manifest), in list order, written into their rows.
PluginStatusRow modsel_PreflightRow(const ModListEntry& entry,
                                    std::optional<PluginManifest>* enabledManifest);
void modsel_PreflightOrder(const std::vector<std::pair<size_t, PluginManifest>>& enabled,
                           std::vector<PluginStatusRow>* rows);

// The mod flow from the list of mods to the launch: a plain launch when "mods" holds no mod,
// else the mod selector; non-zero when the game was launched. Errors are shown, never thrown.
int modsel_RunModFlow(HWND owner, const std::wstring& programFolder,
                      const std::wstring& gameFolder);

// The selector's design space, stretched to the client area in x and y independently.
constexpr int kSelectorDesignWidth = 940;
constexpr int kSelectorDesignHeight = 887;
// List geometry in design units: row height, visible height (six rows) and its top and bottom.
constexpr double kSelectorRowHeight = 78;
constexpr double kSelectorVisibleHeight = 468;
constexpr double kSelectorListTop = 172;
constexpr double kSelectorListBottom = 640;
// Posted by the launch worker to the selector window when it has finished.
constexpr UINT kSelectorMessageLaunchFinished = WM_APP + 41;
// The animation timer of the scroll, and the timer that runs the preflight in slices.
constexpr UINT_PTR kSelectorAnimationTimer = 1;
constexpr UINT_PTR kSelectorPreflightTimer = 2;
extern const wchar_t kSelectorWindowClass[];

// The selector's images and font; empty until modsel_LoadArtwork. Two surfaces are kept for one
// client size: the unchanging layer of the window (background, title, close cross, panel, frames
// and headers) already scaled, so that scrolling does not redraw it on every frame, and the
// window's off-screen frame (a DIB section that GDI+ draws into and the paint copies).
struct SelectorArtwork {
  ULONG_PTR token = 0;
  bool started = false;
  Gdiplus::Bitmap* background = nullptr;
  Gdiplus::Bitmap* move_earlier = nullptr;
  Gdiplus::Bitmap* move_later = nullptr;
  Gdiplus::Bitmap* button_face = nullptr;
  Gdiplus::PrivateFontCollection* fonts = nullptr;
  // Bounds (x, y, width, height) of the capital M's outline at em size 100.
  float letter[4] = {};
  Gdiplus::Bitmap* scaled_base = nullptr;
  int scaled_width = 0;
  int scaled_height = 0;
  HDC frame_dc = nullptr;
  HBITMAP frame_dib = nullptr;
  HGDIOBJ frame_previous = nullptr;
  Gdiplus::Bitmap* frame = nullptr;
  unsigned char* frame_bits = nullptr;
  int frame_width = 0;
  int frame_height = 0;
};

// One selector window's whole state, owned by modsel_RunSelector. The launch worker reads the
// folders and `mods` (never changed while `preparing`) and writes only `launch_error`.
struct SelectorState {
  HWND window = nullptr;
  std::wstring program_folder;
  std::wstring game_folder;
  ModList mods;
  std::vector<PluginStatusRow> rows;
  SelectorArtwork artwork;
  uint64_t selected = 0;
  double scroll = 0;
  double scroll_target = 0;
  uint64_t last_tick = 0;
  bool animating = false;
  bool preparing = false;
  bool launched = false;
  bool dragging = false;
  bool vanilla = false;
  float drag_offset = 0;
  int focus = 0;  // 0 the list, 1 LAUNCH VANILLA, 2 LAUNCH MODDED, 3 the separate-saves box
  std::wstring status_line;
  std::thread worker;
  std::string launch_error;
  // The preflight of a shown window runs in slices on its timer, so that a long list opens at
  // once and its statuses fill in as they are found: the next row to check, and the enabled
  // plugins' manifests met so far.
  bool preflight_running = false;
  size_t preflight_next = 0;
  std::vector<std::pair<size_t, PluginManifest>> preflight_enabled;
};

// What a press at a design point meets. Row areas carry the row's index.
enum class SelectorArea {
  kNone,
  kClose,
  kCaption,
  kLaunchVanilla,
  kLaunchModded,
  kSeparateSaves,
  kScrollThumb,
  kScrollTrack,
  kRow,  // inside a row, off its controls
  kMoveLater,
  kMoveEarlier,
  kToggle,
  kStatus,
};
struct SelectorHit {
  SelectorArea area;
  uint64_t row;  // valid for the row areas
};
struct SelectorRect {
  double x, y, width, height;
};

// A client pixel mapped into design units (0 when the client size is 0).
double modsel_DesignX(int x, int clientWidth);
double modsel_DesignY(int y, int clientHeight);
// The area under a design point; the scroll track and thumb only when the list can scroll, and
// rows only where a mod is.
SelectorHit modsel_HitArea(const SelectorState& state, double x, double y);
// max(0, mods x 78 - 468).
double modsel_MaximumScroll(const SelectorState& state);
SelectorRect modsel_ScrollThumbRect(const SelectorState& state);

// Input of the selector in design units; each returns true when the selector is to close. All
// of it is ignored while `preparing` (the keys by `ctrl` held or not).
bool modsel_LeftButtonDown(SelectorState& state, double x, double y);
void modsel_MouseMove(SelectorState& state, double y);
void modsel_MouseWheel(SelectorState& state, int wheelDelta);
bool modsel_KeyDown(SelectorState& state, WPARAM key, bool ctrl);

// Starts the preflight over the list again: with a shown window in slices on the preflight
// timer (the rows keep what they showed until their mod is checked again), without one at once.
void modsel_StartPreflight(SelectorState& state);
// One slice of a running preflight: rows are checked until `budgetMs` has passed (at least one);
// after the last row the load-order rules are applied and the preflight ends.
void modsel_PreflightStep(SelectorState& state, uint64_t budgetMs);

// Swaps the mod with its neighbour (direction -1 earlier, +1 later), selects it, keeps it in
// view and runs the preflight again; nothing at either end of the list.
void modsel_MoveMod(SelectorState& state, uint64_t index, int direction);
void modsel_ClampScroll(SelectorState& state);
// Sets the target (clamped); not animated it is reached at once. A window-less state has no
// timer: its caller steps the animation.
void modsel_ScrollTo(SelectorState& state, double offset, bool animate);
// One step of the exponential approach towards the target, timed by the selector clock.
void modsel_AnimateStep(SelectorState& state);
void modsel_EnsureSelectedVisible(SelectorState& state);

// Starts a launch on the worker thread unless one runs. A worker that cannot be started is shown
// in the launch-failure box and the selector takes input again.
void modsel_StartLaunch(SelectorState& state, bool vanilla);
// The worker's body: saves the list, prepares and starts the game; always posts
// kSelectorMessageLaunchFinished to the window.
void modsel_LaunchWorker(SelectorState* state, bool vanilla);
// The worker has finished: true when the game was launched (the selector closes); otherwise the
// failure is shown and the selector takes input again.
bool modsel_LaunchFinished(SelectorState& state);

// The selector's millisecond clock (GetTickCount64 unless replaced); returns the previous one.
using SelectorClock = uint64_t (*)();
SelectorClock modsel_SetClock(SelectorClock clock);
// Starts the launch worker's thread (std::thread unless replaced; throws std::system_error when
// no thread can be made); returns the previous one.
using SelectorThreadStart = std::thread (*)(SelectorState* state, bool vanilla);
SelectorThreadStart modsel_SetThreadStart(SelectorThreadStart start);

// Keeps the window at 940 : 887 while one edge or corner (WMSZ_*) is dragged.
void modsel_KeepAspect(WPARAM edge, RECT* rect);

// The selector over the list: artwork, window, its message loop and the preflight, which starts
// once the window shows; true when the game was launched. Throws "The mod selector artwork could not be loaded." or "Cannot create
// mod selector window.".
bool modsel_RunSelector(HWND owner, const std::wstring& programFolder,
                        const std::wstring& gameFolder, ModList list);
// Creates the selector window (hidden) over a state whose artwork is loaded; null on failure.
HWND modsel_CreateSelectorWindow(SelectorState& state, HWND owner);
LRESULT CALLBACK modsel_SelectorProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Drawing ----

// Loads images 301..304 and font 209 from this program's module and starts GDI+; false when
// any of it is missing (what did load stays for modsel_FreeArtwork).
bool modsel_LoadArtwork(SelectorArtwork& artwork);
void modsel_FreeArtwork(SelectorArtwork& artwork);
// Draws the whole window at width x height pixels.
void modsel_PaintSelector(Gdiplus::Graphics& graphics, int width, int height, SelectorState& state);
// Paints the window into its kept off-screen frame and copies that onto `dc` in one operation.
void modsel_PaintWindow(HDC dc, int width, int height, SelectorState& state);
// White text fitted into a design rectangle: a capital M fills its height; too wide, it is
// shrunk, or with `truncate` shortened by whole characters with U+2026.
void modsel_DrawText(Gdiplus::Graphics& graphics, const SelectorArtwork& artwork,
                     const std::wstring& text, const SelectorRect& rectangle, bool centred,
                     bool truncate, bool capTop);
// The text shortened until `fits` accepts it: whole characters dropped from its end and U+2026
// appended; U+2026 alone when no prefix fits (drawn shrunk to the width).
std::wstring modsel_ShortenText(const std::wstring& text,
                                const std::function<bool(const std::wstring&)>& fits);
// Renders the selector at width x height into a PNG file; false when it was not written.
bool modsel_RenderSelectorPng(SelectorState& state, const std::wstring& path, int width,
                              int height);
// Renders the selector with example rows into a PNG file; non-zero when it was written.
int modsel_PreviewSelector(const std::wstring& pngPath);
