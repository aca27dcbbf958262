// modcompatibility.ini texts to the settings they give, or to exit code 86 with the exact line
// (in child processes): switches, tables in file order, the save profile, the Lua text byte for
// byte, and the limits of every section. Also the template hash and the template-name rule.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/mods/mods_internal.h"
#include "tests/mods/heap_meter.h"

namespace {

using kvtest::ChildResult;
using kvtest::EnvChange;

// Environment variables carry a test's arguments into the child process that runs one of the child
// cases below. The parent sets them through `RunChild`, and the child reads them back with
// `EnvText`. A text that ends the program can only be tested this way, because loading it in
// process would end the whole test program. `kIniVariable` holds the path of the settings file,
// except for `SettingsPathBesideProgram`, where it holds a folder.
constexpr char kIniVariable[] = "KV_MODS_TEST_INI";
constexpr char kCapacityVariable[] = "KV_MODS_TEST_LUA_CAPACITY";
constexpr char kContractsVariable[] = "KV_MODS_TEST_CONTRACTS";
constexpr char kHeapCapVariable[] = "KV_MODS_TEST_HEAP_CAP";

// An unset variable gives an empty text, because a `std::string` must not be built from a null
// pointer. The number parsers used on the result turn an empty text into 0.
std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Loads the file the parent named and reports what it got on standard output.
KV_CHILD_CASE(LoadSettingsFile) {
  // An invalid file ends the process inside this call, so "loaded" on standard output proves that
  // the load returned. `ExpectFatal` relies on this when it demands an empty standard output.
  mod_LoadCompatibilityFile(kvtest::Wide(EnvText(kIniVariable)));
  std::printf("loaded\n");
  return 0;
}

// Loads the file the parent named with at most `KV_MODS_TEST_HEAP_CAP` more bytes of heap than
// the program holds, and reports the most the load held at once.
KV_CHILD_CASE(LoadSettingsFileWithinHeapCap) {
  const std::wstring path = kvtest::Wide(EnvText(kIniVariable));
  const size_t cap = std::strtoull(EnvText(kHeapCapVariable).c_str(), nullptr, 10);
  // The path and the cap are parsed first, so the memory the path keeps is already part of this
  // baseline. What is measured and capped after it is the load's own use.
  const size_t before = kvtest::HeapHeld();
  kvtest::ResetHeapPeak();
  kvtest::SetHeapCap(before + cap);
  mod_LoadCompatibilityFile(path);
  // The cap is set back before the report, so that printing does not run under the limit meant for
  // the load.
  kvtest::SetHeapCap(0);
  std::printf("loaded peak=%zu\n", kvtest::HeapPeak() - before);
  return 0;
}

// The settings path beside a program in the folder the parent named.
KV_CHILD_CASE(SettingsPathBesideProgram) {
  // The function under test expects the full path of a program, so a program name is added to the
  // folder. No such program needs to exist.
  const std::optional<std::wstring> path =
      mod_CompatibilityPathFor(kvtest::Wide(EnvText(kIniVariable)) + L"\\kestrion_velko.exe");
  std::printf("%s\n", path.has_value() ? "path" : "none");
  return 0;
}

// Builds a Lua text of `contracts` contract lines within a given capacity.
KV_CHILD_CASE(BuildLuaTextWithin) {
  // The lines have the form the reader would deliver, such as "mission_0=1". The builder is called
  // directly so that a test can choose the capacity, which a settings file cannot do.
  std::vector<std::string> lines;
  const int contracts = std::atoi(EnvText(kContractsVariable).c_str());
  for (int i = 0; i < contracts; ++i) lines.push_back("mission_" + std::to_string(i) + "=1");
  std::string text;
  // These switches give a text that starts with permadeath=false,followers=true, which is the
  // opening `LuaTextLimit` counts its bytes from.
  mod_BuildLuaConfigText(false, true, true, lines,
                         static_cast<uint32_t>(std::atoi(EnvText(kCapacityVariable).c_str())),
                         &text);
  std::printf("built %zu\n", text.size());
  return 0;
}

// Keys shorter than `keyWidth` are filled up with 'k' after the number, and longer ones stay as
// they are. The number still ends at the first 'k', so keys 1 and 10 remain different. With prefix
// "t", value "nk" and width 250, each line takes 250 + 3 bytes and its NUL, so 300 lines make a
// list of 76200 bytes.
std::string NumberedLines(const std::string& prefix, int count, const std::string& value,
                          size_t keyWidth = 0) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string key = prefix + std::to_string(i);
    if (key.size() < keyWidth) key.append(keyWidth - key.size(), 'k');
    text += key + "=" + value + "\r\n";
  }
  return text;
}

// Key lines "<prefix><n>kkk=<value>" whose list (each line with its NUL) takes exactly `bytes`,
// every line `lineBytes` or one more.
std::string SizedList(const std::string& prefix, const std::string& value, size_t bytes,
                      size_t lineBytes) {
  // The remainder is spread as one extra byte on each of the first `longer` lines, which works
  // only while `longer` is no greater than `lines`. For 65533 bytes at 200 a line there are 327
  // lines, 133 of them 201 bytes long: 194 * 200 + 133 * 201 = 65533.
  const size_t lines = bytes / lineBytes;
  const size_t longer = bytes % lineBytes;
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    std::string key = prefix + std::to_string(i);
    // The 2 stands for the '=' and the line's NUL. `lineBytes` must leave room for the prefix, the
    // number, the value and these two, or the unsigned subtraction wraps to a huge count. At 129
    // bytes with value "1" the keys are 126 or 127 bytes long, and a throwable C4 key of 128 is
    // already refused.
    key.append(lineBytes + (i < longer ? 1 : 0) - 2 - value.size() - key.size(), 'k');
    text += key + "=" + value + "\r\n";
  }
  return text;
}

// An ASCII text as UTF-16 with its byte-order mark.
std::string Utf16(const std::string& text, bool bigEndian = false) {
  // Each character becomes one 16-bit unit by adding a zero byte, before it in big-endian order
  // and after it in little-endian order. This holds for ASCII only, so the surrogate pair in the
  // reader test is written as raw bytes.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : text) {
    // The braces pick the constructor that takes a list of characters and give two bytes. With
    // parentheses the first argument would be a repeat count.
    bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return bytes;
}

// The search goes on behind the match in the source and never looks at inserted text, so turning
// "\n" into "\r\n" does not find its own result again. `from` must not be empty, since an empty
// match would not advance `done` and the loop would not end.
std::string Replaced(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  return out.append(text, done, std::string::npos);
}

