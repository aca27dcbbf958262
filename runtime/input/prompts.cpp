// Button prompts: the game's HUD prompt sprites are replaced by glyphs of what the player has to
// press (the bound key, mouse button or pad input, in the style of the device in use), squeezed
// for wide HUD aspects and composed for four-direction prompts. Each replacement is a guest
// texture object whose texel address keys a host image in the GPU emulation's override table,
// reached through the route the start-up installs.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "runtime/core/core.h"
#include "runtime/input/input.h"
#include "runtime/input/input_internal.h"
#include "runtime/options/options.h"

namespace {

// One slot per image. Slots below kPromptGlyphCount belong to the drawn glyphs, later ones to
// squeezed and composed images. The pixels are owned by the slot and released in
// input_ResetPrompts.
struct PromptAsset {
  uint32_t object;   // guest prompt object; 0 = none yet
  uint32_t* pixels;  // 64 x 64; null = not decoded
};
// Remembers a squeezed image by its source and target size, so the same request gives the same
// asset again.
struct SqueezeRow {
  uint32_t glyph, key, asset;
};
// The four glyphs are kept in action order, not in the order of the cells they are drawn in.
struct ComboRow {
  uint32_t glyph[4];
  uint32_t asset;
};
// The visible part of an image: the offset of its centre in units where the full 64 pixels measure
// 20, and its size as a fraction of the full image.
struct PromptBounds {
  uint32_t valid;
  float centreX, centreY, scaleX, scaleY;
};
constexpr uint32_t kSqueezeCapacity = 512;
// Each composed image takes one slot beyond the glyphs, so there can never be more of them than
// this. Squeezed images draw on the same slots.
constexpr uint32_t kComboCapacity = kPromptAssetCapacity - kPromptGlyphCount;

struct PromptState {
  PromptAsset assets[kPromptAssetCapacity];
  // Slots are handed out in rising order and none is reused before a reset.
  uint32_t nextAsset = kPromptGlyphCount;
  SqueezeRow squeeze[kSqueezeCapacity];
  uint32_t squeezeCount = 0;
  ComboRow combos[kComboCapacity];
  uint32_t comboCount = 0;
  PromptBounds bounds[kPromptAssetCapacity];
  uint32_t override = 0, flagA = 0, flagB = 0, flagC = 0;
  // The prompt device test file.
  bool testChecked = false;
  std::string testPath;
  bool testRead = false;
  uint64_t testLastRead = 0;
  int testValue = -1;
};
// The parentheses matter: they zero the arrays that have no initialisers, so every object, pixel
// pointer and valid flag starts out empty.
PromptState* g_prompts = new PromptState();  // kept for the whole run
float (*g_aspectSource)() = nullptr;
PromptTextureOverride g_overrideRoute = nullptr;

struct RegionRow {
  uint32_t region;
  uint32_t action;
  int32_t row;  // -1: the current control context's row
};
constexpr RegionRow kRegions[] = {
    {0xFB0968D1, 11, -1}, {0x45812F4F, 10, -1}, {0x3B811F91, 9, -1},  {0x4D813BE7, 8, -1},
    {0xF4C15722, 14, -1}, {0xF3C1558F, 13, -1}, {0xF880B618, 15, -1}, {0xFB80BAD1, 12, -1},
    {0x1485E089, 5, -1},  {0xBCFB2EC3, 4, -1},  {0x89EEF07B, 6, -1},  {0x77EED425, 7, -1},
    {0x5E1743CA, 14, 11}, {0x5DC06317, 15, 11}, {0x35EDDC25, 8, 11},  {0x0AA45606, 11, 11},
    {0xEA432160, 0, 11},  {0xD9543955, 1, 11},  {0xC7308EB0, 2, 11},  {0xFE626225, 3, 11},
    {0x3A8A02B4, 5, 11},  {0x0CA0A8A1, 10, -1}, {0xCCDC1675, 8, -1},  {0xE5691987, 9, -1},
    {0xC1BED148, 4, -1},
};
constexpr int32_t kPdaRow = 11;
constexpr uint32_t kRebindRegion = 0xCCDC1675;
constexpr uint32_t kDirectionRegion = 0xA7045200;

// Glyph by pad input 0..23: the Xbox row, then the PlayStation row.
constexpr uint8_t kPadGlyphs[2][24] = {
    {196, 197, 198, 199, 180, 181, 182, 183, 174, 172, 173, 171,
     178, 177, 175, 176, 202, 203, 201, 200, 206, 207, 205, 204},
    {184, 185, 186, 187, 167, 168, 169, 170, 161, 159, 160, 158,
     163, 162, 164, 165, 190, 191, 189, 188, 194, 195, 193, 192},
};

// Serves both tables below: key is a virtual-key code in the first and a UTF-16 code unit in the
// second.
struct KeyGlyphRow {
  uint16_t key;
  uint8_t glyph;
};
// Besides Windows virtual-key codes, the table holds 256 and 257 for wheel up and wheel down,
// which lie beyond the one-byte codes. Key 65, for example, gives glyph 27, the "A" cap.
constexpr KeyGlyphRow kKeyGlyphs[] = {
    {1, 148},  {2, 149},   {4, 150},   {5, 151},   {6, 152},   {8, 0},     {9, 53},    {13, 62},
    {16, 55},  {17, 56},   {18, 57},   {19, 65},   {20, 54},   {27, 1},    {32, 58},   {33, 70},
    {34, 71},  {35, 68},   {36, 69},   {37, 75},   {38, 73},   {39, 76},   {40, 74},   {44, 63},
    {45, 66},  {46, 67},   {48, 24},   {49, 15},   {50, 16},   {51, 17},   {52, 18},   {53, 19},
    {54, 20},  {55, 21},   {56, 22},   {57, 23},   {65, 27},   {66, 51},   {67, 49},   {68, 39},   {69, 29},
    {70, 40},  {71, 41},   {72, 42},   {73, 34},   {74, 43},   {75, 44},   {76, 45},   {77, 46},
    {78, 52},  {79, 35},   {80, 36},   {81, 37},   {82, 30},   {83, 38},   {84, 31},   {85, 33},
    {86, 50},  {87, 47},   {88, 48},   {89, 32},   {90, 28},   {91, 155},  {92, 156},  {93, 157},
    {96, 93},  {97, 87},   {98, 88},   {99, 89},   {100, 84},  {101, 85},  {102, 86},  {103, 81},
    {104, 82}, {105, 83},  {106, 79},  {107, 90},  {109, 80},  {110, 92},  {111, 78},  {112, 2},
    {113, 3},  {114, 4},   {115, 5},   {116, 6},   {117, 7},   {118, 8},   {119, 9},   {120, 10},
    {121, 11}, {122, 12},  {123, 13},  {144, 77},
    {145, 64}, {160, 55},  {161, 60},  {162, 56},  {163, 61},  {164, 57},  {165, 59},  {256, 153},
    {257, 154},
};
// Characters of the keyboard layout (UTF-16 code units).
constexpr KeyGlyphRow kCharGlyphs[] = {
    {'!', 143},   {'"', 116},   {'#', 127},   {'$', 108},   {'%', 107},   {'&', 114},
    {'\'', 117},  {'(', 118},   {')', 124},   {'*', 139},   {'+', 26},    {',', 140},
    {'-', 25},    {'.', 111},   {'/', 112},   {':', 142},   {';', 141},   {'<', 105},
    {'=', 125},   {'>', 104},   {'?', 110},   {'@', 134},   {'[', 129},   {'\\', 132},
    {']', 135},   {'^', 133},   {'_', 121},   {'`', 131},   {'{', 128},   {'|', 130},
    {'}', 136},   {'~', 126},   {0xA3, 144},  {0xA4, 145},  {0xA7, 113},  {0xB0, 147},
    {0xB2, 14},   {0xB5, 109},  {0xE0, 123},  {0xE7, 122},  {0xE8, 120},  {0xE9, 115},
    {0xF9, 138},  {0x20AC, 146},
};

float HudStretch() {
  return g_aspectSource != nullptr ? g_aspectSource() : 1.0f;
}

// The pixels of an asset: its own, or decoded for this call (*decoded set) for a glyph; null when
// there are none.
const uint32_t* PixelsOf(uint32_t asset, uint32_t** decoded) {
  *decoded = nullptr;
  if (asset >= kPromptAssetCapacity) return nullptr;
  // Stored pixels come first and leave *decoded null, so the caller can free *decoded in every
  // case without touching an image that a slot owns.
  if (g_prompts->assets[asset].pixels != nullptr) return g_prompts->assets[asset].pixels;
  if (asset >= kPromptGlyphCount) return nullptr;
  *decoded = input_DecodePromptGlyph(asset);
  return *decoded;
}

// The new slot takes over the pixels. Nothing is checked here: the caller must first make sure
// that nextAsset is below kPromptAssetCapacity.
uint32_t NewAsset(uint32_t* pixels) {
  PromptState& s = *g_prompts;
  const uint32_t asset = s.nextAsset++;
  s.assets[asset].pixels = pixels;
  return asset;
}

// These regions are shown with the transparent glyph while their flag is on.
bool HiddenRegion(uint32_t region) {
  const PromptState& s = *g_prompts;
  return (s.flagA != 0 && (region == 0x64471311 || region == 0x2D41C7D8)) ||
         (s.flagB != 0 && region == 0x55034E83);
}

}  // namespace

