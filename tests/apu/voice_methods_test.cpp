// Voice methods through the register window over synthetic guest memory: the lists, envelopes,
// record words, tables and notifiers as one table of cases, then handles and entries past the
// host tables, notifications without a notifier area, and a record at the end of guest memory.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/apu/voice_fixture.h"

namespace kvtest {
namespace {

// One row of the table: the writes are played in order on a new bench, then check looks at
// registers, guest records and host state.
struct MethodCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> methods;  // offset, argument
  std::function<void(VoiceBench&)> check;
};

TEST(ApuVoiceMethods, TableOfMethods) {
  const std::vector<MethodCase> cases = {
      {"antecedent 2 puts the voice at the head of list 1",
       {{0x120, 0x20000}, {0x124, 5}, {0x124, 7}},
       [](VoiceBench& b) {
         // Selector 2 in bits 16 and up of the antecedent picks the second list top, 0x2054 + 12.
         // Each voice-on pushes at the head, so 7 links to 5 and 5 ends the list.
         EXPECT_EQ(b.Reg(0x2060), 7u);
         EXPECT_EQ(b.Field(7, kVoiceLink) & 0xFFFF, 5u);
         EXPECT_EQ(b.Field(5, kVoiceLink) & 0xFFFF, 0xFFFFu);
         EXPECT_EQ(b.Reg(0x2054), 0xFFFFu);
         EXPECT_TRUE((b.Field(7, kVoiceState) >> 21) & 1);
       }},
      {"antecedent 0 inserts after that voice, whatever list it is in",
       {{0x120, 0x30000}, {0x124, 3}, {0x120, 3}, {0x124, 9}},
       [](VoiceBench& b) {
         // Selector 0 makes the low bits a voice handle, so 9 is linked behind 3 and the third
         // list's top stays 3.
         EXPECT_EQ(b.Reg(0x206C), 3u);
         EXPECT_EQ(b.Field(3, kVoiceLink) & 0xFFFF, 9u);
         EXPECT_EQ(b.Field(9, kVoiceLink) & 0xFFFF, 0xFFFFu);
       }},
      {"EA state 3 starts hold at 16 x hold time, EF state 1 delay",
       {{0x2F8, 4}, {0x308, 0x00005000}, {0x30C, 0x00007000}, {0x310, 0x00003000},
        {0x120, 0x10000}, {0x124, 0x31000004}},
       [](VoiceBench& b) {
         // The amplitude count sits in the high half and the filter count in the low half. Hold 3
         // gives 48 and delay 7 gives 112, so the word is 0x00300070; the 5 written through 0x308
         // shows up in neither.
         EXPECT_EQ(b.Field(4, kVoiceCounters), (16u * 3) << 16 | 16u * 7);
         EXPECT_EQ(b.Field(4, kVoiceState) >> 24, 0x31u);
       }},
      {"EA state 0 leaves the count",
       {{0x120, 0x10000}, {0x124, 0x00000004}},
       [](VoiceBench& b) { EXPECT_EQ(b.Field(4, kVoiceCounters), 0x12345678u); }},
      {"0x37C changes the pitch only and voice-on keeps it",
       {{0x2F8, 6}, {0x37C, 0xFC00ABCD}, {0x120, 0x10000}, {0x124, 6}},
       [](VoiceBench& b) {
         // Pitch and the next-voice handle share this word. The argument's low half, 0xABCD, must
         // not reach the handle, and linking the voice must not wipe the pitch.
         EXPECT_EQ(b.Field(6, kVoiceLink) >> 16, 0xFC00u);
         EXPECT_EQ(b.Field(6, kVoiceLink) & 0xFFFF, 0xFFFFu);
       }},
      {"cbo, ebo, ba and lbo keep their top bytes; voice-on keeps the EA level",
       {{0x2F8, 2}, {0x3D8, 0xFF000010}, {0x3DC, 0x123456}, {0x3A0, 0xAB000100},
        {0x3A4, 0x000002}, {0x120, 0x10000}, {0x124, 2}},
       [](VoiceBench& b) {
         // Each row's seeds put 0x77, 0x88 and 0x99 in the top bytes, so a write of the whole word
         // would show. After voice-on the low 24 bits of cbo read 0, not the 0x10 written earlier.
         EXPECT_EQ(b.Field(2, kVoiceCbo), 0x77000000u);
         EXPECT_EQ(b.Field(2, kVoiceEbo), 0x88123456u);
         EXPECT_EQ(b.Field(2, kVoiceBa), 0x99000100u);
         EXPECT_EQ(b.Field(2, kVoiceLbo), 0x000002u);
       }},
      {"0x800 is segment 64's offset word; 0x804 is no segment write",
       {{0x190, 3}, {0x600, 0x1111}, {0x604, 0x2222}, {0x800, 0x3333}, {0x804, 5}},
       [](VoiceBench& b) {
         // 0x190 sets the base entry 3, and segment n's words are at 0x600 + 8n. 0x800 is
         // therefore n = 64, entry 67. The word after it, 0x804, selects an SGE entry instead, so
         // that entry's second word stays 0.
         EXPECT_EQ(b.memory.ReadU32(kTestVpssl + 8 * 3), 0x1111u);
         EXPECT_EQ(b.memory.ReadU32(kTestVpssl + 8 * 3 + 4), 0x2222u);
         EXPECT_EQ(b.memory.ReadU32(kTestVpssl + 8 * (3 + 64)), 0x3333u);
         EXPECT_EQ(b.memory.ReadU32(kTestVpssl + 8 * (3 + 64) + 4), 0u);
         EXPECT_EQ(b.state->current_input_sge, 5u);
       }},
      {"0x808 and 0x1808 write one SGE table with the low 12 bits cleared",
       {{0x804, 2}, {0x808, 0x00123FFF}, {0x1800, 3}, {0x1808, 0x00456ABC}},
       [](VoiceBench& b) {
         EXPECT_EQ(b.memory.ReadU32(kTestSge + 16), 0x00123000u);
         EXPECT_EQ(b.memory.ReadU32(kTestSge + 24), 0x00456000u);
       }},
      {"0x31C with 0xFFFF changes only the field",
       {{0x2F8, 1}, {0x31C, 0x0005}, {0x31C, 0xAAAAFFFF}},
       [](VoiceBench& b) { EXPECT_EQ(b.Field(1, kVoiceHrtf), 0x1234FFFFu); }},
      {"a stream voice's off notifies its current list's slot",
       {{0x128, 8}},
       [](VoiceBench& b) {
         // Voice 8 is seeded as a stream (format bit 24) with current list 1, which is why slot 1
         // is written and slot 0 is not.
         EXPECT_EQ(b.Notifier(8, 1, 14), 1);
         EXPECT_EQ(b.Notifier(8, 1, 15), 1);
         EXPECT_EQ(b.Notifier(8, 0, 15), 0);
         EXPECT_EQ(b.Reg(kApuIsts) & 0x60, 0x60u);
         EXPECT_EQ(b.state->irq_update_requested.load(), 1);
       }},
      {"a buffer voice's off notifies slot 0",
       {{0x124, 10}, {0x128, 10}},
       [](VoiceBench& b) {
         EXPECT_EQ(b.Notifier(10, 0, 15), 1);
         EXPECT_FALSE((b.Field(10, kVoiceState) >> 21) & 1);
       }},
      {"release starts both releases from their rates",
       {{0x2F8, 11}, {0x36C, 5}, {0x318, 0x00030002}, {0x12C, 11}},
       [](VoiceBench& b) {
         // Counts are again 16 times the rate: 2 from the low half of 0x318 gives 32, and 5 from
         // 0x36C gives 80. State 6 in both nibbles is release.
         EXPECT_EQ(b.Field(11, kVoiceCounters), (32u << 16) | 80u);
         EXPECT_EQ(b.Field(11, kVoiceState) >> 24, 0x66u);
         EXPECT_EQ(b.state->voice_lock.words[0].load(), 0u);
       }},
      {"pause, headroom, submix bins, idle voice",
       {{0x140, 0x40000 | 12}, {0x204, 0xF}, {0x280, 0x1D}, {0x2C0, 0x1F020304},
        {0x8000, 0}},
       [](VoiceBench& b) {
         EXPECT_TRUE((b.Field(12, kVoiceState) >> 18) & 1);
         // Headroom keeps three bits: 0xF becomes 7 and 0x1D becomes 5. The four submix bins are
         // packed lowest byte first.
         EXPECT_EQ(b.state->submix_headroom[1], 7);
         EXPECT_EQ(b.state->hrtf_headroom, 5);
         EXPECT_EQ(b.state->hrtf_submix_bins[0], 4);
         EXPECT_EQ(b.state->hrtf_submix_bins[3], 31);
         EXPECT_EQ(b.Reg(kApuFectl), 0u);  // the trap bit is clear
         EXPECT_EQ(b.Reg(0x1300), 0x8000u);
       }},
      {"HRTF taps and delay",
       {{0x160, 2}, {0x400, 0x80C04000}, {0x43C, 0xFE00007F}},
       [](VoiceBench& b) {
         // Taps are signed bytes over 128, left before right, two taps to a word: 0x80C04000
         // unpacks to 0, 0.5, -0.5, -1. The word at 0x43C holds tap 30 in its low half and the
         // delay in its high half as a signed value over 512, so 0xFE00 is -1.
         const HrtfEntry& entry = b.state->hrtf_table[2];
         EXPECT_EQ(entry.left[0], 0.0f);
         EXPECT_EQ(entry.right[0], 0.5f);
         EXPECT_EQ(entry.left[1], -0.5f);
         EXPECT_EQ(entry.right[1], -1.0f);
         EXPECT_EQ(entry.left[30], 127.0f / 128.0f);
         EXPECT_EQ(entry.itd, -1.0f);
       }},
  };
  for (const MethodCase& item : cases) {
    SCOPED_TRACE(item.name);
    VoiceBench b;
    ASSERT_TRUE(b.memory.Ready());
    // The seeds must go in before the methods run, since several rows check which bits survive a
    // write.
    b.SetField(4, kVoiceCounters, 0x12345678);
    b.SetField(2, kVoiceCbo, 0x77000000);
    b.SetField(2, kVoiceEbo, 0x88000000);
    b.SetField(2, kVoiceBa, 0x99000000);
    b.SetField(1, kVoiceHrtf, 0x12340000);
    b.SetField(8, kVoiceFmt, 1u << 24);
    b.state->voice_ssl[8].current_list = 1;
    // Order matters: 0x2F8, 0x120 and 0x190 select what the later writes in the row act on.
    for (const auto& [method, argument] : item.methods) b.Method(method, argument);
    item.check(b);
  }
}

TEST(ApuVoiceMethods, WindowReadsAndTheIdleVoiceTrap) {
  VoiceBench b;
  EXPECT_EQ(apu_RegRead(b.state, 0x20010, 4), 128u);
  EXPECT_EQ(apu_RegRead(b.state, 0x20014, 4), 0u);
  // With this bit set the idle-voice method raises the FECTL bits and asks for an interrupt
  // update; the table row that leaves it clear expects FECTL to stay 0.
  apu_RegWrite(b.state, kApuFeTrapControl, 0x8000, 4);
  b.Method(0x8000, 0);
  EXPECT_EQ(b.Reg(kApuFectl) & 0xFE0, 0xFE0u);
  EXPECT_EQ(b.state->irq_update_requested.load(), 1);
}

TEST(ApuVoiceMethods, HandlesAndEntriesPastTheHostTablesAreIgnored) {
  for (uint32_t handle : {0x100u, 0xFFFEu}) {
    SCOPED_TRACE(handle);
    VoiceBench b;
    // The snapshot spans 1024 records of 128 bytes, so it would catch a write to record 0x100, and
    // one to a handle cut down to its low byte.
    const std::vector<uint8_t> before(b.memory.At(kTestVpv), b.memory.At(kTestVpv) + 0x20000);
    b.Method(0x120, 0x10000);
    b.Method(0x124, handle);
    b.Method(0x128, handle);
    b.Method(0x12C, handle);
    b.Method(0x140, 0x40000 | handle);
    b.Method(0x120, handle);  // antecedent past the table
    // Voice 3 is a valid handle, but its antecedent is not, so its record must stay untouched too.
    b.Method(0x124, 3);
    b.Method(0x2F8, handle);
    b.Method(0x2FC, 1);
    b.Method(0x300, 0xDEADBEEF);
    b.Method(0x320, 0x00010002);
    b.Method(0x3D8, 5);
    EXPECT_EQ(b.Reg(0x2054), 0xFFFFu);
    EXPECT_EQ(b.Reg(kApuIsts), 0u);
    const std::vector<uint8_t> after(b.memory.At(kTestVpv), b.memory.At(kTestVpv) + 0x20000);
    EXPECT_EQ(before, after);
    for (const auto& word : b.state->voice_lock.words) EXPECT_EQ(word.load(), 0u);
    // The method is still recorded as the last one even though its effect was dropped.
    EXPECT_EQ(b.Reg(kApuLastMethod), 0x3D8u);
  }
  VoiceBench b;
  b.Method(0x160, 128);
  b.Method(0x400, 0x40404040);
  // Had these words been stored, a first tap would be 0.5 and a delay 0x0200 / 512 = 1, so a stray
  // write to an entry's first tap or delay would show as non-zero.
  b.Method(0x43C, 0x02004040);
  for (const HrtfEntry& entry : b.state->hrtf_table) {
    EXPECT_EQ(entry.left[0], 0.0f);
    EXPECT_EQ(entry.itd, 0.0f);
  }
}

TEST(ApuVoiceMethods, GuestAccessStaysInGuestMemory) {
  // Without a notifier area the bytes are dropped (guest page 0 stays as it was).
  VoiceBench b;
  apu_RegWrite(b.state, kApuFen, 0, 4);
  b.Method(0x124, 0);
  b.Method(0x128, 0);
  for (uint32_t i = 0; i < 0x10000; ++i) ASSERT_EQ(*b.memory.At(i), 0) << i;
  // Only the notifier bytes are dropped; the status bits are still raised.
  EXPECT_EQ(b.Reg(kApuIsts) & 0x60, 0x60u);

  // A record that runs past the end of guest memory: its fields there read 0, writes vanish.
  VoiceBench e;
  // Guest memory ends at 0x4000000, so only the first 64 bytes of voice 0's 128-byte record fit.
  // The word 0x300 writes is at the record's start and lands; cbo and state lie beyond the end.
  apu_RegWrite(e.state, kApuVpv, 0x3FFFFC0, 4);
  e.Method(0x2F8, 0);
  e.Method(0x300, 0xABCD);
  e.Method(0x3D8, 0x123);
  e.Method(0x124, 0);
  EXPECT_EQ(e.memory.ReadU32(0x3FFFFC0), 0xABCDu);
  EXPECT_EQ(apu_VoiceField(e.state, 0, kVoiceCbo), 0u);
  EXPECT_EQ(apu_VoiceField(e.state, 0, kVoiceState), 0u);
  // The mask wraps addresses past 26 bits back into guest memory.
  apu_RegWrite(e.state, kApuVpv, 0x4100000, 4);
  // Voice 0 is still selected from above. 0x4100000 cut to 26 bits is 0x100000, where the word
  // must appear.
  e.Method(0x300, 0x5555);
  EXPECT_EQ(e.memory.ReadU32(0x100000), 0x5555u);
}

}  // namespace
}  // namespace kvtest
