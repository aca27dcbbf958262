// The player's options: the applied and pending values kept in kestrion_velko.ini (section
// VelkoOptions), read once on first use, and the accessors the rest of the system reads.
#pragma once

#include <cstdint>
#include <string>

// One field a value, in this order; every value a signed 32-bit number.
struct OptionValues {
  int32_t fpsCap;              // 0..4: index into 30, 60, 90, 120, 0 (uncapped)
  int32_t vsync;               // 0..1
  int32_t fov;                 // 40..100 degrees for a 4:3 picture
  int32_t aspectRatio;         // 0 4:3, 1 16:9, 2 16:10, 3 21:9
  int32_t resolutionScale;     // 0..5: 640x480 .. 3840x2160
  int32_t anisotropic16x;      // 0..1
  int32_t displayMode;         // 0 windowed, 1 borderless, 2 full screen
  int32_t hazeMode;            // 0 off, 1 authentic, 2 unfiltered
  int32_t npcWakeDistance;     // 0..3
  int32_t npcDrawDistance;     // always 0
  int32_t npcLod;              // 0..1
  int32_t fixedXboxPrompts;    // 0..1
  int32_t objectDrawDistance;  // always 0
  int32_t ogBugs;              // 0..1: 1 keeps the game's own faults
  int32_t ps2Upgrades;         // 0..1
};
static_assert(sizeof(OptionValues) == 15 * 4);

// One bit per option whose pending value differs from its applied value (0x4 is not used).
using OptionsChangeMask = uint32_t;
inline constexpr OptionsChangeMask kOptionFpsCap = 0x1;
inline constexpr OptionsChangeMask kOptionAspectRatio = 0x2;
inline constexpr OptionsChangeMask kOptionResolutionScale = 0x8;
inline constexpr OptionsChangeMask kOptionAnisotropic16x = 0x10;
inline constexpr OptionsChangeMask kOptionDisplayMode = 0x20;
inline constexpr OptionsChangeMask kOptionHazeMode = 0x40;
inline constexpr OptionsChangeMask kOptionNpcWakeDistance = 0x80;
inline constexpr OptionsChangeMask kOptionNpcDrawDistance = 0x100;
inline constexpr OptionsChangeMask kOptionNpcLod = 0x200;
inline constexpr OptionsChangeMask kOptionFixedXboxPrompts = 0x400;
inline constexpr OptionsChangeMask kOptionObjectDrawDistance = 0x800;
inline constexpr OptionsChangeMask kOptionOgBugs = 0x1000;
inline constexpr OptionsChangeMask kOptionPs2Upgrades = 0x2000;
inline constexpr OptionsChangeMask kOptionVSync = 0x4000;
inline constexpr OptionsChangeMask kOptionFov = 0x8000;

using OptionsApplyCallback = void (*)(OptionsChangeMask changed);

inline constexpr int kOptionsPathCapacity = 260;

// Process-wide, main thread only.
struct OptionsState {
  uint32_t loaded;
  OptionValues applied;
  OptionValues pending;
  OptionsApplyCallback applyCallback;  // null until registered
  wchar_t iniPath[kOptionsPathCapacity];
  int32_t worldLoadDistance;  // set to 0 by the load and by its reader only
  char pageText[96];          // the options page's text buffer
  // Set when the last save of an APPLY failed; APPLY reads "APPLY (SAVE FAILED)" and saves
  // again when selected, until a save succeeds.
  uint32_t saveFailed;
};

// The one options record (loaded or not); the options page edits `pending` through it.
OptionsState* options_State();

// Reads the ini once; later calls do nothing. A missing file or key gives the defaults and
// out-of-range values are clamped, never rejected.
void options_Load();
// Writes the applied values into VelkoOptions in the fixed key order and deletes BoidSimulation;
// other keys and sections stay. False when any write failed (the file may then hold part of the
// values; the applied values are untouched either way).
bool options_Save();
// The options whose pending value differs from the applied one.
OptionsChangeMask options_PendingChangeMask();
// pending = applied.
void options_ResetPending();
// The callback the options page runs with the changed options after every APPLY.
void options_SetApplyCallback(OptionsApplyCallback callback);
// Called by the world loader: 1 (after a report line) when the load distance was not 0, which
// never happens since only the load and this function set it; the value is 0 afterwards.
int options_TakeWorldLoadObjectDistance();
// The path of kestrion_velko.ini (the options are loaded first); the controls live in it too.
const wchar_t* options_IniPath();
// Forgets the loaded values so that the next options call reads the ini again (the apply
// callback stays registered).
void options_Unload();