void input_SetHudAspectRatioSource(float (*source)()) {
  g_aspectSource = source;
}

void input_SetPromptTextureOverride(PromptTextureOverride route) {
  g_overrideRoute = route;
}

void input_ResetPrompts() {
  PromptState& s = *g_prompts;
  // Slots without pixels need no test, as delete[] accepts null. The fresh state that follows also
  // drops the image caches, the override, the flags and what was read from the test file.
  for (PromptAsset& asset : s.assets) input_FreePromptPixels(asset.pixels);
  s = PromptState();
}

void input_FreePromptPixels(uint32_t* pixels) {
  delete[] pixels;
}

// Gives only pixels already stored in the slot; a glyph that has not been stored yet yields null
// and is not decoded here.
const uint32_t* input_PromptAssetPixels(uint32_t asset) {
  return asset < kPromptAssetCapacity ? g_prompts->assets[asset].pixels : nullptr;
}

// An item id of 0 means no override.
void input_SetPromptOverride(uint32_t itemId) {
  g_prompts->override = itemId;
}
uint32_t input_PromptOverride() {
  return g_prompts->override;
}
void input_SetPromptFlagA(uint32_t on) {
  g_prompts->flagA = on;
}
void input_SetPromptFlagB(uint32_t on) {
  g_prompts->flagB = on;
}
void input_SetPromptFlagC(uint32_t on) {
  g_prompts->flagC = on;
}

