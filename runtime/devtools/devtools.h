// Developer tools: the developer.ini switch file that enables the developer features and keeps
// logs. This is the folder's contract with the others.
#pragma once

// The key of section [Developer] in developer.ini (in the folder named by KESTRION_CONFIG_ROOT
// when that holds 1 to 245 characters, else beside the program): 1 only for a whole decimal
// value of 1 (a sign and leading zeros allowed, read in 64 bits, so 4294967297 is not 1); any
// other value, a missing key or file, or a path that cannot be built reads as 0.
int devtools_ReadDeveloperSwitch(const wchar_t* key);

// `developer_menu`: read on the first call and cached for the process.
int devtools_MenuEnabled();

// `logging`: read on every call (start-up asks once whether logs are kept).
int devtools_LoggingEnabled();

#include <cstddef>
#include <cstdint>

#include "runtime/core/core.h"

// ---- Shared state of the developer hooks (main thread) ----

// `spawn_active`: 1 while a developer spawn, the boids creation or a group load asks the game to
// load template groups outside its own loading screens.
int32_t devtools_SpawnActive();
void devtools_SetSpawnActive(int32_t value);
// The id of the newest spawned object's render node (0 until the first spawn).
uint32_t devtools_LastSpawnedId();
void devtools_SetLastSpawnedId(uint32_t id);
// Guest memory exists, guest words 0x413F6C and 0x413F68 hold the gameplay values and guest ESP
// lies in 0x20000..0x3FFFFFF.
bool devtools_InGameplay();
// The scratch area of a developer hook: (guest ESP - 0x4000) rounded down to 16 bytes.
uint32_t devtools_ScratchAddress();

// ---- Mailbox words used by the game side ----

// Exchanges `boids_request` with 1; the previous value.
int32_t devtools_RequestBoids();
// Exchanges `boids_request` with 0: 1 when a flock was asked for.
int32_t devtools_TakeBoidsRequest();
// Exchanges `player_flags` with flags & 3 (bit 0 Untargetable, bit 1 Passive Mode).
void devtools_SetSpawnFlags(uint32_t flags);
// `player_flags`, read atomically.
uint32_t devtools_SpawnFlags();
// The result of a spawn, inspection or boids request: clears the window's busy state, shows the
// text, and with success and "Close after spawning" checked hides the window. Before the window
// exists the text is only kept: devtools_LastSpawnResult returns the last text of any report
// (empty before any) and its success (or hide) flag.
void devtools_ReportSpawnResult(int32_t success, const char* text);
const char* devtools_LastSpawnResult(int32_t* success);
// The result of a relations request: as above, and "Apply" is enabled again.
void devtools_ReportRelationsResult(int32_t success, const char* text);
// The result of a mission or travel request: as above; with hide set a visible window hides.
void devtools_ReportTravelResult(int32_t hide, const char* text);
// Sets the window's status line (kept until the window exists).
void devtools_SetStatusText(const char* text);

// ---- Request words (`DevToolsRequests`); every word is posted and taken atomically ----

inline constexpr int32_t kDevSpawnNone = -1;
// spawn_request: bits 0-9 catalogue row; troops: bit 10, bits 16-19 squad size - 1, bits 20-24
// loadout; vehicles: bits 11-13 crew faction, bits 14-15 crew mode. 0x7FFFFFFF: inspection.
// The troop word of a row for the squad-size selection (0..3: 1, 4, 8, 12 soldiers, anything else
// the first) and the loadout selection (0..16, anything else 0).
uint32_t devtools_TroopSpawnWord(uint32_t row, int32_t squadSelection, int32_t loadoutSelection);
// The vehicle word of a row for the crew-mode selection (0..2, else 0) and the crew-faction
// selection (0..4, else 0).
uint32_t devtools_VehicleSpawnWord(uint32_t row, int32_t crewModeSelection,
                                   int32_t crewFactionSelection);
// Exchanges spawn_request with the word; the previous value (-1: none was pending).
int32_t devtools_PostSpawnRequest(uint32_t word);
// Exchanges spawn_request with -1: 1 with *word set when a word was pending.
int devtools_TakeSpawnRequest(uint32_t* word);