// Applies the pending values: nothing happens when none differs (0), else applied = pending, the
// ini is saved and the apply callback runs with the changed options, which are returned. A failed
// save does not hold the change back (it lasts for this run); it is kept in `saveFailed`, and a
// later APPLY saves again even with nothing changed (still returning 0, without the callback).
OptionsChangeMask options_Apply();

// Host menu items: 0x564B.... for the options page, the page titles, QUIT TO DESKTOP and the
// acknowledgement lines, 0x564C.... for the controls page.
using MenuItemId = uint32_t;
inline constexpr MenuItemId kMenuItemFpsCap = 0x564B0001;
inline constexpr MenuItemId kMenuItemAspectRatio = 0x564B0002;
inline constexpr MenuItemId kMenuItemResolutionScale = 0x564B0004;
inline constexpr MenuItemId kMenuItemAnisotropic = 0x564B0005;
inline constexpr MenuItemId kMenuItemDisplayMode = 0x564B0006;
inline constexpr MenuItemId kMenuItemApply = 0x564B0007;
inline constexpr MenuItemId kMenuItemHaze = 0x564B0008;
inline constexpr MenuItemId kMenuItemNpcWakeDistance = 0x564B0009;
inline constexpr MenuItemId kMenuItemNpcDrawDistance = 0x564B000A;  // answered, not on the page
inline constexpr MenuItemId kMenuItemNpcLod = 0x564B000B;
inline constexpr MenuItemId kMenuItemFixedXboxPrompts = 0x564B000C;
inline constexpr MenuItemId kMenuItemObjectDrawDistance = 0x564B000D;  // answered, not on the page
inline constexpr MenuItemId kMenuItemOgBugs = 0x564B000E;
inline constexpr MenuItemId kMenuItemPs2Upgrades = 0x564B000F;
inline constexpr MenuItemId kMenuItemVSync = 0x564B0010;
inline constexpr MenuItemId kMenuItemFov = 0x564B0011;
inline constexpr MenuItemId kMenuItemVelkoOptions = 0x564B4F50;
inline constexpr MenuItemId kMenuItemQuitToDesktop = 0x564B5154;
inline constexpr MenuItemId kMenuItemAcknowledgements = 0x564B4143;
inline constexpr MenuItemId kMenuItemAcknowledgementLine = 0x564B5000;  // + 0..15
inline constexpr int kAcknowledgementLineCount = 16;
inline constexpr MenuItemId kMenuItemControlsFirst = 0x564C0000;
inline constexpr MenuItemId kMenuItemControlsLast = 0x564C000B;
// The one label of the game's that every host item is drawn over.
inline constexpr uint32_t kMenuHostItemLabel = 0x941EE5E8;
// The game's own item that leaves a page.
inline constexpr MenuItemId kMenuItemGameBack = 0x7954FE35;
// The options page as it shows, top to bottom; the last item is the game's back item.
inline constexpr MenuItemId kOptionsPageItems[15] = {
    kMenuItemFpsCap,          kMenuItemVSync,  kMenuItemAspectRatio,      kMenuItemFov,
    kMenuItemNpcWakeDistance, kMenuItemNpcLod, kMenuItemResolutionScale,  kMenuItemAnisotropic,
    kMenuItemDisplayMode,     kMenuItemHaze,   kMenuItemFixedXboxPrompts, kMenuItemOgBugs,
    kMenuItemPs2Upgrades,     kMenuItemApply,  kMenuItemGameBack};

// Left (direction < 0, a step of -1) or right and select (any other direction, +1) on an options
// item, into the pending values: lists wrap, toggles flip either way, FOV stops at 40 and 100.
// 1 when the id is an options item, whether or not a value changed; 0 for any other id.
int options_MenuItemChange(MenuItemId id, int direction);
// The item's text from the pending values, the page titles, QUIT TO DESKTOP and the
// acknowledgement lines; null for any other id. The text is valid until the next call.
const char* options_MenuItemText(MenuItemId id);
// The label the game looks up for an item: the one host label for every host item, any other id
// unchanged.
uint32_t options_MenuItemLabelId(uint32_t id);