// Expands one glyph's runs into a new image that the caller has to release with
// input_FreePromptPixels. Any inconsistency in the data gives null, never a partly filled image.
uint32_t* input_DecodePromptGlyphFrom(const PromptGlyphRecord* index, const PromptGlyphRun* runs,
                                      uint32_t runCount, uint32_t glyph) {
  if (glyph >= kPromptGlyphCount) return nullptr;
  const PromptGlyphRecord& record = index[glyph];
  // Written as a subtraction so that a huge run count cannot wrap around and pass, as it could in
  // firstRun + runCount.
  if (record.firstRun > runCount || record.runCount > runCount - record.firstRun) return nullptr;
  auto* pixels = new (std::nothrow) uint32_t[kPromptPixels]();
  if (pixels == nullptr) return nullptr;
  uint32_t at = 0;
  for (uint32_t i = 0; i < record.runCount; ++i) {
    const PromptGlyphRun& run = runs[record.firstRun + i];
    // Compared with the room that is left, before anything is written, so the fill stays inside
    // the image.
    if (run.count > kPromptPixels - at) {
      delete[] pixels;
      return nullptr;
    }
    std::fill(pixels + at, pixels + at + run.count, run.colour);
    at += run.count;
  }
  // Runs that stop short are refused too; together they have to cover the image exactly.
  if (at != kPromptPixels) {
    delete[] pixels;
    return nullptr;
  }
  return pixels;
}

