// Button prompts over synthetic guest memory, a counting arena and the GPU emulation's override
// table: the built-in glyphs and their decoder, the glyph of each kind of binding, the squeeze,
// the four-direction glyphs, the region binding with its guest objects and limits, the action
// prompt's rectangle and the prompt device test file.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/input/input.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/sites.h"

// The program's own arena in place of the game heap's: blocks upwards from 0x900000, counted,
// and a switch that makes them fail.
namespace {
uint32_t g_arenaNext = 0x900000;
std::vector<uint32_t> g_arenaLive;
bool g_arenaFailing = false;
}  // namespace

uint32_t xbox_ArenaAllocLocked(uint32_t size) {
  if (g_arenaFailing || size > 0x100000) return 0;
  const uint32_t block = g_arenaNext;
  g_arenaNext += (size + 15) & ~15u;
  g_arenaLive.push_back(block);
  return block;
}
void xbox_ArenaFreeLocked(uint32_t address) {
  g_arenaLive.erase(std::remove(g_arenaLive.begin(), g_arenaLive.end(), address), g_arenaLive.end());
}

namespace kvtest {
uint32_t ArenaLiveBlocks() {
  return static_cast<uint32_t>(g_arenaLive.size());
}
void SetArenaFailing(bool failing) {
  g_arenaFailing = failing;
}
}  // namespace kvtest

namespace {

float g_stretch = 1.0f;
float Stretch() {
  return g_stretch;
}

// Points the options and the controls at a folder with these VelkoOptions lines and starts the
// prompts afresh; the override table is emptied and restored afterwards.
class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    Options("");
    input_ResetPrompts();
    g_arenaLive.clear();
    g_stretch = 1.0f;
    input_SetHudAspectRatioSource(Stretch);
    input_SetPromptTextureOverride(nv2a_RegisterTextureOverride);
    overrides_ = nv2a_MutableTextureOverrides().count;
    // The game's region object, its texture header at +0x44.
    memory_.WriteU32(kObject + 0x44, kHeader);
    for (uint32_t i = 0; i < 20; ++i) *memory_.At(kHeader + i) = static_cast<uint8_t>(0x40 + i);
  }
  void TearDown() override {
    input_ResetPrompts();
    input_SetHudAspectRatioSource(nullptr);
    input_SetPromptTextureOverride(nullptr);
    nv2a_MutableTextureOverrides().count = overrides_;
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", nullptr);
    options_Unload();
    input_ControlsUnload();
  }
  void Options(const std::string& lines) {
    folder_.WriteFile(L"kestrion_velko.ini", "[VelkoOptions]\r\n" + lines + "\r\n");
    SetEnvironmentVariableW(L"KESTRION_CONFIG_ROOT", folder_.Path().c_str());
    options_Unload();
    input_ControlsUnload();
    input_UpdateGameContext(0, 0, 0, 0);
    input_ControlsLoad(nullptr);
  }
  static constexpr uint32_t kObject = 0x600000, kHeader = 0x600400;
  kvtest::GuestMemory memory_;
  kvtest::TempFolder folder_;
  uint32_t overrides_ = 0;
};

TEST(PromptGlyphs, EveryGlyphDecodesToItsPixelsAndABrokenTableToNothing) {
  uint32_t runs = 0;
  for (uint32_t g = 0; g < kPromptGlyphCount; ++g) {
    uint32_t* pixels = input_DecodePromptGlyph(g);
    ASSERT_NE(pixels, nullptr) << g;
    uint32_t opaque = 0;
    for (int i = 0; i < kPromptPixels; ++i) opaque += (pixels[i] >> 24) != 0;
    EXPECT_EQ(opaque != 0, g != kPromptTransparentGlyph) << g;
    input_FreePromptPixels(pixels);
    EXPECT_EQ(kPromptGlyphIndex[g].firstRun, runs) << "the runs follow one another";
    runs += kPromptGlyphIndex[g].runCount;
  }
  EXPECT_EQ(runs, kPromptGlyphRunCount);
  EXPECT_EQ(input_DecodePromptGlyph(209), nullptr);
  // Runs past 4096 pixels, short of them, and an index past the runs.
  const PromptGlyphRun over[2] = {{4000, 0, 1}, {97, 0, 2}};
  const PromptGlyphRun under[2] = {{4000, 0, 1}, {95, 0, 2}};
  const PromptGlyphRun exact[3] = {{4000, 0, 1}, {0, 0, 5}, {96, 0, 2}};
  PromptGlyphRecord index[kPromptGlyphCount] = {};
  index[3] = {0, 2};
  EXPECT_EQ(input_DecodePromptGlyphFrom(index, over, 2, 3), nullptr);
  EXPECT_EQ(input_DecodePromptGlyphFrom(index, under, 2, 3), nullptr);
  index[3] = {1, 2};
  EXPECT_EQ(input_DecodePromptGlyphFrom(index, exact, 2, 3), nullptr);
  index[3] = {0, 3};
  uint32_t* pixels = input_DecodePromptGlyphFrom(index, exact, 3, 3);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(pixels[3999], 1u);
  EXPECT_EQ(pixels[4000], 2u);
  input_FreePromptPixels(pixels);
}