// Accessors of the applied values; each loads the options first.
int options_FpsCapValue();  // 30, 60, 90, 120, or 0 when uncapped
int options_VSync();
int options_Fov();
int options_AspectRatio();
// 4:3, 16:9, 16:10 or 21:9; null outputs are skipped.
void options_AspectRatioFraction(int* numerator, int* denominator);
// 640x480, 1280x720, 1600x900, 1920x1080, 2560x1440 or 3840x2160; null outputs are skipped.
void options_OutputResolution(int* width, int* height);
// The 4:3 internal size: height 480..2160 and width (height x 4 + 1) / 3; null outputs skipped.
void options_InternalRenderSize(int* width, int* height);
int options_Anisotropic16x();
int options_DisplayMode();
int options_HazeMode();
int options_NpcWakeDistance();
int options_NpcDrawDistance();
int options_NpcLod();
int options_FixedXboxPrompts();
int options_OgBugs();
int options_Ps2Upgrades();
// (pending FOV - 40) / 60.
float options_PendingFovFraction();
// Always 1.0.
float options_ObjectDistanceScale();

// The option tables, by index.
inline constexpr int kOptionsFrameCaps[5] = {30, 60, 90, 120, 0};
inline constexpr int kOptionsOutputSizes[6][2] = {{640, 480},   {1280, 720},  {1600, 900},
                                                  {1920, 1080}, {2560, 1440}, {3840, 2160}};
inline constexpr int kOptionsInternalHeights[6] = {480, 720, 900, 1080, 1440, 2160};
inline constexpr int kOptionsAspectFractions[4][2] = {{4, 3}, {16, 9}, {16, 10}, {21, 9}};
inline constexpr float kOptionsWakeFactors[4] = {1.0f, 1.5f, 2.0f, 3.0f};
inline constexpr float kOptionsNpcDrawFactors[4] = {1.0f, 1.25f, 1.5f, 2.0f};
inline constexpr float kOptionsWidthFactors[4] = {1.0f, 1.3333334f, 1.2f, 1.75f};
// Indexes 1 to 3; index 0 has none.
inline constexpr float kOptionsProjectionValues[4] = {0.0f, 0.573f, 0.6366667f, 0.43657148f};

// The ini readers' one rule for a number: an optional sign and at least one digit 0-9, nothing
// else (the profile reader has already trimmed the spaces around a value). Values beyond 64 bits
// saturate, so that a clamp of any range still sees which side they lie on. False, with *out
// untouched, for any other text.
bool options_ParseWholeNumber(const wchar_t* text, int64_t* out);
// The whole text of KEY in SECTION of the ini file at PATH (at most 64K characters); empty when
// the file, the section or the key is missing.
std::wstring options_ReadProfileText(const wchar_t* section, const wchar_t* key,
                                     const wchar_t* path);

// ---- Option-driven adjustments of the game's own behaviour (adjustments.cpp) ----
// The translated game code calls these at chosen places and uses the value they return. Each
// reads the applied options (loading them first); all arithmetic is single precision. Main thread
// only.

// The HUD's horizontal squeeze f = (den x 4) / (num x 3) of the applied aspect: 1.0 at 4:3.
float options_HudScaleX(float x);                      // f x x
float options_HudScaleXAroundCentre(float x);          // x squeezed towards 256; x at 4:3
float options_HudScaleXAround(float x, float centre);  // x squeezed towards centre; x at 4:3
// w when w <= 0, else w times the aspect's width factor, capped at 1.0.
float options_AspectWidthFactor(float width);
// The game's field of view (radians, made for 55 degrees) widened to the FOV option; unchanged at
// 55 degrees.
float options_ConvertFov(float fov);
// A field of view (radians) fitted to the aspect's projection value (to `projection` at 4:3);
// unchanged when either value is not positive.
float options_AspectAdjustedFov(float fov, float projection);
// `projection` at 4:3, else the aspect's projection value.
float options_AspectProjectionValue(float projection);
// The NPC wake-up threshold: (k x d) x k and d / k with k the wake factor.
float options_NpcWakeDistanceSquared(float distanceSquared);
float options_NpcWakeDistanceInverse(float distance);
// d times the NPC draw factor (for every class, or for class 5 only).
float options_NpcDrawDistanceScale(float distance);
float options_NpcDrawDistanceForClass(float distance, uint32_t objectClass);
// 1 when the class is 5 and NpcLOD is on, else 0.
uint32_t options_NpcLodForcesHigh(uint32_t objectClass);
// Level 2 becomes 1, every other level stays (whatever the options say).
uint32_t options_NpcLodLevelRemap(uint32_t level);

// ---- Repairs of the game's own faults, on while OGBugs is 0 ----