// The settings live in program-wide state (`mod_Config`, the Lua text, the save profile), so each
// test starts and ends with a reset. Tests that call `Load` several times do not reset in between:
// they rely on a load replacing what the one before it set.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { mod_ResetForTests(); }
  void TearDown() override { mod_ResetForTests(); }

  // Loads the text in process (only for texts that are valid).
  void Load(const std::string& text) {
    // A failed assertion here returns from `Load` only. The test is marked as failed but goes on
    // with the settings it had.
    ASSERT_TRUE(folder_.WriteFile(L"modcompatibility.ini", text));
    mod_LoadCompatibilityFile(folder_.Join(L"modcompatibility.ini"));
  }
  // Loads the text in a child, which must end with 86 and exactly this line.
  void ExpectFatal(const std::string& text, const std::string& line) {
    // The text goes to the same file name as in `Load`, so within a test each new text replaces
    // the last one in the folder.
    ASSERT_TRUE(folder_.WriteFile(L"modcompatibility.ini", text));
    const ChildResult run = kvtest::RunChild(
        "LoadSettingsFile", {{kIniVariable, kvtest::Utf8(folder_.Join(L"modcompatibility.ini"))},
                             {kModQuietExitSwitch, "1"}});
    ASSERT_TRUE(run.started);
    // Both outputs are attached to the exit code check, because a child that loaded the text after
    // all shows it only through what it printed.
    EXPECT_EQ(run.exitCode, kModExitCode) << run.standardOutput << run.standardError;
    EXPECT_EQ(kvtest::Lines(run.standardError), std::vector<std::string>{line});
    // The child prints "loaded" after a load that returns, so an empty output shows that the run
    // ended inside the load.
    EXPECT_EQ(run.standardOutput, "");
  }

  kvtest::TempFolder folder_;
};

TEST(TemplateNameHash, KnownAnswersAndCaseFolding) {
  // The hash must also work at compile time, which the static assertion proves. The same value is
  // then checked at run time.
  static_assert(TemplateNameHash("name") == 0x8D39BDE6u);
  EXPECT_EQ(TemplateNameHash("name"), 0x8D39BDE6u);
  EXPECT_EQ(TemplateNameHash("geometryfile"), 0x134603D7u);
  EXPECT_EQ(TemplateNameHash("model"), 0xB08B665Au);
  // An empty name leaves the start value untouched, which is the 32-bit FNV offset basis.
  EXPECT_EQ(TemplateNameHash(""), 0x811C9DC5u);
  EXPECT_EQ(TemplateNameHash("Name"), TemplateNameHash("name"));
  EXPECT_EQ(TemplateNameHash("NAME"), TemplateNameHash("name"));
  // '_' (0x5F) folds onto 0x7F, not onto anything a name can hold otherwise.
  EXPECT_NE(TemplateNameHash("a_b"), TemplateNameHash("a-b"));
}

TEST(TemplateNameRule, Table) {
  // Letters, digits, '_', '-' and '.' pass, while blanks, '=', '/', control characters and bytes
  // above 0x7F do not. Dots are refused only when they form the whole name "." or "..", so "..."
  // is valid.
  const std::pair<const char*, bool> rows[] = {
      {"grenade_frag", true}, {"M-16.a", true}, {"a", true},    {"...", true},  {"", false},
      {".", false},           {"..", false},    {"a b", false}, {"a=b", false}, {"a/b", false},
      {"caf\xC3\xA9", false}, {"tab\t", false},
  };
  for (const auto& [name, valid] : rows) EXPECT_EQ(mod_IsValidTemplateName(name), valid) << name;
}

TEST_F(SettingsTest, NoFileLeavesEveryFeatureOff) {
  // The first path lies in a folder that does not exist, the second in one that does but has no
  // such file. Windows reports these as different errors, and both must count as a missing file
  // and not as one that cannot be read.
  mod_LoadCompatibilityFile(folder_.Join(L"missing\\modcompatibility.ini"));
  mod_LoadCompatibilityFile(folder_.Join(L"modcompatibility.ini"));
  // The switches hold 0 or 1, so the sum is zero only if each of them is off.
  EXPECT_EQ(mod_Config.extendedGraphicsMemory + mod_Config.factionSupport + mod_Config.throwableC4 +
                mod_Config.permadeath + mod_Config.exopsFollowers,
            0u);
  EXPECT_STREQ(mod_LuaConfigText(), "");
  EXPECT_STREQ(mod_SaveProfile(), "");
}

TEST_F(SettingsTest, LenientSwitchesAreOnOnlyForTheNumberOne) {
  // These two switches take the leading number of the value and ignore blanks before it and text
  // after it, so "1abc" is on. 4294967297 is 2^32 + 1 and would become 1 if it were cut to 32
  // bits, yet it must read as off. No value here ends the run, unlike with the strict switches, so
  // the rows can be loaded in process.
  const std::pair<const char*, uint32_t> rows[] = {
      {"1", 1},   {"01", 1}, {"1abc", 1}, {" 1 ", 1}, {"2", 0},
      {"yes", 0}, {"0", 0},  {"-1", 0},   {"", 0},    {"4294967297", 0},
  };
  for (const auto& [value, on] : rows) {
    SCOPED_TRACE(value);
    Load(std::string("[Mods]\r\nfaction_support=") + value +
         "\r\nextended_graphics_memory=" + value + "\r\n");
    EXPECT_EQ(mod_Config.factionSupport, on);
    EXPECT_EQ(mod_Config.extendedGraphicsMemory, on);
    EXPECT_EQ(mod_FactionSupportEnabled(), on);
  }
}

TEST_F(SettingsTest, TablesKeepFileOrderAndNamesIgnoreCase) {
  Load(
      "; written by the setup program\r\n"
      "[mods]\r\n"
      "FACTION_SUPPORT=1\r\nImpact_Stun_Ammo=1\r\nthrowable_c4=1\r\ncustom_voice_packs=1\r\n"
      "expanded_world_properties=1\r\nextra_grenade_slot=1\r\n"
      "[SupportFactions]\r\nTank=NK\r\nheli=sk\r\ncar=Mafia\r\nboat=china\r\nplane=ALLIES\r\n"
      "truck=civilian\r\n"
      "[ImpactStunAmmo]\r\nshell_a=1\r\nshell_b=0\r\n"
      "[ThrowableC4]\r\nc4_pack=1\r\nc4_old=0\r\n"
      "[VoicePacks]\r\nsoldier=voices.alt\r\n");
  // The expected rows stand in the order of the file, not sorted by hash. The hashes come from
  // lower-case names although the file writes "Tank", and the faction words differ in case as
  // well. Faction values run from 2 (nk) to 7 (civilian), and 0 is the answer for a template that
  // is not listed.
  const ModHashRow factions[] = {
      {TemplateNameHash("tank"), 2}, {TemplateNameHash("heli"), 3},  {TemplateNameHash("car"), 4},
      {TemplateNameHash("boat"), 5}, {TemplateNameHash("plane"), 6}, {TemplateNameHash("truck"), 7},
  };
  // The count is asserted before the rows are read, so the loop does not compare rows that were
  // never filled.
  ASSERT_EQ(mod_Config.supportFactionCount, 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(mod_Config.supportFactions[i].hash, factions[i].hash) << i;
    EXPECT_EQ(mod_Config.supportFactions[i].value, factions[i].value) << i;
  }
  EXPECT_EQ(mod_SupportFaction(TemplateNameHash("TANK")), 2);
  EXPECT_EQ(mod_SupportFaction(TemplateNameHash("unlisted")), 0);
  // A line with the value 0 keeps its row, so the count is 2 although only `shell_a` is on.
  ASSERT_EQ(mod_Config.impactStunAmmoCount, 2u);
  EXPECT_EQ(mod_ImpactStunAmmoValue(TemplateNameHash("shell_a")), 1u);
  EXPECT_EQ(mod_ImpactStunAmmoValue(TemplateNameHash("shell_b")), 0u);
  ASSERT_EQ(mod_Config.throwableC4Count, 2u);
  EXPECT_EQ(mod_Config.throwableC4Hashes[0], TemplateNameHash("c4_pack"));
  EXPECT_EQ(mod_Config.throwableC4Values[0], 1);
  EXPECT_EQ(mod_Config.throwableC4Values[1], 0);
  ASSERT_EQ(mod_Config.voicePackCount, 1u);
  // A voice pack maps hash to hash: the effect set name is stored as its hash, so no text is
  // looked up here.
  EXPECT_EQ(mod_VoicePackValue(TemplateNameHash("soldier")), TemplateNameHash("voices.alt"));
  // Three getters that each give 0 or 1 add up to 3 only when all of them are on.
  EXPECT_EQ(mod_ExpandedWorldPropertiesEnabled() + mod_ExtraGrenadeSlotEnabled() +
                mod_ImpactStunAmmoEnabled(),
            3u);
  // Neither contracts nor followers: no Lua text.
  EXPECT_STREQ(mod_LuaConfigText(), "");
}