// relations_request: a | b << 3 | (relation | 4) << 6 for factions a, b 0..6 (a != b) and a
// relation 0..3 (Hostile, Unfriendly, Neutral, Friendly); 0 for any other choice.
uint32_t devtools_RelationsWord(int32_t factionA, int32_t factionB, int32_t relation);
// Posts the relations word when the choice is valid, developer_menu is 1 and no relations
// request is pending (compare-exchange from 0); 1 when posted.
int devtools_QueueRelations(int32_t factionA, int32_t factionB, int32_t relation);
// Exchanges relations_request with 0: the word, 0 when none.
uint32_t devtools_TakeRelationsRequest();
// The faction (0..6) and relation (0..3) names of the relations page; null beyond.
const char* devtools_FactionName(uint32_t index);
const char* devtools_RelationName(uint32_t index);
inline constexpr uint32_t kDevFactionCount = 7;
inline constexpr uint32_t kDevRelationCount = 4;

// travel_request: a mission start ((province + 1) << 8) | (tab << 4) | number, a province travel
// 0x400 | target (0 Southern, 1 Northern).
// Missions offered in a province (0 Southern, 1 Northern) and tab (0 Allied Nations, 1 Chinese,
// 2 Russian Mafia, 3 South Korean): 5 for the Northern Allied tab, 6 otherwise, 0 out of range.
uint32_t devtools_MissionCount(uint32_t province, uint32_t tab);
// The number of the i-th offered mission, 0 out of range.
uint32_t devtools_MissionNumber(uint32_t province, uint32_t tab, uint32_t i);
// "Mission %u%s" with the Ace suffix of the Allied tab; 0 when the mission is not offered there
// or the text does not fit.
int devtools_MissionLabel(uint32_t province, uint32_t tab, uint32_t number, char* buffer,
                          size_t size);
// The faction id the mission script receives for a tab ("allies", "china", "mafia", "sk"); null
// beyond tab 3.
const char* devtools_MissionFactionId(uint32_t tab);
// Posts a mission start in the current province (compare-exchange from 0, developer_menu 1);
// 1 when posted, 0 for a mission not offered, no current province or a pending request.
int devtools_QueueMissionStart(int32_t tab, int32_t number);
// Posts a travel to the other province; 1 when posted.
int devtools_QueueTravel(int32_t targetProvince);
// Polls the transition test file (KESTRION_TEST_TRANSITION_FILE under KESTRION_TEST_ISOLATE_INPUT,
// at most every 250 ms), then exchanges travel_request with 0: the word, 0 when none.
uint32_t devtools_TakeTravelRequest();
// The Lua text the mission hook runs for a travel word; 1 when the word is valid and the text
// fits `size` bytes with its NUL, else 0 (the buffer then holds nothing usable).
int devtools_FormatTravelScript(uint32_t word, char* buffer, size_t size);

// province_state: 0 Southern, 1 Northern, -1 neither. Read and written atomically.
int32_t devtools_ProvinceState();
void devtools_SetProvinceState(int32_t state);

// ---- Guest lookups (the seam stands for the translated module's function table) ----

using DevGuestFunctionLookup = GuestFunction (*)(uint32_t guestAddress);
// Replaces the lookup that decides whether a guest function exists (null restores
// guest_FunctionTableLookup); returns the previous one.
DevGuestFunctionLookup devtools_SetFunctionLookup(DevGuestFunctionLookup lookup);
// True when the guest function at `guestAddress` exists.
bool devtools_HasGuestFunction(uint32_t guestAddress);

// ---- Template names, templates and attribute lists ----

// FNV-1a of the text with each byte ORed with 0x20 (the game's template key); 0 for null.
uint32_t devtools_TemplateNameHash(const char* text);
// The name's hash when it is exactly one of the seven loadable template groups, else 0.
uint32_t devtools_TemplateGroupHash(const char* name);
// Guest address of the loaded model object of a model hash, or 0. Never reads the arrays when
// their count word exceeds 8192 or they would end past guest memory.
uint32_t devtools_FindLoadedTemplate(uint32_t modelHash);