// The id pair that gets the 460-byte size with the repairs on.
inline constexpr uint32_t kOgBugsShortRecordFirst = 0x9FDBE410;
inline constexpr uint32_t kOgBugsShortRecordSecond = 0x5120F434;
// The id the repairs replace, and its replacement.
inline constexpr uint32_t kOgBugsWrongId = 0xFD50E6A3;
inline constexpr uint32_t kOgBugsRightId = 0xC69A677B;
// The value the blend repair writes into the two id words it has seen.
inline constexpr uint32_t kOgBugsBlendMark = 0x43404EB9;
// The scale repair's block: 36 floats, of which the fourth of each group of four is scaled.
inline constexpr uint32_t kOgBugsScaleBlockBytes = 36 * 4;

// 460 for the short record's pair with the repairs on; 464 otherwise.
uint32_t options_OgBugsChooseSize(uint32_t first, uint32_t second);
// x when OGBugs is 1, else 0.
uint32_t options_OgBugsGate(uint32_t value);
// The right id in place of the wrong one with the repairs on; any other id unchanged.
uint32_t options_OgBugsSwapId(uint32_t id);

// The blend repair's process-wide state; the only state these functions keep.
struct OptionsBlendRepair {
  float blend_factor = 1.0f;
  float blend_input = 0.0f;
  uint32_t blend_started = 0;
  uint32_t blend_last_id = 0;
  float blend_last_input = 0.0f;
  float blend_target = 0.0f;
};
OptionsBlendRepair* options_BlendRepairState();
// Back to the start values (factor 1.0, nothing started, input 0).
void options_ResetBlendRepair();
// Stores the blend input the next options_OgBugsBlendFix uses.
void options_OgBugsSetBlendInput(float input);
// Steps the blend over the game's two 32-bit id words at guest addresses idWord and otherIdWord
// and marks both. With the repairs off, an input outside 0..1, a word that is neither 0 nor the
// mark, or a word that fails the guest pointer rule, the blend resets to factor 1.0 instead.
void options_OgBugsBlendFix(uint32_t idWord, uint32_t otherIdWord);
// Scales the fourth float of each of the nine groups of four of the 144-byte block at a guest
// address by the blend factor; nothing with the repairs off, a factor of exactly 1.0 or a block
// that fails the guest pointer rule.
void options_OgBugsScaleFix(uint32_t block);

// ---- Upgrade assets: PS2 UPGRADES' sounds and texture (upgrade.cpp) ----
// The translated game code calls these where it loads sound banks, picks cues, sets up sound
// events, recognises sound data and binds a texture. Every address is a guest address and passes
// the guest pointer rule before use; a call whose data fails it, or any check below, leaves the
// game's data as it was and returns its input. Main thread only.

// The sound bank ("SDBK", version 11) as far as these functions read it (little-endian, offsets
// from the bank's start).
inline constexpr uint32_t kSoundBankMagic = 0x4B424453;  // "SDBK"
inline constexpr uint32_t kSoundBankVersion = 11;
inline constexpr uint32_t kSoundBankRecordBase = 0x10;   // u32: base of the 40-byte records
inline constexpr uint32_t kSoundBankSize = 0x14;         // u32: the bank's total size
inline constexpr uint32_t kSoundBankHashModulus = 0x1A;  // u16
inline constexpr uint32_t kSoundBankSoundCount = 0x1C;   // u16 S
inline constexpr uint32_t kSoundBankCueCount = 0x1E;     // u16 C
inline constexpr uint32_t kSoundBankName = 0x28;         // NUL-terminated
inline constexpr uint32_t kSoundBankCues = 0x38;         // C cue records, then S sound records
inline constexpr uint32_t kSoundBankRecordBytes = 20;    // one cue or sound record
// Cue record fields.
inline constexpr uint32_t kCueSound = 0x02;     // u16 sound index
inline constexpr uint32_t kCueName = 0x04;      // u32 offset of the name
inline constexpr uint32_t kCueHashSlot = 0x0E;  // u16
// Sound record fields.
inline constexpr uint32_t kSoundListTable = 0x00;  // u32 offset of the list table
inline constexpr uint32_t kSoundFlags = 0x04;      // u16
inline constexpr uint32_t kSoundListCount = 0x08;  // u8
inline constexpr uint32_t kSoundMode = 0x0A;       // u8; 2 = streamed
inline constexpr uint32_t kSoundTableFlags = 0x0B; // u8; bits 0x18: no list table
inline constexpr uint32_t kSoundRecordIndex = 0x0C;  // u16 index into the 40-byte records
// The patched copies are built in a buffer of this size.
inline constexpr uint32_t kUpgradeBankCapacity = 2048;