TEST(PromptGlyphs, EachKindOfBindingHasItsGlyph) {
  struct Case {
    uint32_t value;
    int kind;
    uint32_t glyph;
  };
  const Case cases[] = {
      {'Q', 2, 37},  {'A', 2, 27},   {'Z', 2, 28},     {'0', 2, 24},    {'1', 2, 15},
      {VK_F1, 2, 2}, {VK_F12, 2, 13}, {256, 2, 153},   {257, 2, 154},   {VK_LBUTTON, 2, 148},
      {VK_SPACE, 2, 58}, {VK_LSHIFT, 2, 55}, {VK_RMENU, 2, 59}, {VK_NUMPAD5, 2, 85},
      {0x07, 2, 72},  // a code with no key and no character
      {8, 1, 161},    {8, 0, 174},   {0, 0, 196},      {23, 1, 192},    {24, 0, 72},
      {0xFFFF, 1, 72},
  };
  for (const Case& c : cases)
    EXPECT_EQ(input_BindingGlyph(c.value, c.kind), c.glyph) << c.value << " kind " << c.kind;
}

// A key without a fixed glyph shows the glyph of the character the display's layout gives it.
TEST(PromptGlyphs, ALayoutCharacterChoosesItsGlyph) {
  const struct {
    uint32_t character;
    uint32_t glyph;
  } cases[] = {{';', 141}, {'/', 112}, {'-', 25}, {0xE9, 115}, {0x20AC, 146}};
  for (const auto& c : cases) EXPECT_EQ(input_CharacterGlyph(c.character), c.glyph) << c.character;
  EXPECT_EQ(input_CharacterGlyph(0), 72u);
  EXPECT_EQ(input_CharacterGlyph('x'), 72u) << "letters have fixed rows by key, not by character";
  // The display's own layout: every punctuation key (they have no fixed rows) giving one of these
  // characters shows its glyph (a US keymap has ';' and '/', a French one e acute).
  uint32_t found = 0;
  for (UINT vk = VK_OEM_1; vk <= VK_OEM_102; ++vk) {
    const uint32_t character = MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0xFFFF;
    for (const auto& c : cases) {
      if (c.character != character) continue;
      EXPECT_EQ(input_KeyGlyph(vk), c.glyph) << "key " << vk;
      ++found;
    }
  }
  EXPECT_GT(found, 0u) << "the display's layout gives none of the characters";
}

TEST(PromptGlyphs, TheSqueezeWeighsCoveredPixelsByTheirAlpha) {
  std::vector<uint32_t> source(kPromptPixels), out(kPromptPixels);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      source[y * 64 + x] = x < 32 ? 0xFFFF0000 : (x % 2 == 0 ? 0xFF0000FF : 0x0000FF00);
  // Half the columns: each output pixel covers two source pixels.
  input_SqueezePromptImage(source.data(), 32, 64, out.data());
  EXPECT_EQ(out[5 * 64 + 15], 0u);             // outside the centred 32 columns
  EXPECT_EQ(out[5 * 64 + 16], 0xFFFF0000u);    // two red pixels
  EXPECT_EQ(out[5 * 64 + 40], 0x800000FFu);    // blue and a transparent green: blue at half alpha
  EXPECT_EQ(out[5 * 64 + 48], 0u);
  // 48 columns (a 4:3 squeeze at 16:9): spans of 4/3 pixel, columns 8..55 of the tile.
  input_SqueezePromptImage(source.data(), 48, 64, out.data());
  EXPECT_EQ(out[7], 0u);
  EXPECT_EQ(out[8], 0xFFFF0000u);
  EXPECT_EQ(out[55] & 0xFF, 0xFFu);
  EXPECT_EQ(out[56], 0u);
  // Rows: 32 of 64, source row i x 2, centred.
  input_SqueezePromptImage(source.data(), 64, 32, out.data());
  EXPECT_EQ(out[15 * 64 + 3], 0u);
  EXPECT_EQ(out[16 * 64 + 3], 0xFFFF0000u);
  EXPECT_EQ(out[48 * 64 + 3], 0u);
}