// The functions below take the scratch address (arguments go below it); their caller saves and
// restores the guest context.

// 1 when the template is known and its "geometryfile" model is loaded.
int devtools_FindTemplate(uint32_t scratch, const char* templateName);
// 1 when the load of one of the seven groups was requested (`spawn_active` 1 around it).
int devtools_LoadTemplateGroup(uint32_t scratch, const char* groupName);
// Appends one key/value attribute to the guest list through the pair buffer (176 bytes); 0 and
// nothing written for a key or value of 80 characters or more, a pair or list outside guest
// memory, or a missing guest function.
int devtools_SetSpawnAttribute(uint32_t scratch, uint32_t pair, uint32_t list, const char* key,
                               const char* value);
// Casts the segment from -> to through the game's ray query in the 192-byte block; 1 on a hit,
// then `hit` (when not null) holds the hit point.
int devtools_GuestRayCast(uint32_t scratch, uint32_t block, const float from[3], const float to[3],
                          float hit[3]);
// The guest word at +2456 of the object when the object is valid for 0x99C bytes and the word is
// a guest address valid for 0x76C bytes, else 0.
uint32_t devtools_ActorObject(uint32_t object);

// ---- Spawn catalogues ----

struct DevSpawnCatalogRow {
  const char* displayName;
  const char* templateName;  // the row's key
  const char* factionCode;   // "allies", "china", "mafia", "nk", "sk" or "civ"
  const char* unitType;      // "jeep", "truck", "trucklarge", "tank", "helicopter" or "troop"
  uint32_t templateHash;
  uint32_t modelHash;  // of the template's "geometryfile" model; 0 while not known
  float radius;        // horizontal clearance
  float bottom;        // lowest point above the origin
  float height;        // highest point above the origin
  float halfWidth;
  float halfLength;
  const char* group;  // the template group that defines the template
};

// Row i, or null beyond the catalogue.
const DevSpawnCatalogRow* devtools_VehicleCatalogRow(uint32_t i);
const DevSpawnCatalogRow* devtools_TroopCatalogRow(uint32_t i);
uint32_t devtools_VehicleCatalogCount();  // 101
uint32_t devtools_TroopCatalogCount();    // 20

// One weapon loadout (row 0 "Default loadout" has no weapon template: null).
struct DevLoadoutRow {
  const char* displayName;
  const char* weaponTemplate;
};
const DevLoadoutRow* devtools_LoadoutRow(uint32_t i);  // null beyond row 16
uint32_t devtools_LoadoutCount();                      // 17

// The attribute values of a heavy troop variant written at spawn (null: not written).
struct DevHeavyVariantRow {
  const char* geometryFile;
  const char* displayName;
  const char* weaponTemplate;
  const char* secondaryWeaponTemplate;
  const char* spawnOnDeath;
  const char* factionValue;
  const char* aiAccuracy;
  const char* visionFactor;
  const char* baseTemplate;
  const char* baseModel;
  const char* hitPoints;
  const char* armorType;
  const char* animationTable;
};
const DevHeavyVariantRow* devtools_HeavyVariantRow(uint32_t i);  // null beyond row 3
uint32_t devtools_HeavyVariantCount();                           // 4
// The variant a troop row is (its template hash and model hash match the variant's base template
// and geometry), or null.
const DevHeavyVariantRow* devtools_HeavyVariantOf(const DevSpawnCatalogRow* troop);

// Crew templates of a crew faction index 0..4 (null beyond).
struct DevCrewRow {
  const char* driverTemplate;
  const char* gunnerTemplate;
  const char* passengerTemplate;
  const char* factionCode;
};
const DevCrewRow* devtools_CrewRow(uint32_t faction);

// ---- Test driver and inspection ----