TEST_F(SettingsTest, SectionsOfSwitchesThatAreOffAreNotRead) {
  // Two switches are off by an explicit 0, the throwable C4 and voice pack switches by being
  // absent. Each broken line would end the run if its section were read, so the return from `Load`
  // is already part of the check.
  Load(
      "[Mods]\r\nimpact_stun_ammo=0\r\nfaction_support=0\r\n"
      "[ImpactStunAmmo]\r\nnot a line\r\n[SupportFactions]\r\n=broken\r\n"
      "[ThrowableC4]\r\nbad line\r\n[VoicePacks]\r\nbad line\r\n");
  EXPECT_EQ(mod_Config.impactStunAmmoCount + mod_Config.supportFactionCount +
                mod_Config.throwableC4Count + mod_Config.voicePackCount,
            0u);
}

TEST_F(SettingsTest, SaveProfileIsLowerCasedUpTo62Characters) {
  Load("[Mods]\r\npermadeath=1\r\n[Permadeath]\r\nsave_profile=Iron.Run_2-B\r\n");
  EXPECT_STREQ(mod_SaveProfile(), "iron.run_2-b");
  EXPECT_EQ(mod_Config.permadeath, 1u);
  // Permadeath alone needs no Lua text.
  EXPECT_STREQ(mod_LuaConfigText(), "");
  const std::string longest(62, 'P');
  // There is no [Mods] section here, so this also shows that the profile is read while permadeath
  // is off. 62 characters is the longest name accepted, and `InvalidFilesEndWith86AndTheirLine`
  // covers 63.
  Load("[Permadeath]\r\nsave_profile=" + longest + "\r\n");
  EXPECT_EQ(std::string(mod_SaveProfile()), std::string(62, 'p'));
  // Names that merely begin like a device are no device.
  for (const char* profile : {"console", "com10", "nul_", "lpt", ".nul", "auxiliary.a"}) {
    // What counts is the part before the first dot. "com10" has a digit too many, "lpt" has none,
    // ".nul" has nothing before its dot, and "auxiliary" only starts with "aux".
    Load(std::string("[Permadeath]\r\nsave_profile=") + profile + "\r\n");
    EXPECT_STREQ(mod_SaveProfile(), profile);
  }
}

TEST_F(SettingsTest, LuaTextIsTheConfigurationThenTheChunk) {
  // Followers alone are enough to produce the text, and the contracts table is then written empty.
  Load("[Mods]\r\nexops_followers=1\r\n");
  EXPECT_EQ(std::string(mod_LuaConfigText()),
            "VelkoModConfig={permadeath=false,followers=true,contracts={}}\n" +
                std::string(mod_ApiChunk()));
  // The 79 bytes are the chunk's whole first line, 78 characters and the newline.
  EXPECT_EQ(mod_ApiChunk().substr(0, 79),
            "-- Optional mod API. All game API calls below use the retail script interface.\n");

  Load(
      "[Mods]\r\npermadeath=1\r\npermanent_contract_failure=1\r\n"
      "[Permadeath]\r\nsave_profile=hard\r\n"
      "[PermanentContractFailure]\r\nM07_Harbour=1\r\nm08.dam=0\r\n");
  // Contract names come out in lower case and in file order, with 1 as true and 0 as false. Each
  // entry ends with a comma, the last one too, which a Lua table constructor allows.
  EXPECT_EQ(std::string(mod_LuaConfigText()),
            "VelkoModConfig={permadeath=true,followers=false,contracts={['m07_harbour']=true,"
            "['m08.dam']=false,}}\n" +
                std::string(mod_ApiChunk()));

  // 512 contracts fit.
  Load("[Mods]\r\npermanent_contract_failure=1\r\n[PermanentContractFailure]\r\n" +
       NumberedLines("m", 512, "1"));
  const std::string text = mod_LuaConfigText();
  // The last of the numbered contracts must stand right before the closing braces, so none was
  // dropped at the end.
  EXPECT_NE(text.find("['m511']=true,}}\n"), std::string::npos);
  // The expected size is the text around the entries, 512 times the 11 bytes an entry has besides
  // its number, the digits, and the chunk. Of the numbers 0 to 511, 10 have one digit, 90 have two
  // and 412 have three, which makes 10 + 180 + 1236 = 1426 digits.
  EXPECT_EQ(text.size(), std::string("VelkoModConfig={permadeath=false,followers=false,"
                                     "contracts={}}\n")
                                 .size() +
                             512 * std::string("['m']=true,").size() + (10 + 90 * 2 + 412 * 3) +
                             mod_ApiChunk().size());
}