uint32_t* input_DecodePromptGlyph(uint32_t glyph) {
  return input_DecodePromptGlyphFrom(kPromptGlyphIndex, kPromptGlyphRuns, kPromptGlyphRunCount,
                                     glyph);
}

int input_PromptDevice() {
  PromptState& s = *g_prompts;
  // The environment is looked at once until the next reset, and the file is used only when both
  // variables are set.
  if (!s.testChecked) {
    s.testChecked = true;
    const char* path = input_GetEnvCached("KESTRION_TEST_PROMPT_FILE");
    if (input_GetEnvCached("KESTRION_TEST_ISOLATE_INPUT") != nullptr && path != nullptr)
      s.testPath = path;
  }
  if (!s.testPath.empty()) {
    const uint64_t now = input_NowMs();
    // The file is read at the first call and then at most every 200 ms, so that prompts drawn each
    // frame do not open it each time.
    if (!s.testRead || now - s.testLastRead >= 200) {
      s.testRead = true;
      s.testLastRead = now;
      // A missing file, or one that does not start with a number, leaves -1, and the device in use
      // decides again.
      int value = -1;
      if (FILE* file = std::fopen(s.testPath.c_str(), "r")) {
        if (std::fscanf(file, "%d", &value) != 1) value = -1;
        std::fclose(file);
      }
      s.testValue = value;
    }
    if (s.testValue >= 0 && s.testValue <= 2) return s.testValue;
  }
  return input_LastInputDevice();
}

// Keys with a fixed picture come from the table. The rest depend on the keyboard layout and are
// looked up by the character they produce.
uint32_t input_KeyGlyph(uint32_t value) {
  for (const KeyGlyphRow& row : kKeyGlyphs)
    if (row.key == value) return row.glyph;
  // For a dead key, Windows sets the top bit of the result; the mask removes it and keeps the
  // character.
  return input_CharacterGlyph(MapVirtualKeyW(value, MAPVK_VK_TO_CHAR) & 0xFFFF);
}

uint32_t input_CharacterGlyph(uint32_t character) {
  // Zero means the key produces no character.
  if (character == 0) return kPromptUnknownGlyph;
  for (const KeyGlyphRow& row : kCharGlyphs)
    if (row.key == character) return row.glyph;
  return kPromptUnknownGlyph;
}

uint32_t input_BindingGlyph(uint32_t value, int deviceKind) {
  if (deviceKind == kInputDeviceKeyboard) return input_KeyGlyph(value);
  // Pad inputs end at 23, so an unbound 0xFFFF also ends up with the unknown glyph.
  if (value > 23) return kPromptUnknownGlyph;
  return kPadGlyphs[deviceKind == kInputDeviceSdlPlayStation ? 1 : 0][value];
}

