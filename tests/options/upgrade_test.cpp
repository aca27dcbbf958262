// PS2 UPGRADES over synthetic guest memory and a counting arena: the patched weapon banks byte by
// byte, the checks that leave a bank alone, the shell repair, the WAVE parser, the sounds and the
// texture of the program's own resources, and the preview-log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kv_release_constants.h"
#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "runtime/options/options.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/hook_recorder.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/fixtures/sound_bank.h"
#include "tests/options/options_folder.h"

namespace {

// Each fixture test builds a bank, wave or texture in host memory, writes it into guest memory at
// fixed addresses, calls one options_Upgrade function and then reads the result back through
// GuestMemory. The tables of patched banks, sound slots and texture clones live outside the
// fixture, so it resets them around each test. Patching comes first: the cue choice and the sound
// attachment work on the copy a patch returned, and the texture tests need a replacement callback
// set before the bind. Expected values are computed from the builder's layout plus the shift the
// patch applies. The log test runs in a child process and compares the text that child prints.
constexpr uint32_t kBank = 0x200000;
// The word sits 16 bytes below the bank, clear of the guard word that a later test writes at kBank
// - 4.
constexpr uint32_t kSizeRef = 0x1FFFF0;

// These readers go through memcpy because bank fields sit at arbitrary byte offsets, where a cast
// pointer could be misaligned.
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
float F32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

class Upgrade : public ::testing::Test {
 protected:
  // The guest memory is new for each test while the upgrade's tables outlive it, so guest
  // addresses remembered from an earlier test have to go before the first patch.
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    options_UpgradeReset();
    options_SetTextureReplacement(nullptr);
  }
  void TearDown() override {
    options_UpgradeReset();
    options_SetTextureReplacement(nullptr);
  }
  // Puts the bank at kBank with its size in kSizeRef and patches it.
  uint32_t Patch(const std::vector<uint8_t>& bank) {
    memory_.Write(kBank, bank.data(), static_cast<uint32_t>(bank.size()));
    memory_.WriteU32(kSizeRef, static_cast<uint32_t>(bank.size()));
    // Returns the copy's guest address, or kBank itself when the bank was left alone; on success
    // kSizeRef then holds the copy's size. A second call overwrites the bank at kBank, but not the
    // copies made before.
    return options_UpgradePatchSoundBank(kBank, kSizeRef);
  }
  kvtest::GuestMemory memory_;
};

// The patch compares digests first, so the other tests mean something only while the builder's
// output matches the release constants. Should the builder change, this test fails first and
// points at the cause.
TEST_F(Upgrade, SyntheticBanksCarryTheBuildsDigests) {
  const std::vector<uint8_t> autoca = kvtest::BuildSoundBank(kvtest::AutocannonBank());
  const std::vector<uint8_t> dragun = kvtest::BuildSoundBank(kvtest::DragonGunBank());
  ASSERT_EQ(autoca.size(), 400u);
  ASSERT_EQ(dragun.size(), 608u);
  EXPECT_EQ(options_Fnv1a32(autoca.data(), autoca.size()), KV_RELEASE_UPGRADE_AUTOCA_DIGEST);
  EXPECT_EQ(options_Fnv1a32(dragun.data(), dragun.size()), KV_RELEASE_UPGRADE_DRAGUN_DIGEST);
  // The published FNV-1a value for "a" checks the hash function apart from the banks.
  EXPECT_EQ(options_Fnv1a32(reinterpret_cast<const uint8_t*>("a"), 1), 0xE40C292Cu);
}