TEST_F(SettingsTest, InvalidFilesEndWith86AndTheirLine) {
  // There are two message forms with different letter case in the tag. One names the section and
  // the entry, the other is a fixed sentence. The line is compared exactly, so the case matters.
  const std::string entry = "[MOD-COMPATIBILITY] Invalid [";
  const std::string script = "[mod-compatibility] ";
  // Each of these openings turns its feature on first, because the section of a switch that is off
  // is not read and its faults would go unnoticed.
  const std::string factions = "[Mods]\r\nfaction_support=1\r\n[SupportFactions]\r\n";
  const std::string stun = "[Mods]\r\nimpact_stun_ammo=1\r\n[ImpactStunAmmo]\r\n";
  const std::string c4 = "[Mods]\r\nthrowable_c4=1\r\n[ThrowableC4]\r\n";
  const std::string voices = "[Mods]\r\ncustom_voice_packs=1\r\n[VoicePacks]\r\n";
  const std::string contracts =
      "[Mods]\r\npermanent_contract_failure=1\r\n[PermanentContractFailure]\r\n";
  // This opening needs no switch, since the save profile is checked whether permadeath is on or
  // not.
  const std::string profile = "[Permadeath]\r\nsave_profile=";
  // Each row is a file and the one line it must end with. Some rows decide which check comes
  // first: 300 throwable C4 lines with 126-byte keys break the entry limit too, but at 129 bytes
  // each (38700 in all) they are refused for size. The 300 long contract lines stay below the
  // limit of 512 entries, so there only size can be the reason. The 513 short faction lines take
  // only a few kilobytes, so they fail by their count.
  const std::pair<std::string, std::string> rows[] = {
      // Strict switches.
      {"[Mods]\r\nthrowable_c4=yes\r\n", script + "Gameplay feature switches must be 0 or 1."},
      {"[Mods]\r\nthrowable_c4=2\r\n", script + "Gameplay feature switches must be 0 or 1."},
      {"[Mods]\r\nexops_followers=true\r\n", script + "Gameplay feature switches must be 0 or 1."},
      {"[Mods]\r\npermadeath=\r\n", script + "Gameplay feature switches must be 0 or 1."},
      // Hashed sections.
      {factions + "Tank=NK\r\ntank=sk\r\n",
       entry + "SupportFactions] entry: duplicate identifier/hash"},
      {factions + "tank=rebels\r\n", entry + "SupportFactions] entry: tank=rebels"},
      {factions + "tank\r\n", entry + "SupportFactions] entry: tank"},
      {factions + "=nk\r\n", entry + "SupportFactions] entry: =nk"},
      {factions + std::string(256, 't') + "=nk\r\n",
       entry + "SupportFactions] entry: identifier too long"},
      {factions + "big tank=nk\r\n",
       entry + "SupportFactions] entry: identifiers must be printable ASCII without spaces"},
      {factions + "tank\x7F=nk\r\n",
       entry + "SupportFactions] entry: identifiers must be printable ASCII without spaces"},
      {factions + NumberedLines("t", 513, "nk"),
       entry + "SupportFactions] entry: too many entries"},
      {factions + NumberedLines("t", 300, "nk", 250),
       entry + "SupportFactions] entry: section too large"},
      {stun + "shell=2\r\n", entry + "ImpactStunAmmo] entry: shell=2"},
      {stun + "shell=nk\r\n", entry + "ImpactStunAmmo] entry: shell=nk"},
      // Throwable C4.
      {c4 + "c4_pack\r\n", script + "ThrowableC4 requires template_name=0 or 1."},
      {c4 + "=1\r\n", script + "ThrowableC4 requires template_name=0 or 1."},
      {c4 + std::string(128, 'c') + "=1\r\n",
       script + "ThrowableC4 requires template_name=0 or 1."},
      {c4 + "c4_pack=yes\r\n", script + "ThrowableC4 requires template_name=0 or 1."},
      {c4 + "c4 pack=1\r\n", script + "Invalid or excessive throwable C4 mappings."},
      {c4 + NumberedLines("c", 257, "1"), script + "Invalid or excessive throwable C4 mappings."},
      {c4 + "C4_Pack=1\r\nc4_pack=0\r\n", script + "Duplicate throwable C4 template/hash."},
      {c4 + NumberedLines("c", 300, "1", 126), script + "[ThrowableC4] is too large."},
      // Voice packs.
      {voices + "soldier\r\n", script + "VoicePacks requires template_name=effect_set_name."},
      {voices + "soldier=alt voices\r\n",
       script + "VoicePacks requires template_name=effect_set_name."},
      {voices + "soldier=\r\n", script + "VoicePacks requires template_name=effect_set_name."},
      {voices + "old soldier=alt\r\n", script + "Invalid or excessive voice pack mappings."},
      {voices + NumberedLines("v", 257, "alt"),
       script + "Invalid or excessive voice pack mappings."},
      {voices + "Soldier=alt\r\nsoldier=other\r\n", script + "Duplicate voice template/hash."},
      {voices + NumberedLines("v", 300, "alt", 126), script + "[VoicePacks] is too large."},
      // The save profile.
      {"[Mods]\r\npermadeath=1\r\n", script + "permadeath=1 requires [Permadeath] save_profile."},
      {profile + std::string(63, 'p') + "\r\n",
       script + "Invalid [Permadeath] save_profile (1-62 ASCII letters/digits/._-)."},
      {profile + "two words\r\n",
       script + "Invalid [Permadeath] save_profile (1-62 ASCII letters/digits/._-)."},
      {profile + "..\r\n",
       script + "Invalid [Permadeath] save_profile (1-62 ASCII letters/digits/._-)."},
      // Contracts.
      {contracts + "m07\r\n", script + "Invalid contract entry."},
      {contracts + "=1\r\n", script + "Invalid contract entry."},
      {contracts + std::string(128, 'm') + "=1\r\n", script + "Invalid contract entry."},
      {contracts + "m07=2\r\n", script + "Contracts require an exact mission asset ID and 0 or 1."},
      {contracts + "m 07=1\r\n",
       script + "Contracts require an exact mission asset ID and 0 or 1."},
      {contracts + "M07=1\r\nm07=0\r\n", script + "Duplicate contract identifier/hash."},
      {contracts + NumberedLines("m", 513, "1"), script + "Too many contract entries."},
      {contracts + NumberedLines("m", 300, "1", 120),
       script + "[PermanentContractFailure] is too large."},
  };
  for (const auto& [text, line] : rows) {
    // Some of these texts are tens of kilobytes long, so the trace shows only the start, which
    // holds the section and the first entry.
    SCOPED_TRACE(text.substr(0, 120));
    ExpectFatal(text, line);
  }
  // A template that is both throwable C4 and impact stun ammo.
  ExpectFatal(
      "[Mods]\r\nthrowable_c4=1\r\nimpact_stun_ammo=1\r\n[ThrowableC4]\r\nshell=1\r\n"
      "[ImpactStunAmmo]\r\nSHELL=1\r\n",
      entry + "ThrowableC4] entry: ammo is also enabled in ImpactStunAmmo");
}