// The banks the upgrade patches, one row each: "w_autoca" (400 bytes, new cue 3 from template
// cue 2, two command lists) and "w_dragun" (608 bytes, new cue 4 from cue 2, four lists).
struct UpgradeBankRow {
  const char* name;
  uint32_t size;
  uint32_t digest;        // FNV-1a 32 of the whole bank
  uint32_t patched;       // guest address of the patched copy; 0 until made
  uint32_t patchedSize;
  uint16_t newCue;
  uint16_t templateCue;
};
inline constexpr int kUpgradeBankRows = 2;
// Sounds loaded from RCDATA 201 + slot (rows 0 and 1 only; 2 and 3 are never loaded) and, in
// row 4, the replacement texture object (address) and whether making it failed (length 1).
struct UpgradeSoundSlot {
  uint32_t address;
  uint32_t length;
  uint32_t rate;
};
inline constexpr int kUpgradeSoundSlots = 5;
inline constexpr int kUpgradeTextureSlot = 4;
// Sound-event record fields the attachment writes.
inline constexpr uint32_t kSoundEventFormat = 0x60;
inline constexpr uint32_t kSoundEventData = 0x64;
inline constexpr uint32_t kSoundEventLength = 0x68;
// The replacement texture: 256 x 256 pixels of 4 bytes (0xAARRGGBB words).
inline constexpr uint32_t kUpgradeTextureSide = 256;
inline constexpr uint32_t kUpgradeTextureId = 0xA9A66D3F;  // the texture's u32 +0x24

UpgradeBankRow* options_UpgradeBanks();
UpgradeSoundSlot* options_UpgradeSlots();
// Forgets every patched copy, loaded sound and the replacement (their guest blocks stay where
// they are) and restores the release digests.
void options_UpgradeReset();

// FNV-1a 32 (offset basis 0x811C9DC5, prime 16777619).
uint32_t options_Fnv1a32(const uint8_t* bytes, size_t size);
// The "shell" bank's repair: its one "shell_stream" cue's sound stops being streamed when no
// other cue plays that sound. Not gated by the option.
void options_UpgradeCheckShellStreamBank(uint32_t bank, uint32_t size);
// For a recognised bank (size, name and digest of a row): its patched copy, made once in the
// guest arena, with the copy's size written through sizeRef; else bank, sizeRef untouched.
uint32_t options_UpgradePatchSoundBank(uint32_t bank, uint32_t sizeRef);
// Builds row's patched copy of `bank` (size bytes) into out (kUpgradeBankCapacity bytes, zeroed
// here); the copy's size, or 0 when the bank's records, lists or commands would leave the bank
// or the copy.
uint32_t options_UpgradeBuildBank(int row, const uint8_t* bank, uint32_t size, uint8_t* out);
// With the option on: the row's new cue in place of its template cue for the bank object whose
// u32 +4 is a patched copy; else cue.
uint32_t options_UpgradeSoundId(uint32_t bankObject, uint32_t cue);
// Gives a chosen sound event one of the loaded sounds (see the source for which).
void options_UpgradeAttachSound(uint32_t sound, uint32_t event);
// The guest address of the loaded sound a sound-data record (u32 +4 format word, +8 address,
// +12 length) describes; 0 for any other.
uint32_t options_UpgradeFindSound(uint32_t record);
// With the option on, for the texture object whose u32 +0x24 is kUpgradeTextureId: a clone that
// shows RCDATA 205 (made once); else texture.
uint32_t options_UpgradeReplaceTexture(uint32_t texture);
// Loads RCDATA 201 + slot into the guest arena once: 1 when the slot holds its sound.
int options_UpgradeLoadSound(int slot);

// A WAVE file's PCM as the upgrade takes it: mono, 16 bits, 8000..48000 Hz, 1..1 MiB of data of
// an even length.
struct UpgradeWave {
  const uint8_t* data;
  uint32_t length;
  uint32_t rate;
};
// Parses a RIFF WAVE file of `size` bytes; false when it is not one the upgrade can take.
bool options_UpgradeParseWave(const uint8_t* bytes, size_t size, UpgradeWave* out);

// The GPU emulation's replacement table, which lies above this folder: the start-up installs it.
using OptionsTextureReplacement = bool (*)(uint32_t guestAddress, uint32_t width, uint32_t height,
                                           const void* pixels);
void options_SetTextureReplacement(OptionsTextureReplacement replace);