// The copy gains a 20-byte cue record and a 20-byte sound record. Cue records start at 0x38 and
// stay put, old sound records move by 20 behind the new cue, and whatever follows them moves by
// 40. Every offset stored in the bank has to follow its target by that same amount.
TEST_F(Upgrade, AutocannonCopyGainsTheFiringCueAndKeepsEveryOffsetPointingAtItsBytes) {
  kvtest::SyntheticBankLayout layout;
  const std::vector<uint8_t> bank = kvtest::BuildSoundBank(kvtest::AutocannonBank(), &layout);
  const uint32_t copy = Patch(bank);
  ASSERT_NE(copy, kBank);
  // One block holds the whole copy.
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 1u);
  const uint8_t* d = memory_.At(copy);
  const uint32_t size = memory_.ReadU32(kSizeRef);
  // L = (400 + 54) & ~3 = 452, P = 460, the copy ends at P + 52.
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(U32(d + 0x14), size);
  EXPECT_EQ(kvtest::ArenaLastRequest(), size);
  EXPECT_EQ(U16(d + 0x1C), 4);  // S + 1
  EXPECT_EQ(U16(d + 0x1E), 4);  // n + 1
  for (uint32_t offset = 0x08; offset <= 0x10; offset += 4)
    EXPECT_EQ(U32(d + offset), U32(bank.data() + offset) + 40) << offset;
  // The old cues still name their texts; the new one is "__ps2_fire" in its hash slot.
  const char* names[] = {"fire", "spin", "burst", "__ps2_fire"};
  for (uint32_t cue = 0; cue < 4; ++cue)
    EXPECT_STREQ(reinterpret_cast<const char*>(d + U32(d + 0x38 + 20 * cue + 4)), names[cue]);
  // The new text goes right behind the old bytes: 400 + 40 = 440. With its terminator it takes 11
  // bytes up to 451, which rounds up to the list table at 452.
  EXPECT_EQ(U32(d + 0x38 + 60 + 4), 440u);
  // 61 is the bank's hash modulus, and 0xA19AF8 % 61 is 26.
  EXPECT_EQ(U16(d + 0x38 + 60 + 0x0E), 0xA19AF8u % 61);
  // Sound index 3 is the appended sound, because the three old ones keep 0 to 2.
  EXPECT_EQ(U16(d + 0x38 + 60 + 0x02), 3);
  // Eight bytes from +6 come from cue 2, the template, and end just before the hash slot at +0x0E,
  // which has to differ.
  EXPECT_EQ(std::memcmp(d + 0x38 + 60 + 6, bank.data() + 0x38 + 40 + 6, 8), 0);
  // Every command's bank offset still reaches the same record bytes.
  for (uint32_t word : layout.offsetWords) {
    const uint32_t target = U32(bank.data() + word);
    EXPECT_EQ(U32(d + word + 40), target + 40);
    EXPECT_EQ(std::memcmp(d + target + 40, bank.data() + target, 40), 0) << word;
  }
  // Old sounds: records 20 bytes later, list tables and lists 40 later, same commands.
  for (uint32_t sound = 0; sound < 3; ++sound) {
    const uint8_t* record = d + 0x38 + 80 + 20 * sound;
    EXPECT_EQ(U32(record), layout.listTables[sound] + 40);
    // A list table word keeps the list's offset in its upper 24 bits and the command count in its
    // low byte, hence the shift by 8.
    EXPECT_EQ(U32(d + U32(record)) >> 8, layout.firstLists[sound] + 40);
  }
  // The new sound: the template's record with its own two lists.
  const uint8_t* sound = d + 0x38 + 80 + 60;
  const uint8_t* templateSound = bank.data() + layout.soundRecords + 40;
  EXPECT_EQ(U32(sound), 452u);
  EXPECT_EQ(sound[8], 2);
  // The mask keeps bits 0 to 3 and 9 to 15 of the template's word and clears bits 4 to 8; the OR
  // then sets the low four bits.
  EXPECT_EQ(U16(sound + 4), (U16(templateSound + 4) & 0xFE0F) | 0x000F);
  EXPECT_EQ(U16(sound + 0x0C), U16(templateSound + 0x0C));
  // Two table words fill 452 to 459, so the first list starts at 460. Its two commands take 16 +
  // 24 bytes, which puts the second list at 500, and that one's single 12-byte command ends at
  // 512, the size of the copy.
  EXPECT_EQ(U32(d + 452), (460u << 8) | 2);
  EXPECT_EQ(U32(d + 456), (500u << 8) | 1);
  const uint32_t head[4] = {5, 0x000A1008, 0xE700E700, 0x0003E801};
  EXPECT_EQ(std::memcmp(d + 460, head, 16), 0);
  // The second command is the first command of the template sound with a few bytes replaced. It is
  // rebuilt here from the original bank, so an unexpected change in the rest of its 24 bytes shows
  // up.
  std::vector<uint8_t> command(bank.begin() + layout.firstLists[2],
                               bank.begin() + layout.firstLists[2] + 24);
  std::memcpy(command.data() + 8, d + layout.firstLists[2] + 40 + 8, 4);  // its shifted offset
  command[6] = command[7] = 0;
  command[14] = 0x88;
  command[15] = 0;
  EXPECT_EQ(std::memcmp(d + 476, command.data(), 24), 0);
  const uint32_t tail[3] = {0, 4, 0x0001002A};
  EXPECT_EQ(std::memcmp(d + 500, tail, 12), 0);

  // A second load of the same bank gets the same copy, with no second block.
  memory_.WriteU32(kSizeRef, 400);
  EXPECT_EQ(options_UpgradePatchSoundBank(kBank, kSizeRef), copy);
  EXPECT_EQ(memory_.ReadU32(kSizeRef), size);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 1u);
}