TEST_F(Prompts, AWideHudGetsOneSqueezedCopyPerGlyphAndSize) {
  EXPECT_EQ(input_PromptGlyphForRegion(37, 0x4D813BE7), 37u);  // 4:3: the glyph itself
  g_stretch = 1.3333334f;
  const uint32_t asset = input_PromptGlyphForRegion(37, 0x4D813BE7);
  ASSERT_GE(asset, 209u);
  EXPECT_EQ(input_PromptGlyphForRegion(37, 0x4D813BE7), asset);
  const uint32_t* pixels = input_PromptAssetPixels(asset);
  ASSERT_NE(pixels, nullptr);
  int firstColumn = 64, lastColumn = -1;
  for (int i = 0; i < kPromptPixels; ++i)
    if ((pixels[i] >> 24) != 0) {
      firstColumn = std::min(firstColumn, i % 64);
      lastColumn = std::max(lastColumn, i % 64);
    }
  EXPECT_GE(firstColumn, 8);
  EXPECT_LE(lastColumn, 55);
  // A region with its own factor, and stretches outside 0.1 .. 10 count as none.
  EXPECT_NE(input_PromptGlyphForRegion(37, 0x5E1743CA), asset);
  g_stretch = 12.0f;
  EXPECT_EQ(input_PromptGlyphForRegion(37, 0x4D813BE7), 37u);
  g_stretch = 0.5f;
  const uint32_t tall = input_PromptGlyphForRegion(37, 0x4D813BE7);
  ASSERT_GE(tall, 209u);
  EXPECT_EQ(input_PromptAssetPixels(tall)[10 * 64 + 32] >> 24, 0u);  // rows 16..47 only
  // The squeeze cache holds 512 rows: past them the glyph comes back.
  uint32_t made = 3;
  for (float f : {1.1f, 1.2f, 1.3f, 1.5f, 2.0f, 3.0f})
    for (uint32_t g = 0; g < 100 && made < 512; ++g) {
      g_stretch = f;
      if (input_PromptGlyphForRegion(g, 0x4D813BE7) >= 209) ++made;
    }
  ASSERT_EQ(made, 512u);
  g_stretch = 4.0f;
  EXPECT_EQ(input_PromptGlyphForRegion(150, 0x4D813BE7), 150u);
}

TEST_F(Prompts, ARegionGetsOneGuestObjectOverTheOverrideTable) {
  // No device used yet: the Xbox pad; action 8 of the gameplay row on its pad input.
  const uint16_t binding = input_PromptBinding(8, 0, -1);
  const uint32_t glyph = input_BindingGlyph(binding, 0);
  uint32_t id = 0;
  const uint32_t live = kvtest::ArenaLiveBlocks();
  const uint32_t object = input_PromptRegionBinding(0x4D813BE7, kObject, &id);
  ASSERT_NE(object, 0u);
  EXPECT_EQ(id, glyph - kPromptIdBias);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), live + 1);
  // The object: the region object's 100 bytes, +0x44 at its header copy, whose +4 is the
  // aligned texel address the override table keys.
  EXPECT_EQ(memory_.ReadU32(object + 0x44), object + 0x70);
  const uint32_t data = (object + 0x17F) & ~0x7Fu;
  EXPECT_EQ(memory_.ReadU32(object + 0x74), data);
  EXPECT_EQ(*memory_.At(object + 0x70), 0x40);
  EXPECT_EQ(*memory_.At(object + 0x83), 0x53);
  const TextureOverrideTable& table = nv2a_MutableTextureOverrides();
  ASSERT_EQ(table.count, overrides_ + 1);
  EXPECT_EQ(table.rows[overrides_].guestAddress, data);
  EXPECT_EQ(table.rows[overrides_].width, 64u);
  EXPECT_EQ(table.rows[overrides_].pixels, input_PromptAssetPixels(glyph));
  // Again: the same object and id, nothing new.
  uint32_t again = 0;
  EXPECT_EQ(input_PromptRegionBinding(0x4D813BE7, kObject, &again), object);
  EXPECT_EQ(again, id);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), live + 1);
  // The texture lookup by id.
  EXPECT_EQ(input_PromptTextureSubstitute(id, 0), object);
  EXPECT_EQ(input_PromptTextureSubstitute(id, 0x1234), 0x1234u);
  EXPECT_EQ(input_PromptTextureSubstitute(1024 - kPromptIdBias, 0), 0u);
  EXPECT_EQ(input_PromptTextureSubstitute(5 - kPromptIdBias, 0), 0u);
}

