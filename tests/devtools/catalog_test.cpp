// The template-name hash, the group names and the spawn catalogues checked against the game's
// values and against each other.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "runtime/devtools/devtools.h"
#include "runtime/mods/mods.h"

namespace {

// The mod settings have their own hash function, and both must give the same value for the same
// text, or a name hashed by one would not match an entry hashed by the other.
TEST(TemplateNameHash, FoldsCaseAndAgreesWithTheModSettings) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  // The empty string gives the 32-bit FNV starting value because no character is mixed in. The
  // three spellings of "name" share one hash, as letter case is folded first.
  const Case cases[] = {
      {"", 0x811C9DC5},
      {"name", 0x8D39BDE6},
      {"Name", 0x8D39BDE6},
      {"NAME", 0x8D39BDE6},
      {"geometryfile", 0x134603D7},
      {"model", 0xB08B665A},
      {"global_veh_stackcar", 0x32CA2A5D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(devtools_TemplateNameHash(c.text), c.hash);
    EXPECT_EQ(devtools_TemplateNameHash(c.text), TemplateNameHash(c.text));
  }
  // Null gives 0, which differs from the empty string's 0x811C9DC5.
  EXPECT_EQ(devtools_TemplateNameHash(nullptr), 0u);
  // The OR with 0x20 folds '@' onto '`'.
  EXPECT_EQ(devtools_TemplateNameHash("a@b"), devtools_TemplateNameHash("a`b"));
}

TEST(TemplateGroupHash, OnlyTheSevenGroupsByExactName) {
  for (const char* group :
       {"template_vehicles", "template_vehicles_ch1", "template_vehicles_ch2",
        "template_vehicles_ch3", "template_vehicles_ch4", "template_humans", "template_weapons"}) {
    EXPECT_EQ(devtools_TemplateGroupHash(group), devtools_TemplateNameHash(group)) << group;
  }
  // "Template_Humans" has the same hash as the accepted name because hashing folds case, yet it is
  // refused: the text is compared exactly. The trailing space in the last entry is refused for the
  // same reason, and 0 means "not one of the groups".
  for (const char* other :
       {"Template_Humans", "template_misc", "template_vehicles_ch5", "", "template_humans "}) {
    EXPECT_EQ(devtools_TemplateGroupHash(other), 0u) << other;
  }
  EXPECT_EQ(devtools_TemplateGroupHash(nullptr), 0u);
}

// Returns a negative, zero or positive number like strcmp. When one text is the start of the
// other, its terminating 0 meets a letter and compares lower, so the shorter one sorts first.
int CompareIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    const int x = std::tolower(static_cast<unsigned char>(*a));
    const int y = std::tolower(static_cast<unsigned char>(*b));
    if (x != y || x == 0) return x - y;
  }
}

// Checks shared by vehicle and troop rows. The failures are not fatal, so one bad row is reported
// under its template name and the loop goes on to the next.
void ExpectRowWellFormed(const DevSpawnCatalogRow& row) {
  SCOPED_TRACE(row.templateName);
  EXPECT_EQ(row.templateHash, devtools_TemplateNameHash(row.templateName));
  // "civ" is valid for a catalogue row, although the five crew rows checked further down have no
  // entry for it.
  const std::set<std::string> factions = {"allies", "china", "mafia", "nk", "sk", "civ"};
  const std::set<std::string> types = {"jeep", "truck",      "trucklarge",
                                       "tank", "helicopter", "troop"};
  EXPECT_TRUE(factions.count(row.factionCode));
  EXPECT_TRUE(types.count(row.unitType));
  // The lookup returns 0 for anything but the seven exact group names, so a misspelt group fails
  // here.
  EXPECT_NE(devtools_TemplateGroupHash(row.group), 0u) << row.group;
  EXPECT_GT(row.radius, 0.0f);
  EXPECT_LT(row.bottom, row.height);
}