// Unlike the autocannon's, this sound needs a 40-byte record of its own, and sounds name records
// by index. The record must therefore lie a whole number of 40-byte steps from the first one,
// which can leave a gap after the list table. For the table itself, (608 + 54) & ~3 = 660, and
// four words later comes 676.
TEST_F(Upgrade, DragonGunCopyGainsItsOwnRecordAndFourLists) {
  kvtest::SyntheticBankLayout layout;
  const std::vector<uint8_t> bank = kvtest::BuildSoundBank(kvtest::DragonGunBank(), &layout);
  const uint32_t copy = Patch(bank);
  ASSERT_NE(copy, kBank);
  const uint8_t* d = memory_.At(copy);
  // L = 660, P = 676; the records start 40 later than in the bank; Y is the first record slot at
  // or after P, X = Y + 40.
  const uint32_t records = layout.recordBase + 40;
  // Rounds the distance up to a multiple of 40: a distance of 376 would give 415 / 40 = 10 slots,
  // or 400 bytes.
  const uint32_t y = records + (676 - records + 39) / 40 * 40;
  const uint32_t x = y + 40;
  // The four lists take 44 + 44 + 44 + 28 = 160 bytes behind the record.
  EXPECT_EQ(memory_.ReadU32(kSizeRef), x + 160);
  EXPECT_EQ(U32(d + 0x14), x + 160);
  EXPECT_EQ(U16(d + 0x1C), 5);
  EXPECT_EQ(U16(d + 0x1E), 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(d + U32(d + 0x38 + 80 + 4)), "__ps2_fire");
  // Five cue records take 100 bytes and the four old sounds 80.
  const uint8_t* sound = d + 0x38 + 100 + 80;
  EXPECT_EQ(U32(sound), 660u);
  EXPECT_EQ(sound[8], 4);
  // The index counts from the shifted start of the records, so it is the same number whether taken
  // in the bank or in the copy.
  EXPECT_EQ(U16(sound + 0x0C), (y - records) / 40);
  // Its record: the template's record 2 with two new floats.
  std::vector<uint8_t> record(bank.begin() + layout.recordBase + 80,
                              bank.begin() + layout.recordBase + 120);
  // The two floats are taken over from the copy so that memcmp checks the other 32 bytes; their
  // values are checked separately below.
  std::memcpy(record.data() + 8, d + y + 8, 4);
  std::memcpy(record.data() + 0x14, d + y + 0x14, 4);
  EXPECT_EQ(std::memcmp(d + y, record.data(), 40), 0);
  EXPECT_EQ(F32(d + y + 8), 25.0f);
  EXPECT_EQ(F32(d + y + 0x14), 1.0f);
  const uint32_t lists[4] = {(x << 8) | 3, ((x + 44) << 8) | 3, ((x + 88) << 8) | 3,
                             ((x + 132) << 8) | 2};
  EXPECT_EQ(std::memcmp(d + 660, lists, 16), 0);
  // List 0: sound 2's first 44 command bytes (its offset shifted), +0x0A = 0xFC00.
  std::vector<uint8_t> first(d + layout.firstLists[2] + 40, d + layout.firstLists[2] + 84);
  first[0x0A] = 0x00;
  first[0x0B] = 0xFC;
  EXPECT_EQ(std::memcmp(d + x, first.data(), 44), 0);
  const uint32_t list3[7] = {4, 0x000A1408, 0x02220000, 0x0003E801, 0x6400, 4, 0};
  EXPECT_EQ(std::memcmp(d + x + 132, list3, 28), 0);
  // The last word of the third list, at +40 of its 44 bytes.
  EXPECT_EQ(U32(d + x + 88 + 40), 0x0001002Au);
}