TEST_F(SettingsTest, AFileThatCannotBeReadIsNoMissingFile) {
  ASSERT_TRUE(folder_.WriteFile(L"modcompatibility.ini", "[Mods]\r\nthrowable_c4=1\r\n"));
  // A share mode of 0 keeps every other open out while this handle lives. The child therefore gets
  // a sharing violation instead of "file not found", which must end the run and not pass for a
  // missing file.
  const HANDLE locked = CreateFileW(folder_.Join(L"modcompatibility.ini").c_str(), GENERIC_READ, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  const ChildResult run = kvtest::RunChild(
      "LoadSettingsFile", {{kIniVariable, kvtest::Utf8(folder_.Join(L"modcompatibility.ini"))},
                           {kModQuietExitSwitch, "1"}});
  // The handle must stay open until the child has ended, and must be closed before the fixture
  // removes its folder, since an open file without delete sharing cannot be deleted.
  CloseHandle(locked);
  EXPECT_EQ(run.exitCode, kModExitCode);
  EXPECT_EQ(kvtest::Lines(run.standardError),
            std::vector<std::string>{"[mod-compatibility] modcompatibility.ini cannot be read."});
}

TEST_F(SettingsTest, DeviceNamesAreNoSaveProfile) {
  // Windows treats these names as devices even with an extension and in any letter case. A rule
  // that compared the whole name would let "com1.a" and "Nul.Save" through.
  for (const char* name : {"nul", "com1.a", "CON", "prn", "aux.b.c", "lpt9", "com9", "Nul.Save"}) {
    SCOPED_TRACE(name);
    ExpectFatal(std::string("[Permadeath]\r\nsave_profile=") + name + "\r\n",
                "[mod-compatibility] Invalid [Permadeath] save_profile (1-62 ASCII "
                "letters/digits/._-).");
  }
}

TEST_F(SettingsTest, LuaTextLimit) {
  const size_t opening =
      std::string("VelkoModConfig={permadeath=false,followers=true,contracts={").size();
  // The closing is "}}" and the newline.
  const size_t closing = 3;
  const size_t chunk = mod_ApiChunk().size();
  struct Row {
    int contracts;
    size_t capacity;
    std::string line;  // empty: builds
  };
  // The entry has 10 bytes besides its 9-byte key, 19 in all, which is less than the 20 bytes of
  // room the entry check asks for. A small capacity is therefore refused by that check before the
  // entry itself would run out of space.
  const std::string entryBytes = "['mission_0']=true,";
  // The capacity includes the terminating NUL: opening, closing and chunk plus 1 builds, and one
  // byte less does not. The two messages tell the checks apart, as the entry check speaks of too
  // many entries and the check of the whole text speaks of the limit. The last row fails on its
  // count of 513.
  const Row rows[] = {
      {0, opening + closing + chunk + 1, ""},
      {0, opening + closing + chunk, "Gameplay script exceeds configured limit."},
      // The entry check keeps 20 bytes of room beyond the key.
      {1, opening + 9 + 20, "Too many contract entries."},
      {1, opening + entryBytes.size() + closing + chunk + 1, ""},
      {1, opening + entryBytes.size() + closing + chunk,
       "Gameplay script exceeds configured limit."},
      {513, kModLuaTextBytes, "Too many contract entries."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.contracts) + " contracts within " +
                 std::to_string(row.capacity));
    const ChildResult run =
        kvtest::RunChild("BuildLuaTextWithin", {{kContractsVariable, std::to_string(row.contracts)},
                                                {kCapacityVariable, std::to_string(row.capacity)},
                                                {kModQuietExitSwitch, "1"}});
    ASSERT_TRUE(run.started);
    if (row.line.empty()) {
      EXPECT_EQ(run.exitCode, 0u) << run.standardError;
      // A row that builds has exactly one byte left for the NUL, so the size reported is the
      // capacity less 1.
      EXPECT_EQ(kvtest::Lines(run.standardOutput),
                std::vector<std::string>{"built " + std::to_string(row.capacity - 1)});
    } else {
      EXPECT_EQ(run.exitCode, kModExitCode);
      EXPECT_EQ(kvtest::Lines(run.standardError),
                std::vector<std::string>{"[mod-compatibility] " + row.line});
    }
  }
}

TEST_F(SettingsTest, ProgramFolderTooLongForTheSettingsPath) {
  EXPECT_EQ(mod_CompatibilityPathFor(L"C:\\Games\\kestrion_velko.exe").value_or(L""),
            L"C:\\Games\\modcompatibility.ini");
  // A program name without a folder gives no place to look for the settings, so there is no path.
  EXPECT_FALSE(mod_CompatibilityPathFor(L"kestrion_velko.exe").has_value());
  // A folder whose path with "\modcompatibility.ini" needs 260 characters or more.
  std::wstring folder = folder_.Path();
  std::vector<std::wstring> created;  // outermost first
  // 21 is the length of "\modcompatibility.ini". Each round adds a backslash and 40 characters,
  // and the loop stops once the folder has at least 241 characters, which puts the settings path
  // at 262 or more.
  while (folder.size() + 21 < 262) {
    folder += L"\\" + std::wstring(40, L'd');
    // The "\\?\" prefix lets the Windows calls go past the usual path limit, so the test can build
    // a tree the program's plain path cannot reach. `folder` itself stays without the prefix,
    // because that is the form the child receives. `CreateDirectoryW` makes only the last part of
    // a path, so each level is kept as its own entry.
    created.push_back(L"\\\\?\\" + folder);
    ASSERT_TRUE(CreateDirectoryW(created.back().c_str(), nullptr));
  }
  const std::wstring file = created.back() + L"\\modcompatibility.ini";
  // The temporary folder's removal works with short paths; this tree goes first.
  struct LongTreeRemoval {
    // This is a reference, so `created` must outlive the guard. It does, because it is declared
    // earlier and locals are destroyed in reverse order.
    const std::vector<std::wstring>& folders;
    std::wstring file;
    // As a destructor this also runs when an assertion leaves the test early. The file goes first
    // and then the folders from the innermost outwards, since `RemoveDirectoryW` removes only
    // empty ones. If the file was never created, the delete just fails.
    ~LongTreeRemoval() {
      DeleteFileW(file.c_str());
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveDirectoryW(it->c_str());
    }
  } removal{created, file};

  // Here the variable holds the folder, and the child adds the program's name to it.
  const std::vector<EnvChange> env = {{kIniVariable, kvtest::Utf8(folder)},
                                      {kModQuietExitSwitch, "1"}};
  // Without the file there is nothing to read: every feature off.
  ChildResult run = kvtest::RunChild("SettingsPathBesideProgram", env);
  EXPECT_EQ(run.exitCode, 0u) << run.standardError;
  EXPECT_EQ(kvtest::Lines(run.standardOutput), std::vector<std::string>{"none"});
  // With it, the run ends naming the limit.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The file stays empty. Its being there is enough to end the run, because the path is refused
  // before any content matters.
  CloseHandle(handle);
  run = kvtest::RunChild("SettingsPathBesideProgram", env);
  EXPECT_EQ(run.exitCode, kModExitCode);
  EXPECT_EQ(kvtest::Lines(run.standardError),
            std::vector<std::string>{"[mod-compatibility] modcompatibility.ini cannot be read: its "
                                     "path must be shorter than 260 characters."});
}

// ---- The reader beside the platform's own profile reader ----