TEST(SpawnCatalogues, CountsLookupsAndRowFields) {
  // Fatal on purpose in effect: the loops below dereference rows by these fixed counts, and a
  // shorter table would return null for the missing ones.
  ASSERT_EQ(devtools_VehicleCatalogCount(), 101u);
  ASSERT_EQ(devtools_TroopCatalogCount(), 20u);
  EXPECT_EQ(devtools_LoadoutCount(), 17u);
  EXPECT_EQ(devtools_HeavyVariantCount(), 4u);
  // The first index past the end of each table must give null. Callers can therefore walk the rows
  // until null.
  EXPECT_EQ(devtools_VehicleCatalogRow(101), nullptr);
  EXPECT_EQ(devtools_TroopCatalogRow(20), nullptr);
  EXPECT_EQ(devtools_LoadoutRow(17), nullptr);
  EXPECT_EQ(devtools_HeavyVariantRow(4), nullptr);
  EXPECT_EQ(devtools_CrewRow(5), nullptr);

  std::map<std::string, const DevSpawnCatalogRow*> byDisplayName;
  for (uint32_t i = 0; i < 101; ++i) {
    const DevSpawnCatalogRow& row = *devtools_VehicleCatalogRow(i);
    ExpectRowWellFormed(row);
    EXPECT_STRNE(row.unitType, "troop");
    // Neighbours may be equal, since two rows can share a display name, as the two "Ambulance"
    // rows do. Only a step backwards in the order fails.
    if (i > 0) {
      EXPECT_LE(
          CompareIgnoringAsciiCase(devtools_VehicleCatalogRow(i - 1)->displayName, row.displayName),
          0)
          << "row " << i;
    }
    // Rows sharing a display name share the model and its extents.
    auto [it, fresh] = byDisplayName.emplace(row.displayName, &row);
    if (!fresh) {
      EXPECT_EQ(it->second->modelHash, row.modelHash) << i;
      EXPECT_EQ(it->second->radius, row.radius) << i;
      EXPECT_EQ(it->second->halfLength, row.halfLength) << i;
    }
  }
  for (uint32_t i = 0; i < 20; ++i) {
    const DevSpawnCatalogRow& row = *devtools_TroopCatalogRow(i);
    ExpectRowWellFormed(row);
    EXPECT_STREQ(row.unitType, "troop");
    EXPECT_STREQ(row.group, "template_humans");
    EXPECT_EQ(row.radius, 0.6f);
    EXPECT_EQ(row.height, 1.8f);
  }
}

TEST(SpawnCatalogues, TellingRowsAndTroopModels) {
  // Expected values for a few rows, written out in full. An inserted or removed row shifts the
  // indices and shows up here as a different name.
  struct Telling {
    uint32_t row;
    const char* displayName;
    const char* templateName;
    uint32_t modelHash;
    float radius, bottom, height, halfWidth, halfLength;
    const char* group;
  };
  const Telling telling[] = {
      {0, "Ambulance", "template_civ_unaidtruck", 0x5BE1706C, 4.237f, -0.860f, 3.356f, 1.513f,
       2.749f, "template_vehicles"},
      {1, "Ambulance", "template_civ_unaidtruck_empty", 0x5BE1706C, 4.237f, -0.860f, 3.356f, 1.513f,
       2.749f, "template_vehicles"},
      {16, "CH-47 Cargo", "template_allies_chinook", 0x6BF5631F, 20.963f, -1.546f, 8.845f, 10.870f,
       14.448f, "template_vehicles"},
      {22, "global_veh_stackcar", "template_global_stackcar", 0x32CA2A5D, 4.425f, -0.788f, 3.265f,
       1.380f, 2.940f, "template_vehicles"},
      {41, "M1 Tank", "template_allies_abrams", 0x2FD302A9, 10.367f, -0.554f, 5.787f, 2.299f,
       8.230f, "template_vehicles_ch4"},
      {62, "Mi-26 Cargo", "template_mafia_cargocopter", 0x10C5327A, 38.487f, -0.098f, 13.646f,
       18.734f, 27.396f, "template_vehicles"},
  };
  for (const Telling& t : telling) {
    SCOPED_TRACE(t.row);
    const DevSpawnCatalogRow& row = *devtools_VehicleCatalogRow(t.row);
    EXPECT_STREQ(row.displayName, t.displayName);
    EXPECT_STREQ(row.templateName, t.templateName);
    EXPECT_STREQ(row.group, t.group);
    EXPECT_EQ(row.modelHash, t.modelHash);
    // The floats are compared exactly, so the table must hold the same decimal values as the list
    // above, not merely close ones.
    EXPECT_EQ(row.radius, t.radius);
    EXPECT_EQ(row.bottom, t.bottom);
    EXPECT_EQ(row.height, t.height);
    EXPECT_EQ(row.halfWidth, t.halfWidth);
    EXPECT_EQ(row.halfLength, t.halfLength);
  }
  // This row shows its model name as its display name, so the hash can be worked out from the text
  // as well as compared with the number.
  EXPECT_EQ(devtools_VehicleCatalogRow(22)->modelHash,
            devtools_TemplateNameHash("global_veh_stackcar"));
  // Row 62 keeps the largest radius, placeholders included.
  for (uint32_t i = 0; i < 101; ++i) {
    // Strictly less, so no other row may even equal 38.487. A new vehicle with a larger radius
    // breaks this rule.
    if (i != 62) {
      EXPECT_LT(devtools_VehicleCatalogRow(i)->radius, 38.487f) << i;
    }
  }
  // A few rows of each field against the list.
  EXPECT_STREQ(devtools_VehicleCatalogRow(36)->group, "template_vehicles_ch4");
  EXPECT_STREQ(devtools_VehicleCatalogRow(61)->group, "template_vehicles_ch2");
  EXPECT_STREQ(devtools_VehicleCatalogRow(51)->templateName, "template_mafia_NKLittleBird");
  EXPECT_STREQ(devtools_VehicleCatalogRow(69)->factionCode, "civ");
  EXPECT_STREQ(devtools_VehicleCatalogRow(100)->templateName, "template_nk_zsu_empty");

  // A row stores only the hash of its model, so the expected name is hashed and the results
  // compared. These names do not carry the "template_" prefix.
  const std::pair<uint32_t, const char*> models[] = {
      {7, "nk_hum_elitesoldier"}, {10, "nk_hum_radiationsoldier"}, {13, "mafia_hum_heavysoldier"},
      {14, "mafia_hum_officer"},  {15, "mafia_hum_soldier"},       {17, "sk_hum_heavysoldier"},
      {19, "sk_hum_soldier"},
  };
  for (const auto& [row, model] : models) {
    EXPECT_EQ(devtools_TroopCatalogRow(row)->modelHash, devtools_TemplateNameHash(model)) << model;
  }
}