// Shrinks a 64 x 64 image to columns x rows, centred on a transparent 64 x 64 canvas. Both sizes
// must be 1 to 64, and out must not be the source, because it is cleared before the source is
// read.
void input_SqueezePromptImage(const uint32_t* source, uint32_t columns, uint32_t rows,
                              uint32_t* out) {
  std::fill(out, out + kPromptPixels, 0u);
  const uint32_t left = (64 - columns) / 2, top = (64 - rows) / 2;
  // The width of source covered by one output column: with 48 columns it is 1.333, and the picture
  // starts at column 8.
  const double span = 64.0 / columns;
  for (uint32_t i = 0; i < rows; ++i) {
    // Rows are picked, not averaged: with 48 rows, output row 47 reads source row 62.
    const uint32_t* line = source + (i * 64 / rows) * 64;
    for (uint32_t j = 0; j < columns; ++j) {
      const double start = j * span, end = (j + 1) * span;
      double weight = 0, red = 0, green = 0, blue = 0;
      for (uint32_t x = static_cast<uint32_t>(start); x < 64 && x < end; ++x) {
        // The part of source column x that falls under this output column. With 48 columns, output
        // column 1 spans 1.333 to 2.667 and takes 0.667 each from source columns 1 and 2.
        const double covered = std::min(end, x + 1.0) - std::max(start, static_cast<double>(x));
        const uint32_t pixel = line[x];
        // Weighting by alpha keeps the colour stored in transparent pixels from tinting the edges.
        const double w = covered * (pixel >> 24);
        weight += w;
        red += w * ((pixel >> 16) & 0xFF);
        green += w * ((pixel >> 8) & 0xFF);
        blue += w * (pixel & 0xFF);
      }
      // Nothing visible falls here; skipping leaves the pixel clear and avoids dividing by zero
      // below.
      if (weight <= 0) continue;
      auto round = [](double v) { return static_cast<uint32_t>(std::min(255.0, v + 0.5)); };
      // Alpha is averaged over the whole span, colour only over its visible share.
      out[(i + top) * 64 + j + left] = round(weight / span) << 24 | round(red / weight) << 16 |
                                       round(green / weight) << 8 | round(blue / weight);
    }
  }
}

// Gives the asset that shows a glyph undistorted in a region, making it on first use. When the
// tables are full, memory runs out or the source has no pixels, the glyph itself is returned, so a
// prompt is still shown, only stretched.
uint32_t input_PromptGlyphForRegion(uint32_t glyph, uint32_t region) {
  PromptState& s = *g_prompts;
  float f = HudStretch();
  // Some regions have a stretch of their own on top of that of the HUD.
  if (region == 0x5E1743CA || region == 0x5DC06317) f *= 2.56f;
  if (region == 0xEA432160 || region == 0xD9543955) f *= 2.9444444f;
  if (region == 0xC7308EB0 || region == 0xFE626225) f *= 1.5f;
  // Written as a negation so that NaN also falls back to 1. The limits keep both sizes at 6 pixels
  // or more.
  if (!(f > 0.1f && f < 10.0f)) f = 1.0f;
  // A stretch above 1 narrows the image and one below 1 lowers it: 1.3333 gives 48 x 64, and 0.75
  // gives 64 x 48.
  const uint32_t columns = f >= 1.0f ? static_cast<uint32_t>(64.0f / f + 0.5f) : 64;
  const uint32_t rows = f >= 1.0f ? 64 : static_cast<uint32_t>(64.0f * f + 0.5f);
  if (columns == 64 && rows == 64) return glyph;
  // Columns never exceed 64, so a factor of 65 gives each size its own key: 48 x 64 becomes 4208.
  const uint32_t key = columns + 65 * rows;
  for (uint32_t i = 0; i < s.squeezeCount; ++i)
    if (s.squeeze[i].glyph == glyph && s.squeeze[i].key == key) return s.squeeze[i].asset;
  if (s.squeezeCount >= kSqueezeCapacity || s.nextAsset >= kPromptAssetCapacity) return glyph;
  uint32_t* decoded = nullptr;
  const uint32_t* source = PixelsOf(glyph, &decoded);
  if (source == nullptr) return glyph;
  auto* out = new (std::nothrow) uint32_t[kPromptPixels];
  if (out == nullptr) {
    input_FreePromptPixels(decoded);
    return glyph;
  }
  input_SqueezePromptImage(source, columns, rows, out);
  input_FreePromptPixels(decoded);
  const uint32_t asset = NewAsset(out);
  s.squeeze[s.squeezeCount++] = {glyph, key, asset};
  return asset;
}