TEST_F(Prompts, RegionsOutsideTheirRulesKeepTheGamesPrompt) {
  uint32_t id = 0xAAAA;
  // The region object is copied whole: its 100 bytes must lie in guest RAM.
  for (uint32_t object : {1u, 0xFFFFu, 0x3FFFF9Du, 0xFFFFFFFFu}) {
    EXPECT_EQ(input_PromptRegionBinding(0x4D813BE7, object, &id), 0u) << object;
  }
  memory_.WriteU32(0x10000 + 0x44, kHeader);
  EXPECT_NE(input_PromptRegionBinding(0x4D813BE7, 0x10000, &id), 0u);
  memory_.WriteU32(0x3FFFF9C + 0x44, kHeader);
  EXPECT_NE(input_PromptRegionBinding(0x4D813BE7, 0x3FFFF9C, &id), 0u);
  input_ResetPrompts();
  // A region of no row; a header outside guest RAM.
  EXPECT_EQ(input_PromptRegionBinding(0x12345678, kObject, &id), 0u);
  memory_.WriteU32(kObject + 0x44, 0x3FFFFED);
  EXPECT_EQ(input_PromptRegionBinding(0x4D813BE7, kObject, &id), 0u);
  memory_.WriteU32(kObject + 0x44, kHeader);
  // A PDA region whose action keeps its own pad input stays the game's.
  EXPECT_EQ(input_PromptBinding(2, 0, 11), 2);
  EXPECT_EQ(input_PromptRegionBinding(0xC7308EB0, kObject, &id), 0u);
  // A full override table, then a full arena: nothing kept, the block back in the arena.
  const uint32_t live = kvtest::ArenaLiveBlocks();
  nv2a_MutableTextureOverrides().count = kTextureOverrideRows;
  EXPECT_EQ(input_PromptRegionBinding(0x4D813BE7, kObject, &id), 0u);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), live);
  nv2a_MutableTextureOverrides().count = overrides_;
  kvtest::SetArenaFailing(true);
  EXPECT_EQ(input_PromptRegionBinding(0x4D813BE7, kObject, &id), 0u);
  kvtest::SetArenaFailing(false);
  EXPECT_NE(input_PromptRegionBinding(0x4D813BE7, kObject, &id), 0u);
  // With the game's own Xbox prompts, only the controls page's rows are replaced.
  Options("FixedXboxPrompts=1");
  input_ResetPrompts();
  EXPECT_EQ(input_PromptRegionBinding(0x4D813BE7, kObject, &id), 0u);
  // Hidden regions show nothing drawn, while their flag is set.
  Options("");
  EXPECT_EQ(input_PromptRegionBinding(0x64471311, kObject, &id), 0u);
  input_SetPromptFlagA(1);
  EXPECT_NE(input_PromptRegionBinding(0x64471311, kObject, &id), 0u);
  EXPECT_EQ(id, kPromptTransparentGlyph - kPromptIdBias);
  input_SetPromptFlagA(0);
}