// A file written with blanks around '=', comments and quotes, in the line ends given.
std::string HandWritten(const std::string& end) {
  // The text has blanks on either side of '=', a tab, a quoted value, a key with a blank before
  // it, a comment inside a section and an empty line. Its last line has no line end, so the end of
  // the file must close it too. Every "\n" becomes `end`, so the variants differ in nothing else.
  return Replaced(
      "; written by hand\n"
      "[Mods]\n"
      "throwable_c4 = 1\n"
      "custom_voice_packs =1\n"
      "faction_support=\t1\n"
      "permadeath = \"0\"\n"
      "[ThrowableC4]\n"
      "c4_pack = 1\n"
      " m07 =1\n"
      "; a comment inside\n"
      "\n"
      "[VoicePacks]\n"
      "soldier=\tvoices\n"
      "[SupportFactions]\n"
      "tank = nk",
      "\n", end);
}

// The bytes are written to the file as they are. They are a `std::string` and not a C string
// because the UTF-16 rows contain zero bytes.
struct ReaderRow {
  const char* name;
  std::string bytes;
};

// Every section and key the settings read, through the platform's reader and through ours: the
// same lines, the same values, the same verdict on a list too large for its buffer.
void ExpectPlatformAnswers(const kvtest::TempFolder& folder, const ReaderRow& row, int index) {
  SCOPED_TRACE(row.name);
  // A name of its own for each file: the platform reader keeps recent files cached.
  const std::wstring name = L"reader" + std::to_wstring(index) + L".ini";
  ASSERT_TRUE(folder.WriteFile(name, row.bytes));
  const std::wstring path = folder.Join(name);
  // Our reader gets the schema along with the path, and the loop below asks only for sections and
  // keys in that schema.
  const std::optional<ModIniFile> file = mod_ReadIniFile(path, mod_SettingsSchema());
  ASSERT_TRUE(file.has_value());
  for (const ModIniWanted& wanted : mod_SettingsSchema()) {
    const std::string section(wanted.section);
    const std::wstring wideSection = kvtest::Wide(section);
    // A size other than 0 marks a section taken whole as a list, with that size as its buffer.
    // With 0, only the named keys of the section are compared.
    if (wanted.listBytes != 0) {
      std::vector<wchar_t> buffer(wanted.listBytes, L'\0');
      const DWORD length = GetPrivateProfileSectionW(wideSection.c_str(), buffer.data(),
                                                     wanted.listBytes, path.c_str());
      const std::vector<std::string>* ours =
          mod_IniSection(*file, wanted.section, wanted.listBytes);
      // When the buffer is too small, the platform call returns the buffer size less 2. A complete
      // list of just that length looks the same, so it counts as too large as well. With a buffer
      // of 65536, a list of 65533 passes (65535 is below 65536) and one of 65534 does not.
      if (length + 2 >= wanted.listBytes) {
        EXPECT_EQ(ours, nullptr) << section << " is too large for its buffer";
        continue;
      }
      std::vector<std::string> platform;
      // The platform returns the lines one after another, each with its NUL, and an empty string
      // marks the end. Each step skips a line and its NUL.
      for (const wchar_t* at = buffer.data(); *at != L'\0'; at += std::wcslen(at) + 1) {
        platform.push_back(kvtest::Utf8(at));
      }
      ASSERT_NE(ours, nullptr) << section;
      EXPECT_EQ(*ours, platform) << section;
      continue;
    }
    for (const std::string_view key : wanted.keys) {
      wchar_t value[256] = {};
      GetPrivateProfileStringW(wideSection.c_str(), kvtest::Wide(std::string(key)).c_str(),
                               L"(default)", value, 256, path.c_str());
      // A key that is missing gives "(default)" on both sides, while a key with an empty value
      // gives an empty text. The comparison thus also catches a reader that mixes up the two.
      EXPECT_EQ(mod_IniValue(*file, wanted.section, key).value_or("(default)"),
                kvtest::Utf8(value))
          << section << " " << key;
    }
  }
}

TEST(SettingsReader, ReadsWhatThePlatformReaderReads) {
  const std::string c4 = "[Mods]\r\nthrowable_c4=1\r\n[ThrowableC4]\r\n";
  const std::string factions = "[Mods]\r\nfaction_support=1\r\n[SupportFactions]\r\n";
  // The rows carry no expected results: the platform's reader supplies them, so a new case needs
  // only its bytes. In the surrogate pair row, the byte-order mark and 32766 characters take 65534
  // bytes. The first half of the pair then fills the last two bytes of the first 65536, and the
  // second half starts the next piece. The pair has an explicit length because it contains a zero
  // byte, and `substr(2)` drops the mark of the text that follows.
  const ReaderRow rows[] = {
      {"LF", HandWritten("\n")},
      {"CRLF", HandWritten("\r\n")},
      {"CR", HandWritten("\r")},
      {"UTF-8 with its mark, CRLF", "\xEF\xBB\xBF" + HandWritten("\r\n")},
      {"UTF-8 with its mark, CR", "\xEF\xBB\xBF" + HandWritten("\r")},
      {"UTF-16LE with its mark, CRLF", Utf16(HandWritten("\r\n"))},
      {"UTF-16LE with its mark, LF", Utf16(HandWritten("\n"))},
      {"UTF-16LE with its mark, CR", Utf16(HandWritten("\r"))},
      {"UTF-16LE with an odd last byte", Utf16(HandWritten("\r\n")) + "x"},
      {"UTF-16BE with its mark", Utf16(HandWritten("\r\n"), true)},
      // U+1F600 as a surrogate pair whose halves lie in two 64 KiB pieces of the file.
      {"UTF-16LE with a pair across the reader's pieces",
       Utf16("[Other]\r\npad=" + std::string(32735, 'p') + "\r\n[VoicePacks]\r\nv=") +
           std::string("\x3D\xD8\x00\xDE", 4) + Utf16("\r\nw=alt\r\n").substr(2)},
      {"CR and LF mixed",
       "[Mods]\rthrowable_c4=1\n[ThrowableC4]\ra=1\rb=0\r\n[VoicePacks]\n\rv=alt\r\r\nw=alt"},
      {"blank lines, comments and text before the first section",
       "throwable_c4=1\r\n\r\n[Mods]\r\n;throwable_c4=0\r\n  \t\r\nthrowable_c4=1\r\n"},
      {"the first of two keys and the first of two sections",
       c4 + "a=1\r\n[Mods]\r\nthrowable_c4=0\r\n[THROWABLEC4]\r\nb=1\r\n"},
      {"quoted values",
       "[Mods]\r\nthrowable_c4=\"1\"\r\npermadeath='0'\r\nexops_followers=\"1'\r\n"
       "custom_voice_packs=\"\r\n[Permadeath]\r\nsave_profile=\"Hard Run\"\r\n"
       "[ThrowableC4]\r\nq=\"1\"\r\n"},
      {"a key line without '='", "[Mods]\r\nthrowable_c4\r\nthrowable_c4=1\r\n" + c4 + "lone\r\n"},
      {"values with inner blanks and '='",
       "[Mods]\r\npermadeath = 1 0 \r\n[VoicePacks]\r\na = b = c \r\n"},
      {"names in other letter case", "[mods]\r\nTHROWABLE_C4=1\r\n[throwablec4]\r\nA=1\r\n"},
      {"an end-of-file mark as a blank", "[Mods]\r\nthrowable_c4=1\x1A\r\n\x1A[VoicePacks]\r\n"},
      {"a header followed by text", "[Mods] here\r\nthrowable_c4=1\r\n"},
      {"blanks inside the brackets", "[ Mods ]\r\nthrowable_c4=1\r\n[\tThrowableC4]\r\na=1\r\n"},
      {"a header without its bracket", c4 + "a=1\r\n[Mods\r\nb=1\r\n"},
      {"an empty value and an empty name", c4 + "=1\r\nc4=\r\n"},
      {"an empty file", ""},
      {"only a mark", "\xFF\xFE"},
      {"a list exactly within its buffer", c4 + SizedList("c", "1", 32765, 129)},
      {"a list one byte past it", c4 + SizedList("c", "1", 32766, 129)},
      {"a hashed list exactly within its buffer", factions + SizedList("t", "nk", 65533, 200)},
      {"a hashed list one byte past it", factions + SizedList("t", "nk", 65534, 200)},
  };
  kvtest::TempFolder folder;
  int index = 0;
  // The running index gives each row its own file name within the one folder.
  for (const ReaderRow& row : rows) ExpectPlatformAnswers(folder, row, index++);
}