// The developer tools' one millisecond clock (the test-file polls, the window's timer work and
// the overlay's redraw); null restores the host tick count. Returns the previous one (null: the
// host's).
using DevTickClock = uint64_t (*)();
DevTickClock devtools_SetTickClock(DevTickClock clock);
// Under KESTRION_TEST_GAMEPAD_FILE, reads the command file KESTRION_TEST_SPAWN_FILE at most every
// 100 ms; 1 with *out set when it yields a spawn request word (0x7FFFFFFF: inspection).
int devtools_TestDriverFrame(uint32_t* out);
// The inspection of the last spawned vehicle: preview-log lines, then
// devtools_ReportSpawnResult(0, text). Saves and restores the guest context itself.
void devtools_InspectVehicle();

// ---- Boids ----

inline constexpr uint32_t kBoidCount = 15;

struct BoidBird {
  float position[3];  // y is up
  float velocity[3];  // units per second
};

struct BoidFlock {
  BoidBird birds[kBoidCount];
  float centre[3];
  float targets[kBoidCount][3];
  int32_t timers[kBoidCount];  // steps left before a new target
  int32_t modes[kBoidCount];   // 0 wander, 1 travel
  uint32_t randomState;
  double stepAccumulator;  // seconds not yet simulated
};

// Zeroes the flock and places the 15 birds on a ring around the centre (the tools use seed
// 0xB01D51); the same seed gives the same flock.
void devtools_BoidsInit(BoidFlock* flock, const float centre[3], uint32_t seed);
// Toggles nothing: chooses bird i's next target and timer for its current mode.
void devtools_BoidsPickTarget(BoidFlock* flock, uint32_t i);
// Adds at most 0.25 s and runs whole steps of 1/30 s; the number of steps (0 for a frame time
// that is not finite or not positive).
uint32_t devtools_BoidsAdvance(BoidFlock* flock, double seconds);
// One step of 1/30 s of all 15 birds, in single precision.
void devtools_BoidsStep(BoidFlock* flock);
// The same step over `count` birds in caller-owned arrays (`next` holds `count` birds of work
// space); devtools_BoidsStep is it over the flock's 15.
void devtools_BoidsStepBirds(BoidBird* birds, float (*targets)[3], int32_t* timers, int32_t* modes,
                             uint32_t count, const float centre[3], uint32_t* randomState,
                             BoidBird* next);
// The flock of hook_BoidsFrame.
BoidFlock* devtools_BoidsFlock();

// Creates the 15 seagull objects; 1 when all exist (else none is left).
int devtools_SpawnBoids(uint32_t scratch, const float position[3], const float forward[3]);
// Destroys the birds that still exist and clears the per-bird state.
void devtools_RemoveBoids(uint32_t scratch);
// Guest address of bird i's object, or 0 when it no longer exists (a freed or reused object is
// never taken for the bird).
uint32_t devtools_BoidObject(uint32_t scratch, uint32_t i);
// 1 while the flock exists.
int devtools_BoidsActive();

// The boids frame hook: the translated code of guest 0x1702D0 calls it once per gameplay frame
// with its first two stack arguments (the first is the frame time in seconds).
void hook_BoidsFrame(float frameSeconds, uint32_t secondArgument);

// ---- The tools window, free camera and frame-time overlay (the main window's side) ----

using DevToolsBookmarkCallback = void (*)();
using DevToolsVisibilityCallback = void (*)(int shown);
// The main window and the callback of the tools window's "Bookmark log" button.
void devtools_SetMainWindow(void* mainWindow, DevToolsBookmarkCallback bookmark);
// Called with 1 when the tools window is shown and 0 when hidden.
void devtools_SetVisibilityCallback(DevToolsVisibilityCallback callback);
// Registers the frame-time overlay with the presentation; called once at window creation.
void devtools_InstallFpsOverlay();
// Switches the frame-time overlay (on only with developer_menu = 1); the next draw redraws, and
// after a failed creation it tries again.
void devtools_SetFpsOverlay(int on);
// The presentation's overlay callback: composites the panel over the back buffer before each
// Present, redrawing it at most every 100 ms; nothing while the overlay is off.
void devtools_DrawFpsOverlay();
// 1 while the overlay is on.
int devtools_FpsOverlayEnabled();

