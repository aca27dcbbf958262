// Developer tools: the template-name hash and the spawn catalogues the tools window offers and the
// test driver posts (vehicles, troops, loadouts, heavy troop variants, crews).
#include "runtime/devtools/devtools.h"

#include <cstring>

#include "runtime/mods/mods.h"

namespace {

constexpr const char* kVehicleGroup = "template_vehicles";

// The shape shared by the vehicles of one display name. Vehicle copies the hash and the five
// measurements into its catalogue row, so one change here alters every row of that name.
struct VehicleModel {
  const char* displayName;
  int known;
  uint32_t modelHash;
  float radius, bottom, height, halfWidth, halfLength;
};

// The rows come from an included list of DEV_VEHICLE_MODEL entries with eight arguments in the
// order of the struct's fields; the macro turns each into an initialiser and is removed
// afterwards. A build may define KV_DEVTOOLS_VEHICLE_MODELS, as a quoted or bracketed file name,
// to use another list. That list must still cover the display names in kVehicleRows.
constexpr VehicleModel kVehicleModels[] = {
#define DEV_VEHICLE_MODEL(name, known, hash, radius, bottom, height, halfWidth, halfLength) \
  {name, known, hash, radius, bottom, height, halfWidth, halfLength},
#ifdef KV_DEVTOOLS_VEHICLE_MODELS
#include KV_DEVTOOLS_VEHICLE_MODELS
#else
#include "runtime/devtools/vehicle_models.inc"
#endif
#undef DEV_VEHICLE_MODEL
};

// Written out because std::strcmp cannot be relied on at compile time. The loop ends at the first
// difference or at the end of a, and the last pair decides: "SUV" against "SUVs" compares 0 with
// 's' and fails. Neither pointer may be null.
constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// A display name without a model row stops the build.
constexpr const VehicleModel& ModelOf(const char* displayName) {
  // The comparison is exact, including case and spaces, and the first match wins, so a repeated
  // display name further down the list has no effect.
  for (const VehicleModel& model : kVehicleModels) {
    if (SameText(model.displayName, displayName)) return model;
  }
  // Reaching a throw is not allowed in a constant expression, and kVehicleRows is constexpr, so a
  // misspelt name is a compile error there. A call at run time would really throw.
  throw "vehicle display name without a model row";
}

// Fills the fields common to vehicles and troops; the model hash and the measurements still have
// to be set by Vehicle or Troop, which both start from this row.
constexpr DevSpawnCatalogRow Row(const char* displayName, const char* templateName,
                                 const char* faction, const char* type, const char* group) {
  DevSpawnCatalogRow row{};
  row.displayName = displayName;
  row.templateName = templateName;
  row.factionCode = faction;
  row.unitType = type;
  // Taken from the template name itself, so name and hash cannot disagree; devtools_HeavyVariantOf
  // later matches on this hash.
  row.templateHash = TemplateNameHash(templateName);
  row.group = group;
  return row;
}

constexpr DevSpawnCatalogRow Vehicle(const char* displayName, const char* templateName,
                                     const char* faction, const char* type,
                                     const char* group = kVehicleGroup) {
  // The lookup goes by display name, not template: both "Ambulance" rows get the same model hash
  // and extents although their templates differ. Renaming a vehicle in the catalogue therefore
  // needs a model row of the same name.
  const VehicleModel& model = ModelOf(displayName);
  DevSpawnCatalogRow row = Row(displayName, templateName, faction, type, group);
  row.modelHash = model.modelHash;
  row.radius = model.radius;
  row.bottom = model.bottom;
  row.height = model.height;
  row.halfWidth = model.halfWidth;
  row.halfLength = model.halfLength;
  return row;
}

// Every troop shares one soldier's extents.
constexpr DevSpawnCatalogRow Troop(const char* displayName, const char* templateName,
                                   const char* faction, uint32_t modelHash) {
  DevSpawnCatalogRow row = Row(displayName, templateName, faction, "troop", "template_humans");
  // Passed in rather than derived, because the template does not settle the model: three mafia
  // rows share template_mafia_soldier and have different model hashes.
  row.modelHash = modelHash;
  row.radius = 0.6f;
  row.bottom = 0.0f;
  row.height = 1.8f;
  row.halfWidth = 0.3f;
  row.halfLength = 0.3f;
  return row;
}

// A row's position is the index devtools_VehicleCatalogRow takes, so inserting or sorting rows
// changes which vehicle an index means. Faction and type are written by hand and not read from the
// template name: template_mafia_cargotruck is listed under civ and template_mafia_blackhawk under
// allies. A display name may appear several times with different templates, as "Cargo Truck" does
// for three factions.
constexpr DevSpawnCatalogRow kVehicleRows[] = {
    Vehicle("Ambulance", "template_civ_unaidtruck", "civ", "jeep"),
    Vehicle("Ambulance", "template_civ_unaidtruck_empty", "civ", "jeep"),
    Vehicle("Baggage Carrier", "template_civ_baggagecar_empty", "civ", "truck"),
    Vehicle("Baggage Carrier", "template_civ_baggagetruck", "civ", "truck"),
    Vehicle("BJ2020 Scout", "template_china_jeep", "china", "jeep"),
    Vehicle("BJ2020 Scout", "template_china_jeep_empty", "china", "jeep"),
    Vehicle("BMP APC", "template_nk_bmp-1apc", "nk", "tank"),
    Vehicle("BMP APC", "template_nk_bmp_empty", "nk", "tank"),
    Vehicle("BRDM Scout", "template_nk_brdm", "nk", "truck"),
    Vehicle("BRDM Scout", "template_nk_brdm_empty", "nk", "truck"),
    Vehicle("BTR APC", "template_nk_btr60", "nk", "truck"),
    Vehicle("BTR APC", "template_nk_btr60_empty", "nk", "truck"),
    Vehicle("Cargo Truck", "template_allies_cargotruck", "allies", "trucklarge"),
    Vehicle("Cargo Truck", "template_nk_cargotruck", "nk", "trucklarge"),
    Vehicle("Cargo Truck", "template_nk_cargotruck_empty", "nk", "trucklarge"),
    Vehicle("Cargo Truck", "template_sk_cargotruck", "sk", "trucklarge"),
    Vehicle("CH-47 Cargo", "template_allies_chinook", "allies", "helicopter"),
    Vehicle("Control Vehicle", "template_nk_controltruck", "nk", "trucklarge"),
    Vehicle("Forklift", "template_civ_forklift", "civ", "truck"),
    Vehicle("FROG 7", "template_nk_frog7", "nk", "truck"),
    Vehicle("Fuel Truck", "template_china_fueltruck_empty", "china", "trucklarge"),
    Vehicle("GL Technical", "template_mafia_technicalgl_empty", "mafia", "jeep"),
    Vehicle("global_veh_stackcar", "template_global_stackcar", "mafia", "jeep"),
    Vehicle("GSRN Truck", "template_civ_presstruck", "civ", "trucklarge"),
    Vehicle("GSRN Truck", "template_civ_presstruck_empty", "civ", "trucklarge"),
    Vehicle("Hummer H3", "template_civ_h3_empty", "civ", "truck"),
    Vehicle("Jaju", "template_civ_80civic", "civ", "jeep"),
    Vehicle("Jaju", "template_civ_80civic_empty", "civ", "jeep"),
    Vehicle("K-53 Cargo", "template_sk_pavelow", "sk", "helicopter"),
    Vehicle("K-60 Transport", "template_sk_blackhawk", "sk", "helicopter"),
    Vehicle("K1025 Scout", "template_sk_humveemg", "sk", "jeep"),
    Vehicle("K1025 Scout", "template_sk_humveemg_empty", "sk", "jeep"),
    Vehicle("K200 APC", "template_sk_kafv", "sk", "tank"),
    Vehicle("K200 APC", "template_sk_kafv_empty", "sk", "tank"),
    Vehicle("K966 Scout", "template_sk_humveeat", "sk", "jeep"),
    Vehicle("K966 Scout", "template_sk_humveeat_empty", "sk", "jeep"),
    Vehicle("Ka-50 Attack", "template_mafia_ka50", "mafia", "helicopter", "template_vehicles_ch4"),
    Vehicle("Ka-50 Attack", "template_mafia_ka50_empty", "mafia", "helicopter"),
    Vehicle("Lada 124", "template_civ_lada124", "civ", "jeep"),
    Vehicle("Lada 124", "template_civ_lada124_empty", "civ", "jeep"),
    Vehicle("LHX Light Attack", "template_sk_comanche", "sk", "helicopter"),
    Vehicle("M1 Tank", "template_allies_abrams", "allies", "tank", "template_vehicles_ch4"),
    Vehicle("M1025 Scout", "template_allies_humvee", "allies", "jeep"),
    Vehicle("M1025 Scout", "template_allies_humvee_empty", "allies", "jeep"),
    Vehicle("M1027 Anti-Air", "template_allies_avenger", "allies", "jeep"),
    Vehicle("M1027 Anti-Air", "template_allies_avenger_empty", "allies", "jeep"),
    Vehicle("M1126 APC", "template_allies_lavstryker", "allies", "jeep"),
    Vehicle("M1126 APC", "template_allies_stryker_empty", "allies", "jeep"),
    Vehicle("M1985 Rocket Launcher", "template_nk_type89", "nk", "truck"),
    Vehicle("M3 APC", "template_allies_bradley", "allies", "tank"),
    Vehicle("M3 APC", "template_allies_bradley_empty", "allies", "tank"),
    Vehicle("MD-500 Scout", "template_mafia_NKLittleBird", "nk", "helicopter"),
    Vehicle("MD-500 Scout", "template_nk_oh6littlebird", "nk", "helicopter"),
    Vehicle("MD-530 Scout", "template_mafia_littlebird", "mafia", "helicopter"),
    Vehicle("MD-530 Scout", "template_mafia_littlebird_empty", "mafia", "helicopter"),
    Vehicle("Metro Bus", "template_civ_bus", "civ", "trucklarge"),
    Vehicle("Metro Bus", "template_civ_bus_empty", "civ", "trucklarge"),
    Vehicle("MG Technical", "template_mafia_technicalmg", "mafia", "jeep"),
    Vehicle("MG Technical", "template_mafia_technicalmg_empty", "mafia", "jeep"),
    Vehicle("Mi-17 Transport", "template_china_mi17", "china", "helicopter"),
    Vehicle("Mi-17 Transport", "template_nk_mi17", "nk", "helicopter"),
    Vehicle("Mi-2 Light Attack", "template_nk_mi2hoplite", "nk", "helicopter",
            "template_vehicles_ch2"),
    Vehicle("Mi-26 Cargo", "template_mafia_cargocopter", "mafia", "helicopter"),
    Vehicle("Mi-35 Gunship", "template_nk_mi35hind", "nk", "helicopter", "template_vehicles_ch4"),
    Vehicle("Paektusan", "template_civ_daewoo_empty", "civ", "jeep"),
    Vehicle("S70 Transport", "template_china_s70blackhawk", "china", "helicopter",
            "template_vehicles_ch4"),
    Vehicle("SA-8 Anti-Air", "template_nk_sa8sam", "nk", "trucklarge"),
    Vehicle("SMC 2100", "template_civ_cargotruck", "civ", "trucklarge"),
    Vehicle("SMC 2100", "template_civ_cargotruck_empty", "civ", "trucklarge"),
    Vehicle("SMC 2100", "template_mafia_cargotruck", "civ", "trucklarge"),
    Vehicle("SMC 2200", "template_civ_markettruck", "civ", "trucklarge"),
    Vehicle("SMC 2200", "template_civ_markettruck_empty", "civ", "trucklarge"),
    Vehicle("SMC 2300", "template_civ_generictruck", "civ", "trucklarge"),
    Vehicle("SMC 2300", "template_civ_generictruck_empty", "civ", "trucklarge"),
    Vehicle("Street Racer", "template_civ_sportscar_empty", "civ", "jeep"),
    Vehicle("Sungri Scout", "template_nk_jeep_empty", "nk", "jeep"),
    Vehicle("Sungri Scout", "template_nk_jeepmgun", "nk", "jeep"),
    Vehicle("Sungri Scout", "template_nk_jeepmgun_gunneronly", "nk", "jeep"),
    Vehicle("SUV", "template_mafia_h2", "mafia", "jeep"),
    Vehicle("SUV", "template_mafia_h2_empty", "mafia", "jeep"),
    Vehicle("T-54 Tank", "template_nk_type54", "nk", "tank", "template_vehicles_ch2"),
    Vehicle("T-62 Tank", "template_nk_type62tank", "nk", "tank", "template_vehicles_ch4"),
    Vehicle("Taebaek", "template_civ_suv_empty", "civ", "truck"),
    Vehicle("TOW Technical", "template_mafia_technicalat", "mafia", "jeep"),
    Vehicle("TOW Technical", "template_mafia_technicalat_empty", "mafia", "jeep"),
    Vehicle("Transport Truck", "template_nk_transport", "nk", "trucklarge"),
    Vehicle("Transport Truck", "template_nk_transport_empty", "nk", "trucklarge"),
    Vehicle("Type 80 Tank", "template_china_type80", "china", "tank", "template_vehicles_ch2"),
    Vehicle("Type 89 APC", "template_china_apc", "china", "tank"),
    Vehicle("Type 89 APC", "template_china_apc_empty", "china", "tank"),
    Vehicle("Type 95 Anti-Air", "template_china_tunguska", "china", "tank"),
    Vehicle("Type 95 Anti-Air", "template_china_tunguska_empty", "china", "tank"),
    Vehicle("Type 96 Tank", "template_china_type96", "china", "tank", "template_vehicles_ch4"),
    Vehicle("UH-60 Transport", "template_allies_blackhawk", "allies", "helicopter"),
    Vehicle("UH-60 Transport", "template_allies_blackhawkextr", "allies", "helicopter"),
    Vehicle("UH-60 Transport", "template_mafia_blackhawk", "allies", "helicopter"),
    Vehicle("VIP Sedan", "template_civ_50skgbcar", "civ", "jeep"),
    Vehicle("WZ-9 Light Attack", "template_china_wz9", "china", "helicopter",
            "template_vehicles_ch2"),
    Vehicle("YAH-56 Gunship", "template_allies_apache", "allies", "helicopter"),
    Vehicle("ZSU-57 Anti-Air", "template_nk_zsu-57aa", "nk", "tank"),
    Vehicle("ZSU-57 Anti-Air", "template_nk_zsu_empty", "nk", "tank"),
};
// Adding or removing a row means changing this number as well, which catches a row lost or doubled
// by accident during an edit.
static_assert(sizeof kVehicleRows / sizeof kVehicleRows[0] == 101);

// Neither template nor model hash is unique here. template_nk_elite serves two rows with different
// hashes, while "North Korean Soldier" and its "Easy" row share 0x89D23BAE with different
// templates. The pair of them identifies a row, so code that looks up a troop must compare both.
constexpr DevSpawnCatalogRow kTroopRows[] = {
    Troop("Allied Nations Heavy", "template_allies_heavy", "allies", 0xDB4DF610),
    Troop("Allied Nations Officer", "template_allies_officer", "allies", 0xE0B2E64F),
    Troop("Allied Nations Pilot", "template_allies_pilot", "allies", 0xE53D989F),
    Troop("Allied Nations Soldier", "template_allies_soldier", "allies", 0x4794E23F),
    Troop("Chinese Heavy", "template_china_heavy", "china", 0xC0E7D679),
    Troop("Chinese Officer", "template_china_officer", "china", 0x60E3A100),
    Troop("Chinese Soldier", "template_china_soldier", "china", 0x10E5A8EC),
    Troop("North Korean Elite", "template_nk_elite", "nk", 0x28416B1F),
    Troop("North Korean Heavy", "template_nk_heavy", "nk", 0xE5E6097B),
    Troop("North Korean Officer", "template_nk_officer", "nk", 0x4F63E112),
    Troop("North Korean Radiation Soldier", "template_nk_elite", "nk", 0x2E53DC5B),
    Troop("North Korean Soldier", "template_nk_soldier", "nk", 0x89D23BAE),
    Troop("North Korean Soldier Easy", "template_nk_soldier_easy", "nk", 0x89D23BAE),
    Troop("Russian Mafia Heavy", "template_mafia_soldier", "mafia", 0x098E9176),
    Troop("Russian Mafia Officer", "template_mafia_soldier", "mafia", 0x61BF3CC5),
    Troop("Russian Mafia Soldier", "template_mafia_soldier", "mafia", 0x1BC854F1),
    Troop("South Korean Elite", "template_sk_elite", "sk", 0x55C024CC),
    Troop("South Korean Heavy", "template_sk_soldier", "sk", 0x7B8D2084),
    Troop("South Korean Officer", "template_sk_officer", "sk", 0x48EF59AB),
    Troop("South Korean Soldier", "template_sk_soldier", "sk", 0x9A89627F),
};
static_assert(sizeof kTroopRows / sizeof kTroopRows[0] == 20);

// The first row has no template, so a reader must test the pointer before hashing or printing it.
// Its place at the top makes index 0 mean the default loadout.
constexpr DevLoadoutRow kLoadoutRows[] = {
    {"Default loadout", nullptr},
    {"Assault Rifle (AK-47)", "template_pic_ak47"},
    {"Carbine (M4)", "template_pic_m4"},
    {"SMG (Type 85)", "template_pic_smg"},
    {"Covert SMG (MP5)", "template_pic_mp5"},
    {"Shotgun", "template_pic_shotgun"},
    {"Light Machine Gun (RPD)", "template_pic_lmg"},
    {"Machine Gun (MG36)", "template_pic_mg36"},
    {"Sniper Rifle", "template_pic_sniperrifle"},
    {"Covert Sniper Rifle", "template_pic_covertrifle"},
    {"Anti-Materiel Rifle", "template_pic_amrifle"},
    {"RPG", "template_pic_rpg"},
    {"SMAW", "template_pic_smaw"},
    {"Anti-Air Missile (Stinger)", "template_pic_stinger"},
    {"Cheat SMG", "template_pic_cheatsmg"},
    {"Cheat Grenade Launcher", "template_pic_cheatgl"},
    {"Cheat Gun", "template_pic_cheatgun"},
};

// geometryfile, displayName, weapon_A_template, secondaryWeapon_A_template, spawnOnDeath,
// factionValue, ai_accuracy, visionFactor, base template, base model, hitPoints, ArmorType,
// animationTable.
constexpr DevHeavyVariantRow kHeavyVariantRows[] = {
    {"mafia_hum_heavysoldier", "hum.mafia_heavy", "template_pic_lmg", "none",
     "template_pic_ammopack", "20", "85", "1.5", "template_mafia_soldier", "mafia_hum_soldier",
     "300", nullptr, nullptr},
    {"mafia_hum_officer", "hum.mafia_officer", "template_pic_shotgun", "template_pic_fraggrenade",
     "template_pic_money", "40", "100", "1", "template_mafia_soldier", "mafia_hum_soldier", "300",
     nullptr, nullptr},
    {"sk_hum_heavysoldier", "hum.sk_heavy", "template_pic_mg36", "none", "template_pic_ammopack",
     "20", "85", "1.5", "template_sk_soldier", "sk_hum_soldier", "300", "ARMOR_TYPE_DEFAULT",
     "sk_mgsoldier"},
    {"nk_hum_radiationsoldier", "hum.nk_elite", "template_pic_lmg", "template_pic_fraggrenade",
     "template_pic_grenades", "5", "100", "2", "template_nk_elite", "nk_hum_elitesoldier", "320",
     "ARMOR_TYPE_RADIATION", nullptr},
};

// Columns are the driver, gunner and soldier templates and the faction code. The row number is the
// faction index given to devtools_CrewRow: allies 0, china 1, mafia 2, nk 3, sk 4. There is no row
// for civ, so civilian vehicles have no crew entry here.
constexpr DevCrewRow kCrewRows[] = {
    {"template_allies_driver", "template_allies_gunner", "template_allies_soldier", "allies"},
    {"template_china_driver", "template_china_gunner", "template_china_soldier", "china"},
    {"template_mafia_driver", "template_mafia_gunner", "template_mafia_soldier", "mafia"},
    {"template_nk_driver", "template_nk_gunner", "template_nk_soldier", "nk"},
    {"template_sk_driver", "template_sk_gunner", "template_sk_soldier", "sk"},
};

// The group names devtools_TemplateGroupHash accepts. A group used by a catalogue row has to be
// listed here too, or that function gives 0 for it; the rows above use template_vehicles, its ch2
// and ch4 groups and template_humans.
constexpr const char* kTemplateGroups[] = {
    "template_vehicles",     "template_vehicles_ch1", "template_vehicles_ch2",
    "template_vehicles_ch3", "template_vehicles_ch4", "template_humans",
    "template_weapons",
};

// N is deduced from the array itself, so the bound follows the table when rows are added. The
// reference parameter matters: a plain pointer would lose the length.
template <typename Row, size_t N>
const Row* RowAt(const Row (&rows)[N], uint32_t i) {
  // For the five crew rows, 4 gives the last row and 5 gives null. The index is unsigned, so a -1
  // converted on the way in becomes a huge number and also gives null.
  return i < N ? &rows[i] : nullptr;
}

}  // namespace