TEST_F(SettingsTest, EveryEncodingAndLineEndGivesTheSameSettings) {
  const ReaderRow rows[] = {
      {"LF", HandWritten("\n")},
      {"CRLF", HandWritten("\r\n")},
      {"CR", HandWritten("\r")},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + HandWritten("\r\n")},
      {"UTF-16LE with its mark", Utf16(HandWritten("\r\n"))},
      {"UTF-16LE with its mark, CR", Utf16(HandWritten("\r"))},
  };
  for (const ReaderRow& row : rows) {
    SCOPED_TRACE(row.name);
    Load(row.bytes);
    // The section has two entries, c4_pack and m07. The comment and the empty line between them
    // must not count, and m07 must lose the blanks around it.
    ASSERT_EQ(mod_Config.throwableC4Count, 2u);
    EXPECT_EQ(mod_Config.throwableC4Hashes[0], TemplateNameHash("c4_pack"));
    EXPECT_EQ(mod_Config.throwableC4Hashes[1], TemplateNameHash("m07"));
    EXPECT_EQ(mod_Config.throwableC4Values[1], 1);
    ASSERT_EQ(mod_Config.voicePackCount, 1u);
    EXPECT_EQ(mod_VoicePackValue(TemplateNameHash("soldier")), TemplateNameHash("voices"));
    EXPECT_EQ(mod_SupportFaction(TemplateNameHash("tank")), kModFactionNk);
    // The file says "0" in quotes. If the quotes were kept, the strict switch would have ended the
    // run instead of reading as off.
    EXPECT_EQ(mod_Config.permadeath, 0u);
  }
  // A UTF-16 file is read, so its faults end the run as they would in any other form.
  ExpectFatal(Utf16("[Mods]\r\nthrowable_c4=yes\r\n"),
              "[mod-compatibility] Gameplay feature switches must be 0 or 1.");
  // Here the lines end with CR alone, so the echoed entry also shows that the line was cut at the
  // right place.
  ExpectFatal(Utf16("[Mods]\rfaction_support=1\r[SupportFactions]\rtank=rebels\r"),
              "[MOD-COMPATIBILITY] Invalid [SupportFactions] entry: tank=rebels");
}

TEST_F(SettingsTest, EchoedLinesShowControlCharactersEscaped) {
  const std::string factions = "[Mods]\nfaction_support=1\n[SupportFactions]\n";
  // A raw escape sequence such as ESC [2J would act on the terminal that shows the message, so
  // control characters are written as \x and two hex digits. In the second row the inner tab is
  // escaped, while the vertical tab at the end is trimmed as a blank and does not appear.
  const std::pair<std::string, std::string> rows[] = {
      {factions + "tank=\x1B[2Jnk\n", "tank=\\x1B[2Jnk"},
      {factions + "tank=n\tk\v\n", "tank=n\\x09k"},
      {factions + "tank=\x7F\x01nk\n", "tank=\\x7F\\x01nk"},
  };
  for (const auto& [text, shown] : rows) {
    SCOPED_TRACE(shown);
    ExpectFatal(text, "[MOD-COMPATIBILITY] Invalid [SupportFactions] entry: " + shown);
  }
}

TEST_F(SettingsTest, BoundariesOfKeysSectionsAndTemplates) {
  // A 255-byte key is no identifier too long.
  Load("[Mods]\r\nfaction_support=1\r\n[SupportFactions]\r\n" + std::string(255, 't') + "=nk\r\n");
  // The 255-byte key is found by its hash. One byte more ends the run with "identifier too long".
  EXPECT_EQ(mod_SupportFaction(TemplateNameHash(std::string(255, 't'))), kModFactionNk);
  // Sections exactly within their buffers are read whole; a byte more is refused.
  Load("[Mods]\r\nfaction_support=1\r\n[SupportFactions]\r\n" +
       SizedList("t", "nk", 65533, 200));
  // `SizedList` makes 65533 / 200 = 327 lines, so an equal count shows that no line was lost at
  // the end of the buffer.
  EXPECT_EQ(mod_Config.supportFactionCount, 65533u / 200);
  ExpectFatal("[Mods]\r\nfaction_support=1\r\n[SupportFactions]\r\n" +
                  SizedList("t", "nk", 65534, 200),
              "[MOD-COMPATIBILITY] Invalid [SupportFactions] entry: section too large");
  Load("[Mods]\r\nthrowable_c4=1\r\n[ThrowableC4]\r\n" + SizedList("c", "1", 32765, 129));
  // 32765 / 129 gives 253 entries, and the refused list of 32766 bytes has 254 lines of 129 bytes.
  // Both stay below 257 entries, so only the size can decide.
  EXPECT_EQ(mod_Config.throwableC4Count, 32765u / 129);
  ExpectFatal("[Mods]\r\nthrowable_c4=1\r\n[ThrowableC4]\r\n" + SizedList("c", "1", 32766, 129),
              "[mod-compatibility] [ThrowableC4] is too large.");
  // Stun 0 beside throwable C4 1 for the same template is no conflict.
  Load("[Mods]\r\nthrowable_c4=1\r\nimpact_stun_ammo=1\r\n[ThrowableC4]\r\nshell=1\r\n"
       "[ImpactStunAmmo]\r\nSHELL=0\r\n");
  EXPECT_EQ(mod_ThrowableC4Value(TemplateNameHash("shell")), 1u);
  // The entry with the value 0 is stored all the same. The conflict therefore depends on the value
  // and not on the template being listed twice.
  EXPECT_EQ(mod_Config.impactStunAmmoCount, 1u);
  EXPECT_EQ(mod_ImpactStunAmmoValue(TemplateNameHash("shell")), 0u);
}