// Builds one picture from the glyphs of four consecutive actions. Combinations already made are
// found again by their glyphs, and a failure gives the unknown glyph.
uint32_t input_ComposeDirectionGlyph(uint32_t firstAction, int deviceKind) {
  PromptState& s = *g_prompts;
  uint32_t glyphs[4];
  bool isDefault = true;
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t action = firstAction + j;
    if (input_PromptActionAvailable(action, deviceKind)) {
      const uint16_t binding = input_PromptBinding(action, deviceKind, -1);
      glyphs[j] = input_BindingGlyph(binding, deviceKind);
      // Pad bindings use the same numbers as the actions they belong to by default, so equality
      // means unchanged. An action that is not available does not count as a change.
      if (binding != action) isDefault = false;
    } else {
      glyphs[j] = kPromptTransparentGlyph;
    }
  }
  // A pad with its default layout gets the single picture of the whole d-pad or stick instead of
  // four small ones.
  if (deviceKind != kInputDeviceKeyboard && isDefault) {
    const bool ps = deviceKind == kInputDeviceSdlPlayStation;
    if (firstAction == 0) return ps ? 166 : 179;
    if (firstAction == 16) return ps ? 169 : 182;
    if (firstAction == 20) return ps ? 170 : 183;
  }
  for (uint32_t i = 0; i < s.comboCount; ++i)
    if (std::equal(glyphs, glyphs + 4, s.combos[i].glyph)) return s.combos[i].asset;
  if (s.nextAsset >= kPromptAssetCapacity || s.comboCount >= kComboCapacity)
    return kPromptUnknownGlyph;
  // Zeroed, so the area outside the four cells stays transparent.
  auto* image = new (std::nothrow) uint32_t[kPromptPixels]();
  if (image == nullptr) return kPromptUnknownGlyph;
  // Cell origins: top, left, middle, right; which glyph goes where depends on the first action.
  static constexpr int kOrigins[4][2] = {{21, 10}, {0, 32}, {21, 32}, {42, 32}};
  static constexpr int kMoves[4] = {0, 2, 1, 3};   // actions 0..3: top, middle, left, right
  static constexpr int kLooks[4] = {1, 3, 2, 0};   // actions 16..23: left, right, middle, top
  for (int j = 0; j < 4; ++j) {
    uint32_t* decoded = nullptr;
    const uint32_t* source = PixelsOf(glyphs[j], &decoded);
    // No slot has been taken yet at this point, so dropping the image is all there is to undo.
    if (source == nullptr) {
      delete[] image;
      return kPromptUnknownGlyph;
    }
    const int cell = firstAction == 0 ? kMoves[j] : kLooks[j];
    // Each glyph is reduced to 21 x 21 by picking pixels: x 20 reads source column 60. Three cells
    // side by side take 63 of the 64 columns.
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 21; ++x)
        image[(kOrigins[cell][1] + y) * 64 + kOrigins[cell][0] + x] =
            source[(y * 64 / 21) * 64 + x * 64 / 21];
    input_FreePromptPixels(decoded);
  }
  const uint32_t asset = NewAsset(image);
  ComboRow& row = s.combos[s.comboCount++];
  std::copy(glyphs, glyphs + 4, row.glyph);
  row.asset = asset;
  return asset;
}

