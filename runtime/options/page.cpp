// The options page: one row of data per host item (its text, the pending value it edits and how
// left, right and select change it), the texts the game's menu paint asks for, the label ids of
// host items and the APPLY sequence.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/options/options.h"

namespace {

enum class ItemKind : uint8_t {
  kCycle,   // value + step, wrapping at both ends
  kToggle,  // 1 - value whatever the direction
  kClamp,   // value + step within [low, high]
  kFixed,   // accepted, never changed
  kApply,   // accepted; selecting it is the caller's options_Apply
};

struct ItemRow {
  MenuItemId id;
  const char* format;  // "%s" filled with the value's name, "%d" with the value itself
  ItemKind kind;
  int32_t OptionValues::*field;  // null for the items without a value
  const char* const* names;      // one per value, for kCycle and kToggle
  int32_t low, high;             // the value's range
};

constexpr const char* kFpsCapNames[] = {"30", "60", "90", "120", "UNCAPPED"};
constexpr const char* kAspectNames[] = {"ORIGINAL (4:3)", "16:9", "16:10", "21:9"};
constexpr const char* kResolutionNames[] = {"NATIVE (640 X 480)", "1280 X 720",  "1600 X 900",
                                            "1920 X 1080",        "2560 X 1440", "3840 X 2160"};
constexpr const char* kOffOn[] = {"OFF", "ON"};
constexpr const char* kAnisotropicNames[] = {"OFF", "16X"};
constexpr const char* kDisplayNames[] = {"WINDOWED", "BORDERLESS", "FULLSCREEN"};
constexpr const char* kHazeNames[] = {"OFF", "AUTHENTIC", "UNFILTERED"};
constexpr const char* kWakeNames[] = {"ORIGINAL", "150%", "200%", "300%"};
constexpr const char* kNpcDrawNames[] = {"ORIGINAL", "125%", "150%", "200%"};
constexpr const char* kNpcLodNames[] = {"ORIGINAL", "ALWAYS HIGH"};

using K = ItemKind;
using V = OptionValues;
constexpr ItemRow kItems[] = {
    {kMenuItemFpsCap, "FPS CAP: %s", K::kCycle, &V::fpsCap, kFpsCapNames, 0, 4},
    {kMenuItemAspectRatio, "ASPECT RATIO: %s", K::kCycle, &V::aspectRatio, kAspectNames, 0, 3},
    {kMenuItemResolutionScale, "RESOLUTION SCALE: %s", K::kCycle, &V::resolutionScale,
     kResolutionNames, 0, 5},
    {kMenuItemAnisotropic, "ANISOTROPIC FILTERING: %s", K::kToggle, &V::anisotropic16x,
     kAnisotropicNames, 0, 1},
    {kMenuItemDisplayMode, "DISPLAY: %s", K::kCycle, &V::displayMode, kDisplayNames, 0, 2},
    {kMenuItemApply, nullptr, K::kApply, nullptr, nullptr, 0, 0},
    {kMenuItemHaze, "HAZE: %s", K::kCycle, &V::hazeMode, kHazeNames, 0, 2},
    {kMenuItemNpcWakeDistance, "NPC WAKE DISTANCE: %s", K::kCycle, &V::npcWakeDistance, kWakeNames,
     0, 3},
    {kMenuItemNpcDrawDistance, "NPC DRAW DISTANCE: %s", K::kFixed, &V::npcDrawDistance,
     kNpcDrawNames, 0, 3},
    {kMenuItemNpcLod, "NPC LOD: %s", K::kToggle, &V::npcLod, kNpcLodNames, 0, 1},
    {kMenuItemFixedXboxPrompts, "FIXED XBOX PROMPTS: %s", K::kToggle, &V::fixedXboxPrompts, kOffOn,
     0, 1},
    {kMenuItemObjectDrawDistance, "OBJECT DRAW DISTANCE: ORIGINAL (DISABLED)", K::kFixed, nullptr,
     nullptr, 0, 0},
    {kMenuItemOgBugs, "OG BUGS: %s", K::kToggle, &V::ogBugs, kOffOn, 0, 1},
    {kMenuItemPs2Upgrades, "PS2 UPGRADES: %s", K::kToggle, &V::ps2Upgrades, kOffOn, 0, 1},
    {kMenuItemVSync, "V-SYNC: %s", K::kToggle, &V::vsync, kOffOn, 0, 1},
    {kMenuItemFov, "FOV (4:3): %d", K::kClamp, &V::fov, nullptr, 40, 100},
};

// What this build is made of and under which terms; the page keeps the last line selected.
constexpr const char* kAcknowledgementLines[kAcknowledgementLineCount] = {
    "KESTRION VELKO",
    "PLAYS THE GAME FROM YOUR OWN DISC",
    "BUILT WITH THESE COMPONENTS:",
    "XBYAK X86-64 CODE GENERATOR: BSD 3-CLAUSE",
    "  COPYRIGHT MITSUNARI SHIGEO",
    "VKD3D-SHADER FROM WINE: LGPL 2.1 OR LATER",
    "  COPYRIGHT THE VKD3D PROJECT AUTHORS",
    "DEJAVU SANS (SETUP PROGRAM): BITSTREAM VERA LICENCE",
    "MINGW-W64 RUNTIME: ZPL 2.1 AND PUBLIC DOMAIN",
    "GCC RUNTIME: GPL 3 WITH THE RUNTIME EXCEPTION",
    "USED ONLY TO TEST IT, NOT SHIPPED:",
    "GOOGLETEST: BSD 3-CLAUSE, COPYRIGHT GOOGLE",
    "LUA 5.1: MIT, COPYRIGHT LUA.ORG AND PUC-RIO",
    "WINE, WHICH RUNS THE TESTS: LGPL 2.1 OR LATER",
    "THE GAME AND ITS DATA BELONG TO THEIR OWNERS",
    "THANK YOU FOR PLAYING",
};

const ItemRow* FindItem(MenuItemId id) {
  for (const ItemRow& row : kItems) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Formats into the page's one buffer, cut to fit.
const char* PageText(const char* format, const char* name, int value) {
  char* text = options_State()->pageText;
  const size_t size = sizeof options_State()->pageText;
  if (name != nullptr) {
    std::snprintf(text, size, format, name);
  } else if (std::strstr(format, "%d") != nullptr) {
    std::snprintf(text, size, format, value);
  } else {
    std::snprintf(text, size, "%s", format);
  }
  return text;
}

const char* ApplyText() {
  if (options_State()->saveFailed != 0) return "APPLY (SAVE FAILED)";
  return options_PendingChangeMask() != 0 ? "APPLY" : "APPLY (NO CHANGES)";
}

}  // namespace

int options_MenuItemChange(MenuItemId id, int direction) {
  options_Load();
  const ItemRow* row = FindItem(id);
  if (row == nullptr) return 0;
  const int step = direction < 0 ? -1 : 1;
  int32_t* value = row->field == nullptr ? nullptr : &(options_State()->pending.*row->field);
  switch (row->kind) {
    case ItemKind::kCycle: {
      const int32_t next = *value + step;
      *value = next < row->low ? row->high : next > row->high ? row->low : next;
      break;
    }
    case ItemKind::kToggle:
      *value = 1 - *value;
      break;
    case ItemKind::kClamp: {
      const int32_t next = *value + step;
      *value = next < row->low ? row->low : next > row->high ? row->high : next;
      break;
    }
    case ItemKind::kFixed:
    case ItemKind::kApply:
      break;
  }
  return 1;
}

const char* options_MenuItemText(MenuItemId id) {
  options_Load();
  if (id >= kMenuItemAcknowledgementLine &&
      id < kMenuItemAcknowledgementLine + kAcknowledgementLineCount) {
    return kAcknowledgementLines[id - kMenuItemAcknowledgementLine];
  }
  if (id == kMenuItemVelkoOptions) return "VELKO OPTIONS";
  if (id == kMenuItemQuitToDesktop) return "QUIT TO DESKTOP";
  if (id == kMenuItemAcknowledgements) return "ACKNOWLEDGEMENTS";
  const ItemRow* row = FindItem(id);
  if (row == nullptr) return nullptr;
  if (row->kind == ItemKind::kApply) return ApplyText();
  const int32_t value = row->field == nullptr ? 0 : options_State()->pending.*row->field;
  // A value outside its names (never loaded so, but the record is public) reads as its nearest.
  const int32_t index = value < row->low ? row->low : value > row->high ? row->high : value;
  return PageText(row->format, row->names == nullptr ? nullptr : row->names[index - row->low],
                  value);
}

uint32_t options_MenuItemLabelId(uint32_t id) {
  options_Load();
  const bool optionsItem = (id >= kMenuItemFpsCap && id <= kMenuItemAspectRatio) ||
                           (id >= kMenuItemResolutionScale && id <= kMenuItemFov);
  const bool acknowledgementLine = id >= kMenuItemAcknowledgementLine &&
                                   id < kMenuItemAcknowledgementLine + kAcknowledgementLineCount;
  const bool controlsItem = id >= kMenuItemControlsFirst && id <= kMenuItemControlsLast;
  const bool pageTitle = id == kMenuItemAcknowledgements || id == kMenuItemVelkoOptions ||
                         id == kMenuItemQuitToDesktop;
  return optionsItem || acknowledgementLine || controlsItem || pageTitle ? kMenuHostItemLabel : id;
}

OptionsChangeMask options_Apply() {
  options_Load();
  OptionsState* state = options_State();
  const OptionsChangeMask mask = options_PendingChangeMask();
  if (mask == 0) {
    // Nothing to apply; only a save that failed before is tried again.
    if (state->saveFailed != 0 && options_Save()) state->saveFailed = 0;
    return 0;
  }
  state->applied = state->pending;
  // The change holds for this run whether or not it reached the file.
  state->saveFailed = options_Save() ? 0 : 1;
  if (state->applyCallback != nullptr) state->applyCallback(mask);
  return mask;
}