constexpr uint32_t kFpsOverlayWidth = 360;
constexpr uint32_t kFpsOverlayHeight = 128;
constexpr uint32_t kFpsOverlayFrames = 160;  // intervals the graph shows
// The panel's two text lines.
struct FpsOverlayText {
  char fps[64];
  char world[64];
};
// The lines for the given present intervals (microseconds, oldest first) and world speed.
FpsOverlayText devtools_FpsOverlayText(const uint32_t* intervals, uint32_t count,
                                       float worldScale);
// Where interval i of the graph is plotted (y is clamped to the panel's top row 48).
int32_t devtools_FpsOverlayPointX(uint32_t index);
int32_t devtools_FpsOverlayPointY(uint32_t intervalUs);
// Gives 0xAARRGGBB pixels their alpha: the brightest colour component, 192 for a black pixel
// beside a coloured one, else 0; colours stay as they are.
void devtools_FpsOverlayAlpha(uint32_t* pixels, uint32_t width, uint32_t height);
// The panel as last drawn: pixels (null until made), text and redraw time (0 forces a redraw).
struct FpsOverlayPanel {
  const uint32_t* pixels;
  FpsOverlayText text;
  uint64_t redrawMs;
  uint32_t frames;  // intervals in the graph
};
FpsOverlayPanel devtools_FpsOverlayPanelState();
// The GDI calls that make and free the panel's objects (the memory device context, its DIB
// section, font and pens); null restores the system's. A failed creation frees what was made.
struct FpsOverlayGdi {
  void* (*createDc)();
  void* (*createDib)(void* dc, uint32_t width, uint32_t height, void** bits);
  void* (*createFont)();
  void* (*createPen)(uint32_t colour);
  void (*deleteObject)(void* object);
  void (*deleteDc)(void* dc);
};
void devtools_SetFpsOverlayGdi(const FpsOverlayGdi* gdi);
// The same clock as devtools_SetTickClock installs (GetTickCount64 unless a test installs its
// own; null restores it).
void devtools_SetMillisecondClock(uint64_t (*tickMs)());
uint64_t devtools_Milliseconds();
// The world speed the free camera's time keys set: 1.0 normal, 0.0 frozen, 0.2 one fifth.
float devtools_WorldTimeScale();
// F11: with developer_menu 1 switches the free camera over and returns its previous state; 0 and
// nothing changed otherwise.
int devtools_ToggleFreeCam();
// Shows the tools window (creating it on first use) or hides it when visible.
void devtools_OpenWindow();
// Hides the tools window, gives the keyboard back to the game (input and focus) and tells the
// visibility callback.
void devtools_HideWindow();
// Creates a child of the tools window with the window font (child and visible added to the
// style); a tab stop is subclassed by the window's key handling. Null when it cannot be made.
void* devtools_CreateControl(const wchar_t* className, const wchar_t* text, uint32_t style,
                             int32_t id);