// A bank the upgrade does not recognise, or one whose records would leave it, is left as it was:
// same address, size reference untouched, no block, the bytes around it intact.
TEST_F(Upgrade, BanksThatFailACheckAreReturnedUnchanged) {
  const std::vector<uint8_t> good = kvtest::BuildSoundBank(kvtest::AutocannonBank());
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
    bool testDigest;  // the row's digest is set to the edited bank's, as if it were retail
  };
  // Apart from the first, the cases give row 0 the edited bank's digest. Without that the digest
  // check would refuse them all and the checks behind it would never run. The bad list table
  // offset is 0x1F0 = 496, beyond the 400 bytes.
  const Case cases[] = {
      {"one byte changed", [](std::vector<uint8_t>& b) { b[300] ^= 1; }, false},
      {"another name", [](std::vector<uint8_t>& b) { b[0x28] = 'x'; }, true},
      {"65535 sounds", [](std::vector<uint8_t>& b) { b[0x1C] = b[0x1D] = 0xFF; }, true},
      {"hash modulus 0", [](std::vector<uint8_t>& b) { b[0x1A] = b[0x1B] = 0; }, true},
      {"a command past the end",
       [](std::vector<uint8_t>& b) {
         // The first sound's first command claims 255 payload bytes.
         const uint32_t table = U32(b.data() + 0x38 + 60);
         // The table word shifted right by 8 is the list's offset, and the payload length is the
         // byte at +4 of the command.
         b[(U32(b.data() + table) >> 8) + 4] = 0xFF;
       },
       true},
      {"a list table past the end",
       [](std::vector<uint8_t>& b) { std::memcpy(b.data() + 0x38 + 60, "\xF0\x01\x00\x00", 4); },
       true},
      {"a template sound past the sounds", [](std::vector<uint8_t>& b) { b[0x38 + 40 + 2] = 9; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset also brings back the digest a previous case put in row 0; the good bank patched at the
    // end of this test depends on it.
    options_UpgradeReset();
    kvtest::ResetHookRecorder();
    std::vector<uint8_t> bank = good;
    c.edit(bank);
    if (c.testDigest) options_UpgradeBanks()[0].digest = options_Fnv1a32(bank.data(), bank.size());
    // Guard words directly before and after the 400 bytes show a write that leaves the bank on
    // either side.
    memory_.WriteU32(kBank - 4, 0xCA11AB1E);
    memory_.WriteU32(kBank + 400, 0xCA11AB1E);
    EXPECT_EQ(Patch(bank), kBank);
    EXPECT_EQ(memory_.ReadU32(kSizeRef), 400u);
    EXPECT_EQ(std::memcmp(memory_.At(kBank), bank.data(), 400), 0);
    EXPECT_EQ(memory_.ReadU32(kBank - 4), 0xCA11AB1Eu);
    EXPECT_EQ(memory_.ReadU32(kBank + 400), 0xCA11AB1Eu);
    EXPECT_EQ(kvtest::ArenaLiveBlocks(), 0u);
  }
  // Sizes and addresses outside guest RAM, and a full arena.
  memory_.WriteU32(0x10000, 0xFFFFFFF0);
  EXPECT_EQ(options_UpgradePatchSoundBank(0x10000, 0x10000), 0x10000u);
  EXPECT_EQ(memory_.ReadU32(0x10000), 0xFFFFFFF0u);
  EXPECT_EQ(options_UpgradePatchSoundBank(kBank, 0xFFFF), kBank);
  // kSizeRef still holds 400, and 0x3FFFF00 + 400 = 0x4000090 lies past the 64 MB mark.
  EXPECT_EQ(options_UpgradePatchSoundBank(0x3FFFF00, kSizeRef), 0x3FFFF00u);
  options_UpgradeReset();
  // Here the bank passes its checks and only the allocation fails. Such a failure must not be
  // remembered, or the bank would stay unpatched after memory is free again.
  kvtest::SetArenaFailing(true);
  EXPECT_EQ(Patch(good), kBank);
  EXPECT_EQ(memory_.ReadU32(kSizeRef), 400u);
  kvtest::SetArenaFailing(false);
  EXPECT_NE(Patch(good), kBank);  // the next load tries again
}

TEST_F(Upgrade, TheOptionChoosesTheNewCueOfAPatchedBank) {
  const uint32_t copy = Patch(kvtest::BuildSoundBank(kvtest::AutocannonBank()));
  // Both banks are loaded at the same guest address, so the address alone must not lead to the
  // autocannon's copy.
  const uint32_t dragun = Patch(kvtest::BuildSoundBank(kvtest::DragonGunBank()));
  ASSERT_NE(copy, kBank);
  ASSERT_NE(dragun, kBank);
  constexpr uint32_t kObject = 0x300000;
  struct Case {
    const char* options;
    uint32_t bank;
    uint32_t cue;
    uint32_t expected;
  };
  // Cue 2 is the one that is redirected, to the index behind the old cues: 3 in a bank that had
  // three, 4 in one that had four. Other cues and banks that are not patched copies pass through,
  // and with the option off so does cue 2, although the copy stays in use.
  const Case cases[] = {
      {"PS2Upgrades=1", copy, 2, 3},   {"PS2Upgrades=1", dragun, 2, 4},
      {"PS2Upgrades=1", copy, 1, 1},   {"PS2Upgrades=1", kBank, 2, 2},
      {"PS2Upgrades=0", copy, 2, 2},   {"PS2Upgrades=0", dragun, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " cue " + std::to_string(c.cue));
    kvtest::AppliedOptions options(c.options);
    ASSERT_TRUE(options.Written());
    // The object's word at +4 is where the lookup finds its bank.
    memory_.WriteU32(kObject + 4, c.bank);
    EXPECT_EQ(options_UpgradeSoundId(kObject, c.cue), c.expected);
  }
  kvtest::AppliedOptions on("PS2Upgrades=1");
  // The first object begins below 0x10000 although its bank word at +4 would not; for the second,
  // 0xFFFFFFFE + 4 wraps to 2. Both have to return the cue they were given.
  EXPECT_EQ(options_UpgradeSoundId(0xFFFC, 2), 2u);
  EXPECT_EQ(options_UpgradeSoundId(0xFFFFFFFE, 2), 2u);
}

// This repair works in place: it changes the mode of one sound from 2 to 0 and makes no copy.
// Since the mode belongs to the sound and not to the cue, a second cue on the same sound would
// change too, so sharing rules the repair out.
TEST_F(Upgrade, ShellRepairStopsStreamingOnlyItsOneUnsharedCue) {
  struct Case {
    const char* what;
    void (*edit)(kvtest::SyntheticBank&);
    uint8_t mode;  // the shell_stream sound's mode afterwards
  };
  const Case cases[] = {
      {"the bank as shipped", [](kvtest::SyntheticBank&) {}, 0},
      {"another cue shares the sound", [](kvtest::SyntheticBank& b) { b.cues[2].sound = 1; }, 2},
      {"a second shell_stream cue", [](kvtest::SyntheticBank& b) { b.cues[0].name = "shell_stream"; },
       2},
      {"another bank name", [](kvtest::SyntheticBank& b) { b.name = "shelf"; }, 2},
      {"not streamed", [](kvtest::SyntheticBank& b) { b.sounds[1].mode = 3; }, 3},
      {"a sound index past the sounds", [](kvtest::SyntheticBank& b) { b.cues[1].sound = 7; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::SyntheticBank shell = kvtest::ShellBank();
    c.edit(shell);
    kvtest::SyntheticBankLayout layout;
    const std::vector<uint8_t> bank = kvtest::BuildSoundBank(shell, &layout);
    ASSERT_FALSE(bank.empty());
    memory_.Write(kBank, bank.data(), static_cast<uint32_t>(bank.size()));
    options_UpgradeCheckShellStreamBank(kBank, static_cast<uint32_t>(bank.size()));
    // Sound 1 is the second 20-byte record, and its mode is the byte at +0x0A.
    EXPECT_EQ(*memory_.At(kBank + layout.soundRecords + 20 + 0x0A), c.mode);
    // Nothing else changes.
    std::vector<uint8_t> after(memory_.At(kBank), memory_.At(kBank) + bank.size());
    // Puts the old mode back so that the comparison covers the remaining bytes.
    after[layout.soundRecords + 20 + 0x0A] = bank[layout.soundRecords + 20 + 0x0A];
    EXPECT_EQ(after, bank);
  }
  // A size that disagrees with the bank's own, or that leaves guest RAM.
  const std::vector<uint8_t> bank = kvtest::BuildSoundBank(kvtest::ShellBank());
  memory_.Write(kBank, bank.data(), static_cast<uint32_t>(bank.size()));
  // The bank is 320 bytes long, so 319 contradicts its own size. In the next call the size is
  // right, but 0x3FFFF00 + 320 = 0x4000040 leaves guest RAM.
  options_UpgradeCheckShellStreamBank(kBank, 319);
  options_UpgradeCheckShellStreamBank(0x3FFFF00, 320);
  EXPECT_EQ(std::memcmp(memory_.At(kBank), bank.data(), bank.size()), 0);
}

// Builds a 44-byte header followed by the data. The RIFF size stays 0, so the accepted cases also
// show that the parser does not depend on it. The data chunk comes last, which the checks on the
// parsed result use.
std::vector<uint8_t> WaveFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                              uint32_t dataBytes, bool extraOddChunk = false) {
  std::vector<uint8_t> out;
  auto put16 = [&](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  auto tagOf = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(t[i]));
  };
  tagOf("RIFF");
  put32(0);
  tagOf("WAVE");
  tagOf("fmt ");
  put32(16);
  put16(tag);
  put16(channels);
  put32(rate);
  put32(rate * channels * bits / 8);
  put16(channels * bits / 8);
  put16(bits);
  if (extraOddChunk) {
    tagOf("LIST");
    // The length says 3 while 4 bytes follow, as RIFF pads chunks to even length. A parser that
    // skips just 3 bytes would look for the data chunk one byte too early.
    put32(3);
    for (uint8_t b : {1, 2, 3, 0}) out.push_back(b);  // three bytes and the pad byte
  }
  tagOf("data");
  put32(dataBytes);
  for (uint32_t i = 0; i < dataBytes; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

TEST(UpgradeWaves, TheParserTakesOnlyMonoSixteenBitPcmOfAUsableRate) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool taken;
  };
  std::vector<uint8_t> pastTheEnd = WaveFile(1, 1, 44100, 16, 64);
  // The data chunk still claims 64 bytes, but 62 are left.
  pastTheEnd.resize(pastTheEnd.size() - 2);
  std::vector<uint8_t> notRiff = WaveFile(1, 1, 44100, 16, 64);
  notRiff[0] = 'X';
  const Case cases[] = {
      {"mono 16-bit 44100 Hz", WaveFile(1, 1, 44100, 16, 64), true},
      {"an odd chunk before the data", WaveFile(1, 1, 22050, 16, 8, true), true},
      {"8000 Hz", WaveFile(1, 1, 8000, 16, 2), true},
      {"48000 Hz", WaveFile(1, 1, 48000, 16, 2), true},
      {"stereo", WaveFile(1, 2, 44100, 16, 64), false},
      {"8-bit", WaveFile(1, 1, 44100, 8, 64), false},
      {"96000 Hz", WaveFile(1, 1, 96000, 16, 64), false},
      {"7999 Hz", WaveFile(1, 1, 7999, 16, 64), false},
      {"an odd data length", WaveFile(1, 1, 44100, 16, 63), false},
      {"no data", WaveFile(1, 1, 44100, 16, 0), false},
      {"not PCM", WaveFile(3, 1, 44100, 16, 64), false},
      {"a chunk past the end", pastTheEnd, false},
      {"not RIFF", notRiff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpgradeWave wave{};
    EXPECT_EQ(options_UpgradeParseWave(c.file.data(), c.file.size(), &wave), c.taken);
    if (c.taken) {
      // With the data at the end of the file, the four bytes before it are the chunk's length. For
      // 64 bytes of data the file has 108 bytes, the length is at 40 and the data at 44.
      EXPECT_EQ(wave.length, U32(c.file.data() + c.file.size() - wave.length - 4));
      // The result points into the caller's buffer, so the file has to outlive the wave.
      EXPECT_EQ(wave.data, c.file.data() + c.file.size() - wave.length);
    }
  }
  // 1048576 bytes are still accepted. The next size tried is 2 bytes more, since an odd length
  // would be refused for another reason.
  std::vector<uint8_t> big = WaveFile(1, 1, 44100, 16, 1048576);
  UpgradeWave wave{};
  EXPECT_TRUE(options_UpgradeParseWave(big.data(), big.size(), &wave));
  big = WaveFile(1, 1, 44100, 16, 1048578);
  EXPECT_FALSE(options_UpgradeParseWave(big.data(), big.size(), &wave));
  EXPECT_FALSE(options_UpgradeParseWave(nullptr, 0, &wave));
}

// The sound object and event the game hands the attachment: sound +0x44 -> +0x14 -> +0x04 is the
// bank, +0x10 the sound record, +0x34 the owner; event +0x74 -> +0x1C the name object (text at +8),
// event +0x56 the k word.
struct SoundEvent {
  uint32_t sound = 0x400000, event = 0;
  // Writes the chain of guest objects for one event. The event's address is the owner plus
  // eventOffset, which is how a case selects the event.
  void Build(const kvtest::GuestMemory& m, uint32_t bank, uint32_t record, uint32_t eventOffset,
             const char* name, uint16_t k, uint8_t nameFlags = 0) {
    constexpr uint32_t kOwner = 0x410000;
    event = kOwner + eventOffset;
    m.WriteU32(sound + 0x44, 0x420000);
    m.WriteU32(0x420000 + 0x14, 0x430000);
    m.WriteU32(0x430000 + 0x04, bank);
    m.WriteU32(sound + 0x10, record);
    m.WriteU32(sound + 0x34, kOwner);
    m.WriteU32(event + 0x74, 0x440000);
    m.WriteU32(0x440000 + 0x1C, 0x450000);
    *m.At(0x450000) = nameFlags;
    std::memcpy(m.At(0x450008), name, std::strlen(name) + 1);
    std::memcpy(m.At(event + 0x56), &k, 2);
    // Fills +0x60 to +0x73, the 20 bytes an attachment writes, and stops right before the name
    // pointer at +0x74. Any 0xEE left there shows an untouched event.
    std::memset(m.At(event + 0x60), 0xEE, 20);
  }
};

// Address of the sound record that the patch appended, from the counts before patching. For the
// autocannon that is 0x38 + 80 + 60 = 196 bytes into the copy.
uint32_t NewSoundRecord(uint32_t copy, uint32_t cues, uint32_t sounds) {
  return copy + 0x38 + 20 * (cues + 1) + 20 * sounds;
}

TEST_F(Upgrade, ChosenEventsGetTheProgramsOwnSounds) {
  const uint32_t autoca = Patch(kvtest::BuildSoundBank(kvtest::AutocannonBank()));
  const uint32_t dragun = Patch(kvtest::BuildSoundBank(kvtest::DragonGunBank()));
  const std::vector<uint8_t> cannon = kvtest::BuildSoundBank(kvtest::CannonBank());
  constexpr uint32_t kCannon = 0x380000;
  memory_.Write(kCannon, cannon.data(), static_cast<uint32_t>(cannon.size()));
  // The patched banks are recognised by this record, not by the option.
  const uint32_t dragunSound = NewSoundRecord(dragun, 4, 4);
  const uint32_t autocaSound = NewSoundRecord(autoca, 3, 3);
  struct Case {
    const char* what;
    const char* options;
    uint32_t bank, record, eventOffset;
    const char* name;
    uint16_t k;
    uint8_t nameFlags;
    int slot;  // -1: the event is left alone
  };
  // With a patched bank the option no longer matters, because playing the new sound already means
  // that the new cue was chosen; those cases therefore attach with the option off. The cannon bank
  // has no patched copy, so there the option decides and the record address can be anything.
  const Case cases[] = {
      {"dragon gun ignition", "PS2Upgrades=0", dragun, dragunSound, 0x198, "w_dragun", 0, 0, 0},
      {"dragon gun combat", "PS2Upgrades=0", dragun, dragunSound, 0x110, "combat", 42, 0, 1},
      {"dragon gun at another event", "PS2Upgrades=1", dragun, dragunSound, 0x120, "combat", 42, 0, -1},
      {"dragon gun, k 1", "PS2Upgrades=1", dragun, dragunSound, 0x198, "w_dragun", 1, 0, -1},
      {"dragon gun, an old sound", "PS2Upgrades=1", dragun, dragunSound - 20, 0x198, "w_dragun", 0,
       0, -1},
      {"autocannon combat", "PS2Upgrades=0", autoca, autocaSound, 0x30, "combat", 42, 0, 1},
      {"autocannon, k 41", "PS2Upgrades=1", autoca, autocaSound, 0x30, "combat", 41, 0, -1},
      {"20 mm cannon, option on", "PS2Upgrades=1", kCannon, 0x12345, 0x30, "combat", 42, 0, 1},
      {"20 mm cannon, option off", "PS2Upgrades=0", kCannon, 0x12345, 0x30, "combat", 42, 0, -1},
      {"a name object with bit 0", "PS2Upgrades=1", kCannon, 0x12345, 0x30, "combat", 42, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::AppliedOptions options(c.options);
    SoundEvent e;
    e.Build(memory_, c.bank, c.record, c.eventOffset, c.name, c.k, c.nameFlags);
    options_UpgradeAttachSound(e.sound, e.event);
    if (c.slot < 0) {
      // The first and the last of the five words.
      EXPECT_EQ(memory_.ReadU32(e.event + 0x60), 0xEEEEEEEEu);
      EXPECT_EQ(memory_.ReadU32(e.event + 0x70), 0xEEEEEEEEu);
      continue;
    }
    const UpgradeSoundSlot& slot = options_UpgradeSlots()[c.slot];
    ASSERT_NE(slot.address, 0u);
    EXPECT_EQ(slot.rate, 22050u);
    // The rate starts at bit 5: 22050 << 5 is 0xAC440, which makes the whole word 0x800AC444.
    EXPECT_EQ(memory_.ReadU32(e.event + 0x60), (22050u << 5) | 0x80000004u);
    EXPECT_EQ(memory_.ReadU32(e.event + 0x64), slot.address);
    EXPECT_EQ(memory_.ReadU32(e.event + 0x68), slot.length);
    EXPECT_EQ(memory_.ReadU32(e.event + 0x6C), 0u);
    EXPECT_EQ(memory_.ReadU32(e.event + 0x70), 0u);
    // The recogniser finds the sound from the record the event now holds.
    EXPECT_EQ(options_UpgradeFindSound(e.event + 0x5C), slot.address);
  }
  // Each sound was copied once; the two program sounds differ.
  const UpgradeSoundSlot* slots = options_UpgradeSlots();
  EXPECT_NE(slots[0].length, slots[1].length);
  // Several cases used the same slot, yet the sounds add just two blocks.
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 4u);  // two banks, two sounds
  // Indexes past the two slots used above return 0 and allocate nothing.
  EXPECT_EQ(options_UpgradeLoadSound(2), 0);
  EXPECT_EQ(options_UpgradeLoadSound(3), 0);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 4u);
  // A record of another length or format is not ours.
  constexpr uint32_t kRecord = 0x460000;
  memory_.WriteU32(kRecord + 4, (22050u << 5) | 0x80000004u);
  memory_.WriteU32(kRecord + 8, slots[1].address);
  memory_.WriteU32(kRecord + 12, slots[1].length);
  EXPECT_EQ(options_UpgradeFindSound(kRecord), slots[1].address);
  // The address alone is not enough: a record with the right address but a length 2 bytes short,
  // or a rate of 44100, is refused.
  memory_.WriteU32(kRecord + 12, slots[1].length - 2);
  EXPECT_EQ(options_UpgradeFindSound(kRecord), 0u);
  memory_.WriteU32(kRecord + 12, slots[1].length);
  memory_.WriteU32(kRecord + 4, (44100u << 5) | 0x80000004u);
  EXPECT_EQ(options_UpgradeFindSound(kRecord), 0u);
  // The word at +8 of this record would start exactly at 0x4000000.
  EXPECT_EQ(options_UpgradeFindSound(0x3FFFFF8), 0u);
}

// What the replacement callback was last given, how often it ran, and the answer it returns; false
// plays a registration that is refused.
struct Registered {
  uint32_t address = 0, width = 0, height = 0, calls = 0;
  const void* pixels = nullptr;
  bool answer = true;
};
// Global because the callback is a plain function without a context argument. Tests assign a fresh
// value first, so that calls from an earlier test do not count.
Registered registered;
bool RecordReplacement(uint32_t address, uint32_t width, uint32_t height, const void* pixels) {
  registered.address = address;
  registered.width = width;
  registered.height = height;
  registered.pixels = pixels;
  ++registered.calls;
  return registered.answer;
}

constexpr uint32_t kTexture = 0x500010;
constexpr uint32_t kFormat = 0x500200;

// Distinct bytes in the 100-byte object and the 20-byte format reveal a wrong copy offset. The id
// at +0x24 and the format pointer at +0x44 are written after the fill, which would otherwise
// overwrite them.
void WriteTexture(const kvtest::GuestMemory& m, uint32_t id) {
  for (uint32_t i = 0; i < 100; ++i) *m.At(kTexture + i) = static_cast<uint8_t>(i + 1);
  m.WriteU32(kTexture + 0x24, id);
  m.WriteU32(kTexture + 0x44, kFormat);
  for (uint32_t i = 0; i < 20; ++i) *m.At(kFormat + i) = static_cast<uint8_t>(0x80 + i);
}

// The 512-byte clone holds the object, its format at +112 and an aligned address for texels. At 4
// bytes each, 256 x 256 texels need 262144 bytes and cannot be in it: the address serves to
// identify the texture, while the pixels are passed to the callback as a host pointer.
TEST_F(Upgrade, TheMarkedTextureIsClonedOntoTheProgramsOwnPixels) {
  registered = {};
  options_SetTextureReplacement(RecordReplacement);
  WriteTexture(memory_, kUpgradeTextureId);
  {
    kvtest::AppliedOptions off("PS2Upgrades=0");
    EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);
  }
  kvtest::AppliedOptions on("PS2Upgrades=1");
  const uint32_t clone = options_UpgradeReplaceTexture(kTexture);
  ASSERT_NE(clone, kTexture);
  EXPECT_EQ(kvtest::ArenaLastRequest(), 512u);
  const uint8_t* c = memory_.At(clone);
  // The first 100 bytes, +0x44 pointing at the copied format, whose data address is the aligned
  // texel block inside the clone.
  EXPECT_EQ(std::memcmp(c, memory_.At(kTexture), 0x44), 0);
  EXPECT_EQ(U32(c + 0x44), clone + 112);
  EXPECT_EQ(std::memcmp(c + 0x48, memory_.At(kTexture + 0x48), 100 - 0x48), 0);
  EXPECT_EQ(c[112], 0x80);
  // Rounds clone + 256 up to a multiple of 128. A clone at 0x600010 would give 0x600180. The
  // result is at most clone + 383 and so stays inside the 512 bytes.
  const uint32_t data = (clone + 0x17F) & ~0x7Fu;
  EXPECT_EQ(U32(c + 116), data);
  EXPECT_EQ(std::memcmp(c + 120, memory_.At(kFormat + 8), 12), 0);
  EXPECT_EQ(registered.address, data);
  EXPECT_EQ(registered.width, 256u);
  EXPECT_EQ(registered.height, 256u);
  ASSERT_NE(registered.pixels, nullptr);
  // The first texel is opaque: its top byte is the alpha.
  EXPECT_EQ(static_cast<const uint32_t*>(registered.pixels)[0] >> 24, 0xFFu);
  // Made once; another texture passes through.
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), clone);
  EXPECT_EQ(registered.calls, 1u);
  memory_.WriteU32(kTexture + 0x24, 0x12345678);
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);
  // 0x3FFFFB0 + 100 = 0x4000014, so the object would not fit in guest RAM.
  EXPECT_EQ(options_UpgradeReplaceTexture(0x3FFFFB0), 0x3FFFFB0u);
}