TEST(SettingsPath, LimitsOfTheProgramAndTheSettingsPath) {
  // "C:\" and a folder name of `folder` characters, then the program's name.
  struct Row {
    size_t folder;
    const wchar_t* program;
    size_t programLength;
    size_t settingsLength;
    bool read;
  };
  // Two limits apply separately: neither the program's path nor the settings path may exceed 259
  // characters, as the 260 of `MAX_PATH` include the NUL. With a folder of 235 characters the
  // settings path takes 3 + 235 + 21 = 259 and passes, and with 236 it takes 260. The longer
  // program name reaches the first limit instead: at 221 the settings path would need only 245,
  // but the program's path has 260.
  const Row rows[] = {
      {235, L"kestrion_velko.exe", 257, 259, true},
      {236, L"kestrion_velko.exe", 258, 260, false},
      {220, L"kestrion_velko_with_a_long_name.exe", 259, 244, true},
      {221, L"kestrion_velko_with_a_long_name.exe", 260, 245, false},
  };
  for (const Row& row : rows) {
    const std::wstring folder = L"C:\\" + std::wstring(row.folder, L'f');
    const std::wstring program = folder + L"\\" + row.program;
    SCOPED_TRACE(kvtest::Utf8(program));
    // This checks the table itself, so a changed name or folder length cannot quietly move a row
    // away from its limit.
    ASSERT_EQ(program.size(), row.programLength);
    const std::optional<std::wstring> path = mod_CompatibilityPathFor(program);
    EXPECT_EQ(path.has_value(), row.read);
    if (path.has_value()) {
      EXPECT_EQ(path->size(), row.settingsLength);
      EXPECT_EQ(*path, folder + L"\\modcompatibility.ini");
    }
  }
}

// 40 MB of short lines, wherever they stand, are read within a small heap; an allocation that
// fails anywhere ends the run with exit 86 and its line.
TEST_F(SettingsTest, LargeFilesAreReadWithinASmallHeap) {
  std::string lines;
  // One reservation slightly above the final size spares the parent repeated growth and copying.
  // The loop stops with the first line that reaches 40 MiB, so the rest of the reservation is
  // enough.
  lines.reserve(41u << 20);
  for (uint32_t i = 0; lines.size() < (40u << 20); ++i) lines += "k" + std::to_string(i) + "=1\r\n";
  struct Row {
    const char* name;
    std::string text;
    std::string fatal;  // empty: loads
  };
  // The lines are placed where they are skipped, where only a few keys are looked for, and where
  // the whole section is wanted. Only the last case may end the run. Its verdict must be the
  // section's size and not "out of memory", so the reader may not gather the 40 MiB before it
  // refuses them.
  const Row rows[] = {
      {"in a section no setting reads",
       "[Mods]\r\nthrowable_c4=1\r\n[ThrowableC4]\r\nc4=1\r\n[Other]\r\n" + lines, ""},
      {"in the switches' section", "[Mods]\r\nthrowable_c4=1\r\n" + lines, ""},
      {"with CR line ends", Replaced("[Mods]\r\nthrowable_c4=1\r\n[Other]\r\n" + lines, "\r\n", "\r"),
       ""},
      {"in a section read whole",
       "[Mods]\r\nfaction_support=1\r\n[SupportFactions]\r\n" + lines,
       "[MOD-COMPATIBILITY] Invalid [SupportFactions] entry: section too large"},
  };
  // The cap applies to the child alone, while the parent holds several copies of the text. It is
  // twice the peak allowed below, so a load that uses somewhat too much fails with its measured
  // number instead of running out of memory.
  constexpr size_t kCap = 2u << 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(folder_.WriteFile(L"modcompatibility.ini", row.text));
    const ChildResult run = kvtest::RunChild(
        "LoadSettingsFileWithinHeapCap",
        {{kIniVariable, kvtest::Utf8(folder_.Join(L"modcompatibility.ini"))},
         {kHeapCapVariable, std::to_string(kCap)},
         {kModQuietExitSwitch, "1"}},
        L"", 180000);
    ASSERT_TRUE(run.started);
    if (!row.fatal.empty()) {
      EXPECT_EQ(run.exitCode, kModExitCode) << run.standardError;
      EXPECT_EQ(kvtest::Lines(run.standardError), std::vector<std::string>{row.fatal});
      continue;
    }
    EXPECT_EQ(run.exitCode, 0u) << run.standardError;
    const std::vector<std::string> out = kvtest::Lines(run.standardOutput);
    ASSERT_EQ(out.size(), 1u) << run.standardOutput;
    // The prefix is checked before the number is read: 12 is the length of "loaded peak=", and the
    // parse starts right behind it.
    ASSERT_EQ(out[0].rfind("loaded peak=", 0), 0u) << out[0];
    const size_t peak = std::strtoull(out[0].c_str() + 12, nullptr, 10);
    EXPECT_LT(peak, size_t{1} << 20) << "bytes held at once";
  }
}

TEST_F(SettingsTest, AnAllocationThatFailsEndsWith86) {
  // Caps from far too small up to enough: each run either loads or ends with the one line.
  ASSERT_TRUE(folder_.WriteFile(
      L"modcompatibility.ini", "[Mods]\r\nfaction_support=1\r\npermanent_contract_failure=1\r\n"
                               "[SupportFactions]\r\n" + SizedList("t", "nk", 60000, 200) +
                               "[PermanentContractFailure]\r\n" + NumberedLines("m", 400, "1")));
  uint32_t refused = 0;
  bool loaded = false;
  // The cap grows by a quarter each time, from 4096 to 5120 to 6400 and so on, which gives at most
  // 32 runs up to 4 MiB. The small steps make the failure hit different allocations along the
  // load. The loop ends with the first cap that is large enough.
  for (size_t cap = 4096; cap <= (4u << 20) && !loaded; cap += cap / 4) {
    SCOPED_TRACE(cap);
    const ChildResult run = kvtest::RunChild(
        "LoadSettingsFileWithinHeapCap",
        {{kIniVariable, kvtest::Utf8(folder_.Join(L"modcompatibility.ini"))},
         {kHeapCapVariable, std::to_string(cap)},
         {kModQuietExitSwitch, "1"}});
    ASSERT_TRUE(run.started);
    if (run.exitCode == 0) {
      loaded = true;
      EXPECT_EQ(kvtest::Lines(run.standardOutput).size(), 1u) << run.standardOutput;
      continue;
    }
    ++refused;
    // Any other exit code, such as that of a crash or an exception nobody caught, fails here. Only
    // a full load or this orderly end is accepted.
    EXPECT_EQ(run.exitCode, kModExitCode) << run.standardError;
    EXPECT_EQ(kvtest::Lines(run.standardError),
              std::vector<std::string>{"[mod-compatibility] out of memory"});
  }
  // Without this check, a load that failed at every cap would still pass.
  EXPECT_TRUE(loaded);
  // At least four caps must have been refused, so the test fails if the load ever needs so little
  // memory that the first caps are already enough.
  EXPECT_GT(refused, 3u);
}

}  // namespace