// Moves a child to a rectangle given at 100 % scale.
void devtools_MoveScaled(void* control, int32_t x, int32_t y, int32_t width, int32_t height);
// Row i of the catalogue the window's page shows (troops on the Troops page), null beyond it.
const DevSpawnCatalogRow* devtools_CurrentCatalogRow(int32_t i);
// The window's Spawn: the word of the selected row (nothing while busy or without a row).
void devtools_RequestSpawn();
// The window's Start mission (0) and Travel (1).
void devtools_RequestMission(int travel);
// The window's 200 ms timer work: follows the province and the free camera's state.
void devtools_ToolsWindowTimer();
// What the window shows, for reports and tests.
struct DevToolsWindowState {
  void* window;  // null until the first open succeeded
  int32_t scale;
  int32_t page;  // 0 Vehicles, 1 Missions / Travel, 2 Troops, 3 Factions
  int32_t busy;
  int32_t selectedRow;
  uint32_t rowCount;
  uint32_t gdiObjectsMade;  // fonts and brushes made so far (made once for the process)
};
DevToolsWindowState devtools_ToolsWindowState();
struct DevToolsRect {
  int32_t x, y, width, height;
};
// The game window's horizontal DPI and its monitor's work area (a seam for the display the tools
// window opens on; null restores the system's).
using DevToolsDisplayMetrics = void (*)(void* gameWindow, int32_t* dpi, DevToolsRect* work);
void devtools_SetDisplayMetrics(DevToolsDisplayMetrics metrics);
// 1 when the free camera is on.
int devtools_FreeCamEnabled();
// 1 while the tools window exists and is visible.
int devtools_WindowVisible();
// Switches the free camera (0 also resets the world speed); the previous state.
int devtools_FreeCamSetEnabled(int on);
// 1 when the free camera's keys reach it: the tools window visible, the camera on, the game window
// not minimised and the game or tools window in front; with checkFocus also only when the keyboard
// focus is not in an edit or combo box.
int devtools_FreeCamKeysActive(int checkFocus);
// The free camera's time keys (only while it is on): '1' freezes the world or returns to the
// speed before the freeze, '2' switches between normal and one-fifth speed.
void devtools_FreeCamTimeKey(int vk);
// Every pad poll, with the guest gameplay word: under KESTRION_TEST_ISOLATE_INPUT polls
// KESTRION_TEST_FREECAM_FILE ("sequence enabled x y z yaw pitch") at most every 100 ms; outside
// gameplay (a word other than 0x4249D707) turns the camera off.
void devtools_FreeCamPollTestFile(uint32_t gameplayWord);
struct PadState;
// At the end of every poll: forgets the kept pad; with the camera on and take nonzero keeps the
// pad's buttons, analog buttons and sticks (unless keep) and clears them from the game's pad, all
// but START. The state is the pad routine's Xbox pad layout.
void devtools_FreeCamCapturePad(PadState* state, int take, int keep);

// ---- The free camera's view and the hooks of translated code ----

// The stick value with the camera's dead zone: 0 up to 0.24 of full scale, then up to +-1.
float devtools_StickAxis(int16_t raw);
// 1 with the camera's position and look direction when it is on, its pose is taken and the
// position is finite; else 0.
int devtools_FreeCamView(float position[3], float direction[3]);
// The game's camera update (guest 0x99300) after it built the view matrix at `viewMatrix`: the
// camera object's word at +0x24 names the game's camera; the matrix is replaced by the free
// camera's view (taken from it on the first update after switching on).
void devtools_FreeCamUpdate(uint32_t cameraObject, uint32_t viewMatrix, float value);
// The game's frame loop (guest 0x17FE90): the ticks it hands to the world at the camera's speed.
uint32_t devtools_FreeCamScaleTicks(uint32_t ticks);
// The entry of the game's streaming update (guest 0x1EE610, stdcall with three arguments): with
// the camera on, runs the update around the requested position and again around the camera, pops
// the return slot and arguments and returns 1 (the function returns at once); 0 runs it normally.
uint32_t hook_FreeCameraStreamingUpdate(uint32_t ecx, uint32_t argument1, uint32_t position,
                                        uint32_t direction);
// The game's range tests of an object (guest 0x1EC2A0 near, 0x1EC320 far) during a camera pass:
// 1 when the object is in range of the other position.
uint32_t hook_FreeCameraRangeCheck(uint32_t object, uint32_t farTest);
// 1 during the camera's own streaming pass (its last call is skipped there).
uint32_t hook_FreeCameraPassActive();

// ---- Calls up into input (installed by the start-up; empty until then) ----

struct DevToolsInputCalls {
  void (*setKeyboardSuppressed)(int on);
  void (*takeMouseLookDelta)(float* x, float* y);  // radians
  int (*isFreeCamControlKey)(int vk);
  float (*freeCamVerticalAxis)();  // Q minus E
};
// Installs the table (null: the empty one, which suppresses nothing and reads no input).
void devtools_SetInputCalls(const DevToolsInputCalls* calls);
const DevToolsInputCalls& devtools_InputCalls();