// Returns the guest prompt object that stands in for a region, or 0 when there is no replacement.
// The glyph is chosen first, then fitted to the region, and the guest object is built the first
// time its asset is needed.
uint32_t input_PromptRegionBinding(uint32_t region, uint32_t object, uint32_t* outId) {
  PromptState& s = *g_prompts;
  // Fixed prompts switch the replacement off, except while an override is set.
  if (s.override == 0 && options_FixedXboxPrompts() == 1) return 0;
  const RegionRow* row = nullptr;
  for (const RegionRow& r : kRegions)
    if (r.region == region) row = &r;
  const bool hidden = HiddenRegion(region);
  if (row == nullptr && !hidden && region != kDirectionRegion) return 0;
  // The game's region object is copied whole (100 bytes) into the prompt object.
  if (!guest_IsPointerRange(object, 100)) return 0;
  // Has to come before the override case, because this call is what refreshes the test value read
  // there.
  int kind = input_PromptDevice();
  uint32_t glyph = 0;
  uint32_t binding = 0xFFFF;
  if (s.override != 0 && region == kRebindRegion) {
    int keyboard = 0;
    uint16_t value = 0;
    if (!input_RebindItemBinding(s.override, &keyboard, &value)) return 0;
    if (keyboard) {
      kind = kInputDeviceKeyboard;
    } else {
      // The item belongs to a pad here, so the pad family is shown even if the keyboard was used
      // last. A test value of 0 or 1 replaces it; 2 does not apply.
      kind = input_LastPadFamily();
      if (s.testValue == 0 || s.testValue == 1) kind = s.testValue;
    }
    binding = value;
    glyph = input_BindingGlyph(value, kind);
  } else if (hidden) {
    glyph = kPromptTransparentGlyph;
  } else if (region == kDirectionRegion) {
    glyph = input_ComposeDirectionGlyph(0, kind);
  } else if (s.flagA != 0 && (region == 0x89EEF07B || region == 0x77EED425)) {
    // These two regions also have ordinary actions in the table; with the flag on they show all
    // four directions of 16..19 or 20..23 instead.
    glyph = input_ComposeDirectionGlyph(region == 0x89EEF07B ? 16 : 20, kind);
  } else {
    // row cannot be null here: a region missing from the table was either turned away above or
    // handled by one of the earlier branches.
    binding = s.flagC != 0 && region == 0xF880B618
                  ? input_SupportOptionBinding(kind)
                  : input_PromptBinding(row->action, kind, row->row);
    // The PDA's own prompts stay where the action keeps its default pad input.
    if (kind != kInputDeviceKeyboard && row->row == kPdaRow && row->action < 4 &&
        binding == row->action)
      return 0;
    glyph = input_BindingGlyph(binding, kind);
  }
  const uint32_t asset = input_PromptGlyphForRegion(glyph, region);
  if (asset >= kPromptAssetCapacity) return 0;
  PromptAsset& a = s.assets[asset];
  // One object serves every later request for the same asset.
  if (a.object != 0) {
    if (outId != nullptr) *outId = asset - kPromptIdBias;
    return a.object;
  }
  // The word at 0x44 of the region object is the address of a 20-byte header, which is copied
  // along with it.
  const uint32_t header = guest_ReadU32(object + 0x44);
  if (!guest_IsPointerRange(header, 20)) return 0;
  uint32_t* decoded = nullptr;
  const uint32_t* pixels = PixelsOf(asset, &decoded);
  if (pixels == nullptr) return 0;
  // One block holds everything: the object copy at 0, the header copy at 0x70 and the texel
  // address in the second half. Each exit from here on has to release what was taken so far.
  const uint32_t block = xbox_ArenaAllocLocked(512);
  if (block == 0 || !guest_IsPointerRange(block, 512)) {
    input_FreePromptPixels(decoded);
    return 0;
  }
  uint8_t* b = guest_HostAddress(block);
  std::memcpy(b, guest_HostAddress(object), 100);
  std::memcpy(b + 0x70, guest_HostAddress(header), 20);
  // Points the copy at its own header, so that the texel address written next does not change the
  // game's original.
  guest_WriteU32(block + 0x44, block + 0x70);
  // Rounds block + 0x100 up to a multiple of 128: a block at 0x1010 gives 0x1180. The result is at
  // most block + 0x17F and so stays inside the block.
  const uint32_t data = (block + 0x17F) & ~0x7Fu;
  guest_WriteU32(block + 0x74, data);
  if (g_overrideRoute == nullptr || g_overrideRoute(data, 64, 64, pixels) != 1) {
    xbox_ArenaFreeLocked(block);
    input_FreePromptPixels(decoded);
    return 0;
  }
  // The slot takes over the decoded image. The object is recorded only after the route has
  // accepted it, so a failed attempt is simply tried again at the next request.
  if (decoded != nullptr) a.pixels = decoded;
  a.object = block;
  std::fprintf(stderr, "[PROMPTS] asset=%u region=%08X object=%08X offset=%08X device=%d binding=%u\n",
               asset, region, block, data, kind, binding);
  if (outId != nullptr) *outId = asset - kPromptIdBias;
  return block;
}