TEST_F(Prompts, DirectionPromptsUseTheirPadGlyphOrFourKeyCells) {
  EXPECT_EQ(input_ComposeDirectionGlyph(0, 0), 179u);
  EXPECT_EQ(input_ComposeDirectionGlyph(0, 1), 166u);
  EXPECT_EQ(input_ComposeDirectionGlyph(16, 0), 182u);
  EXPECT_EQ(input_ComposeDirectionGlyph(20, 1), 170u);
  // The keyboard: the four key glyphs in 21 x 21 cells, action 0 on top, 1 in the middle, 2 left,
  // 3 right; made once.
  const uint32_t asset = input_ComposeDirectionGlyph(0, 2);
  ASSERT_GE(asset, 209u);
  EXPECT_EQ(input_ComposeDirectionGlyph(0, 2), asset);
  const uint32_t* image = input_PromptAssetPixels(asset);
  ASSERT_NE(image, nullptr);
  const int origins[4][2] = {{21, 10}, {21, 32}, {0, 32}, {42, 32}};
  for (uint32_t action = 0; action < 4; ++action) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(input_PromptActionAvailable(action, 2));
    uint32_t* glyph = input_DecodePromptGlyph(input_BindingGlyph(input_PromptBinding(action, 2, -1), 2));
    ASSERT_NE(glyph, nullptr);
    for (int y = 0; y < 21; y += 5)
      for (int x = 0; x < 21; x += 5)
        EXPECT_EQ(image[(origins[action][1] + y) * 64 + origins[action][0] + x],
                  glyph[(y * 64 / 21) * 64 + x * 64 / 21]);
    input_FreePromptPixels(glyph);
  }
  EXPECT_EQ(image[0], 0u);  // outside the cells
  // Region 0xA7045200 shows it.
  uint32_t id = 0;
  EXPECT_NE(input_PromptRegionBinding(0xA7045200, kObject, &id), 0u);
  EXPECT_EQ(id, 179u - kPromptIdBias) << "no device used yet means the Xbox pad: its d-pad";
}

TEST_F(Prompts, TheActionPromptFitsItsGlyphsOpaqueBox) {
  constexpr uint32_t kRect = 0x610000;
  const float rect[4] = {100.0f, 50.0f, 28.0f, 28.0f};
  std::memcpy(memory_.At(kRect), rect, 16);
  input_FitActionPromptRect(kRect);
  float fitted[4];
  std::memcpy(fitted, memory_.At(kRect), 16);
  // The Xbox A glyph: a disc of radius 28 about (32, 32): the box 4..60 both ways.
  const float scale = 56.0f / 64.0f;
  EXPECT_FLOAT_EQ(fitted[2], 28.0f * scale);
  EXPECT_FLOAT_EQ(fitted[3], 28.0f * scale);
  EXPECT_FLOAT_EQ(fitted[0], 100.0f + (28.0f - 28.0f * scale) / 2);
  EXPECT_FLOAT_EQ(fitted[1], 50.0f + (28.0f - 28.0f * scale) / 2);
  // Four floats that would leave guest RAM are not touched.
  memory_.WriteU32(0x3FFFFF4, 0x3F800000);
  input_FitActionPromptRect(0x3FFFFF4);
  EXPECT_EQ(memory_.ReadU32(0x3FFFFF4), 0x3F800000u);
  Options("FixedXboxPrompts=1");
  std::memcpy(memory_.At(kRect), rect, 16);
  input_FitActionPromptRect(kRect);
  EXPECT_EQ(std::memcmp(memory_.At(kRect), rect, 16), 0);
}