// Two kinds of failure are kept apart. Without memory the registration is not reached and a later
// bind may try again; a refused registration gives the block back and is final until the next
// reset.
TEST_F(Upgrade, AFailedReplacementIsTriedOnceAndLeavesNoBlock) {
  kvtest::AppliedOptions on("PS2Upgrades=1");
  WriteTexture(memory_, kUpgradeTextureId);
  // A full arena is not a failed attempt: the next bind tries again.
  registered = {};
  options_SetTextureReplacement(RecordReplacement);
  kvtest::SetArenaFailing(true);
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);
  kvtest::SetArenaFailing(false);
  registered.answer = false;
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);
  // One call after two binds: the one with the full arena never got as far as the callback.
  EXPECT_EQ(registered.calls, 1u);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 0u);
  // The callback would accept now, but the remembered refusal keeps it from being called.
  registered.answer = true;
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);
  EXPECT_EQ(registered.calls, 1u);

  // The GPU emulation's own table: the clone's texels are registered there; a full table fails.
  options_UpgradeReset();
  // From here the real registration function runs instead of the recorder, after a reset that
  // clears the refusal.
  options_SetTextureReplacement(nv2a_RegisterTextureReplacement);
  TextureOverrideTable& table = nv2a_MutableTextureOverrides();
  const uint32_t before = table.count;
  const uint32_t clone = options_UpgradeReplaceTexture(kTexture);
  ASSERT_NE(clone, kTexture);
  ASSERT_EQ(table.count, before + 1);
  const TextureOverrideRow& row = table.rows[before];
  EXPECT_EQ(row.guestAddress, (clone + 0x17F) & ~0x7Fu);
  EXPECT_EQ(row.width, 256u);
  // Nine levels lead from 256 down to 1.
  EXPECT_EQ(row.levels, 9u);
  // The table belongs to the process, so the added row is taken off again before it can affect
  // later tests.
  table.count = before;
  kvtest::ResetHookRecorder();
  options_UpgradeReset();
  const uint32_t full = table.count;
  // Only the count is raised to the limit; the rows themselves are not touched, so setting it back
  // restores the table.
  table.count = kTextureOverrideRows;
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);
  EXPECT_EQ(kvtest::ArenaLiveBlocks(), 0u);
  table.count = full;
  EXPECT_EQ(options_UpgradeReplaceTexture(kTexture), kTexture);  // remembered as failed
}