// Turns an id handed out by input_PromptRegionBinding back into its slot by adding the bias that
// was subtracted there. A texture already found takes precedence, and ids outside the table give
// 0.
uint32_t input_PromptTextureSubstitute(uint32_t id, uint32_t previous) {
  if (previous != 0) return previous;
  const uint32_t asset = id + kPromptIdBias;
  return asset < kPromptAssetCapacity ? g_prompts->assets[asset].object : 0;
}

// Shrinks and shifts a rectangle of four floats (position, then size) to the visible part of the
// prompt for action 8. It is changed in place, so a second call on the same rectangle would shrink
// it again.
void input_FitActionPromptRect(uint32_t rect) {
  if (options_FixedXboxPrompts() == 1 || !guest_IsPointerRange(rect, 16)) return;
  PromptState& s = *g_prompts;
  const int kind = input_PromptDevice();
  const uint16_t binding = input_PromptBinding(8, kind, -1);
  const uint32_t asset = input_PromptGlyphForRegion(input_BindingGlyph(binding, kind), kRebindRegion);
  if (asset >= kPromptAssetCapacity) return;
  PromptBounds& bounds = s.bounds[asset];
  // The pixels are scanned once per asset and the result is kept until the next reset.
  if (!bounds.valid) {
    uint32_t* decoded = nullptr;
    const uint32_t* pixels = PixelsOf(asset, &decoded);
    if (pixels == nullptr) return;
    uint32_t most = 0;
    for (int i = 0; i < kPromptPixels; ++i) most = std::max(most, pixels[i] >> 24);
    if (most == 0) {
      input_FreePromptPixels(decoded);
      return;
    }
    // Half of the strongest alpha, so faint edges do not widen the box and a wholly translucent
    // glyph still has one: 255 gives 128. At least one pixel reaches it, so the box is never
    // empty.
    const uint32_t threshold = (most + 1) / 2;
    int x0 = 64, y0 = 64, x1 = 0, y1 = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        if ((pixels[y * 64 + x] >> 24) >= threshold) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          // The far edges are exclusive, which makes x1 - x0 the width.
          x1 = std::max(x1, x + 1);
          y1 = std::max(y1, y + 1);
        }
    input_FreePromptPixels(decoded);
    // An unsqueezed key cap fills columns 3 to 60 and rows 6 to 57, so its centre offset is 0 and
    // its scales are 0.90625 and 0.8125.
    bounds = {1, ((x0 + x1) / 2.0f - 32.0f) / 64.0f * 20.0f, ((y0 + y1) / 2.0f - 32.0f) / 64.0f * 20.0f,
              (x1 - x0) / 64.0f, (y1 - y0) / 64.0f};
  }
  float r[4];
  std::memcpy(r, guest_HostAddress(rect), 16);
  // The position uses the full width and height, so it has to be worked out before they are
  // scaled. With a width of 20 and a scale of 0.90625, the left edge moves in by 0.9375.
  r[0] += (r[2] - r[2] * bounds.scaleX) / 2 + bounds.centreX;
  r[1] += (r[3] - r[3] * bounds.scaleY) / 2 + bounds.centreY;
  r[2] *= bounds.scaleX;
  r[3] *= bounds.scaleY;
  std::memcpy(guest_HostAddress(rect), r, 16);
}