// Null gives 0 without reaching TemplateNameHash. The same function fills the tables, so a hash
// made here at run time can be compared with a row's templateHash.
uint32_t devtools_TemplateNameHash(const char* text) {
  return text != nullptr ? TemplateNameHash(text) : 0;
}

// Returns 0 for null and for a name outside kTemplateGroups, so callers have to read 0 as a group
// that is not accepted. The name template_misc, for example, gives 0.
uint32_t devtools_TemplateGroupHash(const char* name) {
  if (name == nullptr) return 0;
  for (const char* group : kTemplateGroups) {
    if (std::strcmp(group, name) == 0) return TemplateNameHash(name);
  }
  return 0;
}

// Gives a pointer into the constant table, so the caller neither frees it nor needs to copy it;
// the result is null from index 101 on.
const DevSpawnCatalogRow* devtools_VehicleCatalogRow(uint32_t i) {
  return RowAt(kVehicleRows, i);
}
const DevSpawnCatalogRow* devtools_TroopCatalogRow(uint32_t i) {
  return RowAt(kTroopRows, i);
}
uint32_t devtools_VehicleCatalogCount() {
  return sizeof kVehicleRows / sizeof kVehicleRows[0];
}
uint32_t devtools_TroopCatalogCount() {
  return sizeof kTroopRows / sizeof kTroopRows[0];
}
// A null result means an index past the end. That differs from a row whose template is null, which
// is the default loadout at index 0.
const DevLoadoutRow* devtools_LoadoutRow(uint32_t i) {
  return RowAt(kLoadoutRows, i);
}
uint32_t devtools_LoadoutCount() {
  return sizeof kLoadoutRows / sizeof kLoadoutRows[0];
}
const DevHeavyVariantRow* devtools_HeavyVariantRow(uint32_t i) {
  return RowAt(kHeavyVariantRows, i);
}
uint32_t devtools_HeavyVariantCount() {
  return sizeof kHeavyVariantRows / sizeof kHeavyVariantRows[0];
}
const DevCrewRow* devtools_CrewRow(uint32_t faction) {
  return RowAt(kCrewRows, faction);
}

// Finds the variant whose base template and geometry file hash to the troop's template and model.
// Null is the answer both for a null troop and for one without a variant, so callers must expect
// it for ordinary troops.
const DevHeavyVariantRow* devtools_HeavyVariantOf(const DevSpawnCatalogRow* troop) {
  if (troop == nullptr) return nullptr;
  for (const DevHeavyVariantRow& variant : kHeavyVariantRows) {
    // The template alone would not do: template_mafia_soldier is the base of two variants and also
    // of the plain soldier row, and the model hash separates them. For the same reason a wrong
    // model hash in kTroopRows would quietly lose the variant.
    if (troop->templateHash == TemplateNameHash(variant.baseTemplate) &&
        troop->modelHash == TemplateNameHash(variant.geometryFile)) {
      return &variant;
    }
  }
  return nullptr;
}