// Runs in a child process, without the fixture, and therefore makes its own guest memory. Exit
// codes 2 and 3 tell a log that did not start from one that was not written. The addresses go to
// stderr ahead of the log, since the parent cannot know them beforehand.
KV_CHILD_CASE(UpgradePreviewLines) {
  kvtest::GuestMemory memory;
  kvtest::TempFolder logs;
  if (!host_PreviewLogStart(logs.Path().c_str())) return 2;
  kvtest::AppliedOptions on("PS2Upgrades=1");
  options_SetTextureReplacement(RecordReplacement);
  const std::vector<uint8_t> cannon = kvtest::BuildSoundBank(kvtest::CannonBank());
  memory.Write(0x380000, cannon.data(), static_cast<uint32_t>(cannon.size()));
  SoundEvent e;
  e.Build(memory, 0x380000, 0, 0x30, "combat", 42);
  options_UpgradeAttachSound(e.sound, e.event);
  // The second attachment reuses the sound already loaded, but must still produce a log line.
  options_UpgradeAttachSound(e.sound, e.event);
  WriteTexture(memory, kUpgradeTextureId);
  const uint32_t clone = options_UpgradeReplaceTexture(kTexture);
  // The log has to be written and stopped before its text is read below.
  if (!kvtest::StopPreviewLogWhenWritten(logs.Path().c_str())) return 3;
  std::fprintf(stderr, "clone=%08X slot=%08X bytes=%u\n%s", clone, options_UpgradeSlots()[1].address,
               options_UpgradeSlots()[1].length, kvtest::PreviewLogText(logs.Path().c_str()).c_str());
  return 0;
}

TEST(UpgradeLog, AttachmentsAndTheTextureAreLogged) {
  const kvtest::ChildResult child = kvtest::RunChild("UpgradePreviewLines");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string& text = child.standardError;
  unsigned clone = 0, slot = 0, bytes = 0;
  // The first line supplies the values from which the expected log lines are built.
  ASSERT_EQ(std::sscanf(text.c_str(), "clone=%X slot=%X bytes=%u", &clone, &slot, &bytes), 3);
  char wave[160];
  // The event is the owner at 0x410000 plus the offset 0x30.
  std::snprintf(wave, sizeof wave,
                "sound=00400000 event=00410030 asset=202 bytes=%u rate=22050", bytes);
  size_t first = text.find(wave);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from first + 1 finds a second line and not the same one again.
  EXPECT_NE(text.find(wave, first + 1), std::string::npos) << "logged every time";
  char texture[96];
  std::snprintf(texture, sizeof texture, "M1 replacement=%08X original=%08X", clone, kTexture);
  EXPECT_NE(text.find(texture), std::string::npos) << text;
  EXPECT_NE(text.find("ps2-wave"), std::string::npos);
  EXPECT_NE(text.find("ps2-texture"), std::string::npos);
}

}  // namespace