// The translated HUD's calls into the prompts, each row run at its fixture site in order (the
// flag rows change what the later lookups see): EAX after the row, the texture id the region
// lookup leaves in its local, and the action prompt's rectangle.
TEST_F(Prompts, HudSitesGiveTheGuestThePromptObjectsAndFlags) {
  constexpr uint32_t kUntouched = 0xEEEEEEEE;
  constexpr uint32_t kRecord = 0x620000;  // the texture lookup's object: its id at +8
  constexpr uint32_t kRect = 0x610000;
  constexpr uint32_t kRegion = 0x20B900 + 0x10, kTexture = 0x20DB40 + 0x10;
  constexpr uint32_t kFit = 0xE67E0 + 0x40;
  // What the guest finds after the row: a prompt object (new or already made) with its id in the
  // local, zero with the local untouched, or the EAX named by the case.
  enum Expect { kPromptObject, kNothing, kEax };
  constexpr uint32_t kFound = 0xF0F0F0F0;  // the id, or EAX: those of the first object made
  struct Case {
    const char* name;
    uint32_t site;
    const char* hook;
    uint32_t eax, esi, region;  // region: ESP + 4; for a texture lookup, the id at ESI + 8
    Expect expect;
    uint32_t value;  // the id (kPromptObject), or EAX (kEax)
  };
  const char* binding = "input_PromptRegionBinding";
  const char* texture = "input_PromptTextureSubstitute";
  const uint32_t action = input_BindingGlyph(input_PromptBinding(8, 0, -1), 0) - kPromptIdBias;
  const uint32_t hidden = kPromptTransparentGlyph - kPromptIdBias;
  // The support option on a pad input of its own, apart from action 15 of the current row.
  const uint16_t rowBinding = input_PromptBinding(15, 0, -1);
  input_Bindings()->values[1][kRowMenus][15] = rowBinding == 8 ? 9 : 8;
  const uint32_t support = input_BindingGlyph(input_SupportOptionBinding(0), 0) - kPromptIdBias;
  const uint32_t row = input_BindingGlyph(rowBinding, 0) - kPromptIdBias;
  ASSERT_NE(support, row) << "flag C's region must show a binding of its own";
  const Case cases[] = {
      {"action 8's region", kRegion, binding, kUntouched, kObject, 0x4D813BE7, kPromptObject,
       action},
      {"a region object outside guest RAM", kRegion, binding, kUntouched, 0x3FFFF9D, 0x4D813BE7,
       kNothing, 0},
      {"a region of no row", kRegion, binding, kUntouched, kObject, 0x12345678, kNothing, 0},
      {"the id of the object made", kTexture, texture, 0, kRecord, kFound, kEax, kFound},
      {"the game's own texture kept", kTexture, texture, 0x1234, kRecord, kFound, kEax, 0x1234},
      {"an id with no object", kTexture, texture, 0, kRecord, 5 - kPromptIdBias, kEax, 0},
      {"a hidden region before its flag", kRegion, binding, kUntouched, kObject, 0x64471311,
       kNothing, 0},
      {"flag A set", 0xF5FC0 + 0x10, "input_SetPromptFlagA", kUntouched, 0, 0, kEax, kUntouched},
      {"flag A's region hidden", kRegion, binding, kUntouched, kObject, 0x64471311, kPromptObject,
       hidden},
      {"flag B's region not hidden by flag A", kRegion, binding, kUntouched, kObject, 0x55034E83,
       kNothing, 0},
      {"flag A cleared", 0xF5FC0 + 0x20, "input_SetPromptFlagA", kUntouched, 0, 0, kEax,
       kUntouched},
      {"flag A's region shown again", kRegion, binding, kUntouched, kObject, 0x64471311, kNothing,
       0},
      {"flag B set", 0xF5FC0 + 0x30, "input_SetPromptFlagB", kUntouched, 0, 0, kEax, kUntouched},
      {"flag B's region hidden", kRegion, binding, kUntouched, kObject, 0x55034E83, kPromptObject,
       hidden},
      {"flag B cleared", 0xF5FC0 + 0x40, "input_SetPromptFlagB", kUntouched, 0, 0, kEax,
       kUntouched},
      {"flag B's region shown again", kRegion, binding, kUntouched, kObject, 0x55034E83, kNothing,
       0},
      {"the support region before flag C", kRegion, binding, kUntouched, kObject, 0xF880B618,
       kPromptObject, row},
      {"flag C set", 0xFCAC0 + 0x10, "input_SetPromptFlagC", kUntouched, 0, 0, kEax, kUntouched},
      {"the support region shows the support option", kRegion, binding, kUntouched, kObject,
       0xF880B618, kPromptObject, support},
      {"flag C cleared", 0xFCAC0 + 0x20, "input_SetPromptFlagC", kUntouched, 0, 0, kEax,
       kUntouched},
      {"the support region shows its row again", kRegion, binding, kUntouched, kObject, 0xF880B618,
       kPromptObject, row},
  };
  uint32_t madeObject = 0, madeId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureSite* site = FixtureSiteAt(kFixtureInputSites, kFixtureInputSiteCount, c.site, c.hook);
    ASSERT_NE(site, nullptr);
    guest_Context.eax = c.eax;
    guest_Context.esi = c.esi;
    guest_WriteU32(guest_Context.esp + 4, c.region);
    guest_WriteU32(guest_Context.esp + 0x10, kUntouched);
    if (c.site == kTexture) memory_.WriteU32(kRecord + 8, c.region == kFound ? madeId : c.region);
    site->run();
    const uint32_t local = guest_ReadU32(guest_Context.esp + 0x10);
    if (c.expect == kPromptObject) {
      ASSERT_NE(guest_Context.eax, 0u);
      EXPECT_EQ(memory_.ReadU32(guest_Context.eax + 0x44), guest_Context.eax + 0x70);
      EXPECT_EQ(local, c.value);
      if (madeObject == 0) {
        madeObject = guest_Context.eax;
        madeId = local;
      }
    } else if (c.expect == kNothing) {
      EXPECT_EQ(guest_Context.eax, 0u);
      EXPECT_EQ(local, kUntouched);
    } else {
      EXPECT_EQ(guest_Context.eax, c.site == kTexture && c.value == kFound ? madeObject : c.value);
    }
  }
  // The paint's action prompt: the rectangle at EAX fitted to the glyph's box (the Xbox A disc,
  // 56 of 64 pixels both ways); one that would leave guest RAM is not touched.
  const FixtureSite* fit =
      FixtureSiteAt(kFixtureInputSites, kFixtureInputSiteCount, kFit, "input_FitActionPromptRect");
  ASSERT_NE(fit, nullptr);
  const float rect[4] = {100.0f, 50.0f, 28.0f, 28.0f};
  std::memcpy(memory_.At(kRect), rect, 16);
  guest_Context.eax = kRect;
  fit->run();
  float fitted[4];
  std::memcpy(fitted, memory_.At(kRect), 16);
  EXPECT_FLOAT_EQ(fitted[2], 28.0f * 56.0f / 64.0f);
  EXPECT_FLOAT_EQ(fitted[0], 100.0f + (28.0f - 28.0f * 56.0f / 64.0f) / 2);
  memory_.WriteU32(0x3FFFFF4, 0x3F800000);
  guest_Context.eax = 0x3FFFFF4;
  fit->run();
  EXPECT_EQ(memory_.ReadU32(0x3FFFFF4), 0x3F800000u);
  EXPECT_EQ(guest_Context.eax, 0x3FFFFF4u);
}