TEST(SpawnCatalogues, HeavyVariantsLoadoutsAndCrews) {
  // Collecting the row numbers checks both sides at once: the four listed troops have a heavy
  // variant and the other sixteen give null.
  std::set<uint32_t> variantRows;
  for (uint32_t i = 0; i < 20; ++i) {
    const DevHeavyVariantRow* variant = devtools_HeavyVariantOf(devtools_TroopCatalogRow(i));
    if (variant != nullptr) variantRows.insert(i);
  }
  EXPECT_EQ(variantRows, (std::set<uint32_t>{10, 13, 14, 17}));
  EXPECT_STREQ(devtools_HeavyVariantOf(devtools_TroopCatalogRow(10))->displayName, "hum.nk_elite");
  EXPECT_STREQ(devtools_HeavyVariantOf(devtools_TroopCatalogRow(17))->animationTable,
               "sk_mgsoldier");
  // A variant may leave its armour type null, so code that reads the field has to allow for that.
  EXPECT_EQ(devtools_HeavyVariantOf(devtools_TroopCatalogRow(13))->armorType, nullptr);
  EXPECT_EQ(devtools_HeavyVariantOf(nullptr), nullptr);

  EXPECT_STREQ(devtools_LoadoutRow(0)->displayName, "Default loadout");
  // The default loadout names no weapon template: null here is a valid value, not a missing row.
  EXPECT_EQ(devtools_LoadoutRow(0)->weaponTemplate, nullptr);
  EXPECT_STREQ(devtools_LoadoutRow(5)->weaponTemplate, "template_pic_shotgun");
  EXPECT_STREQ(devtools_LoadoutRow(16)->weaponTemplate, "template_pic_cheatgun");

  const char* codes[] = {"allies", "china", "mafia", "nk", "sk"};
  // The rows follow the order of codes, and the template names are built from the code: "nk" gives
  // template_nk_driver and template_nk_gunner, while the passenger is template_nk_soldier.
  for (uint32_t i = 0; i < 5; ++i) {
    const DevCrewRow& crew = *devtools_CrewRow(i);
    EXPECT_STREQ(crew.factionCode, codes[i]);
    EXPECT_EQ(std::string(crew.driverTemplate), std::string("template_") + codes[i] + "_driver");
    EXPECT_EQ(std::string(crew.gunnerTemplate), std::string("template_") + codes[i] + "_gunner");
    EXPECT_EQ(std::string(crew.passengerTemplate),
              std::string("template_") + codes[i] + "_soldier");
  }
}

}  // namespace