uint64_t g_now = 1000;

// With the file of KESTRION_TEST_PROMPT_FILE holding 1, rewritten by the child as it goes.
KV_CHILD_CASE(PromptDeviceFile) {
  input_SetTickClock([] { return g_now; });
  const char* path = std::getenv("KESTRION_TEST_PROMPT_FILE");
  auto write = [&](const char* text) {
    if (FILE* file = std::fopen(path, "w")) {
      std::fputs(text, file);
      std::fclose(file);
    }
  };
  const int first = input_PromptDevice();
  write("2\n");
  g_now += 199;
  const int soon = input_PromptDevice();
  g_now += 1;
  const int later = input_PromptDevice();
  write("7\n");
  g_now += 200;
  const int other = input_PromptDevice();
  std::fprintf(stderr, "device=%d soon=%d later=%d other=%d\n", first, soon, later, other);
  return 0;
}

TEST(PromptDevice, TheTestFileChoosesTheDeviceInIsolatedRunsWithinAFifthOfASecond) {
  kvtest::TempFolder folder;
  ASSERT_TRUE(folder.WriteFile(L"prompt.txt", "1\n"));
  const std::string path = kvtest::Utf8(folder.Join(L"prompt.txt"));
  kvtest::ChildResult child = kvtest::RunChild(
      "PromptDeviceFile", {{"KESTRION_TEST_ISOLATE_INPUT", "1"}, {"KESTRION_TEST_PROMPT_FILE", path}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_NE(child.standardError.find("device=1 soon=1 later=2 other=0"), std::string::npos)
      << child.standardError;
  ASSERT_TRUE(folder.WriteFile(L"prompt.txt", "1\n"));
  child = kvtest::RunChild("PromptDeviceFile", {{"KESTRION_TEST_PROMPT_FILE", path}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_NE(child.standardError.find("device=0 soon=0 later=0 other=0"), std::string::npos)
      << child.standardError;
}

}  // namespace
