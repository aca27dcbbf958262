// The stream scrambler against a reference written on one 64-bit register: the warm-up, the
// key derivation of mode 1 and its header, the equivalence of mode 1 and mode 0 with the stored
// header, and the refusals that touch nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kStateLow = 0x2BB168;
constexpr uint32_t kHeader = 0x400000;
constexpr uint32_t kInput = 0x400100;
constexpr uint32_t kOutput = 0x400800;

// The reference: S shifts right, bit 63 receives bits 0 ^ 2 ^ 3 ^ 63.
struct Reference {
  uint64_t s;
  void Step() {
    const uint64_t feedback = (s ^ (s >> 2) ^ (s >> 3) ^ (s >> 63)) & 1;
    s = (s >> 1) | (feedback << 63);
  }
};

class ScramblerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    Reference r{uint64_t{kv_events::kScramblerSeedHigh} << 32 | kv_events::kScramblerSeedLow};
    for (int i = 0; i < kv_events::kScramblerWarmUpSteps; ++i) r.Step();
    warmed = r.s;
  }

  uint64_t GuestState() {
    return uint64_t{memory.ReadU32(kStateLow + 4)} << 32 | memory.ReadU32(kStateLow);
  }

  uint32_t Run(uint32_t header, uint32_t input, uint32_t length, uint32_t output, uint32_t mode) {
    guest_Context.esp = kvtest::kGuestStackTop;
    const uint32_t arguments[] = {header, input, length, output, mode};
    for (int i = 4; i >= 0; --i) guest_Push(arguments[i]);
    guest_Push(0);
    const uint32_t before = guest_Context.esp;
    guest_OverrideLookup(0x2A6713)();
    EXPECT_EQ(guest_Context.esp, before + 24);
    return guest_Context.eax;
  }

  std::vector<uint8_t> Expected(const std::vector<uint8_t>& payload, const uint8_t key[8]) {
    Reference r{warmed};
    uint8_t w[8];
    std::memcpy(w, &r.s, 8);
    r.Step();
    std::vector<uint8_t> out;
    for (size_t j = 0; j < payload.size(); ++j) {
      r.Step();
      const uint8_t mixed = static_cast<uint8_t>(payload[j] - key[j % 8] * w[j % 8]);
      out.push_back(static_cast<uint8_t>(mixed ^ w[j % 8] ^ static_cast<uint8_t>(r.s)));
    }
    return out;
  }

  uint64_t warmed = 0;
  kvtest::GuestMemory memory;
};

TEST_F(ScramblerTest, ModeZeroWithoutHeaderFailsAfterTheWarmUp) {
  EXPECT_EQ(Run(0, kInput, 0, kOutput, 0), 0xFFFFFFFFu);
  EXPECT_EQ(GuestState(), warmed);
  // Every call starts from the seed again; a keyed empty payload adds the one step before it.
  EXPECT_EQ(Run(kHeader, kInput, 0, kOutput, 0), 0u);
  Reference r{warmed};
  r.Step();
  EXPECT_EQ(GuestState(), r.s);
  EXPECT_EQ(Run(kHeader, kInput, 5, kOutput, 0), 0u);
  for (int i = 0; i < 5; ++i) r.Step();
  EXPECT_EQ(GuestState(), r.s);
}

TEST_F(ScramblerTest, ModeOneDerivesTheKeyAndMatchesModeZeroWithItsHeader) {
  const std::string text = "KEYBYTESthe payload of a stream";
  memory.Write(kInput, text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(Run(kHeader, kInput, static_cast<uint32_t>(text.size()), kOutput, 1), 0u);
  uint8_t w[8];
  std::memcpy(w, &warmed, 8);
  uint8_t key[8];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<uint8_t>(w[i] ^ static_cast<uint8_t>(text[i]));
    EXPECT_EQ(*memory.At(kHeader + i), key[i]);
  }
  const std::vector<uint8_t> payload(text.begin() + 8, text.end());
  const std::vector<uint8_t> expected = Expected(payload, key);
  EXPECT_EQ(std::vector<uint8_t>(memory.At(kOutput), memory.At(kOutput) + expected.size()),
            expected);

  // Mode 0 with the header mode 1 stored gives the same bytes from the bare payload.
  memory.Write(kInput, payload.data(), static_cast<uint32_t>(payload.size()));
  std::memset(memory.At(kOutput), 0, 64);
  EXPECT_EQ(Run(kHeader, kInput, static_cast<uint32_t>(payload.size()), kOutput, 0), 0u);
  EXPECT_EQ(std::vector<uint8_t>(memory.At(kOutput), memory.At(kOutput) + expected.size()),
            expected);
}

TEST_F(ScramblerTest, KeyedCallWithoutRoomForTheKeyTouchesNothing) {
  for (uint32_t length = 0; length < 8; ++length) {
    std::memset(memory.At(kHeader), 0xAA, 8);
    std::memset(memory.At(kOutput), 0xBB, 16);
    memory.WriteU32(kStateLow, 0x12345678);
    EXPECT_EQ(Run(kHeader, kInput, length, kOutput, 1), 0xFFFFFFFFu) << length;
    EXPECT_EQ(*memory.At(kHeader), 0xAA);
    EXPECT_EQ(*memory.At(kOutput), 0xBB);
    EXPECT_EQ(memory.ReadU32(kStateLow), 0x12345678u);
  }
  // At an output address this low, a missing guard would take length - 8 (a wrapped count of
  // almost 4 GiB) as the payload and write far past the window.
  for (uint32_t length = 0; length < 8; ++length) {
    for (const uint32_t output : {0u, 8u - length}) {
      std::memset(memory.At(kHeader), 0xAA, 8);
      memory.WriteU32(kStateLow, 0x12345678);
      EXPECT_EQ(Run(kHeader, kInput, length, output, 1), 0xFFFFFFFFu) << length << " " << output;
      EXPECT_EQ(*memory.At(kHeader), 0xAA);
      EXPECT_EQ(memory.ReadU32(kStateLow), 0x12345678u);
    }
  }
  // Exactly the key and no payload is fine.
  EXPECT_EQ(Run(kHeader, kInput, 8, kOutput, 1), 0u);
}

TEST_F(ScramblerTest, RangesBeyondTheGuestWindowAreRefused) {
  EXPECT_EQ(Run(kHeader, 0xFFFFFFF0, 0x20, kOutput, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Run(kHeader, kInput, 0x20, 0xFFFFFFF0, 0), 0xFFFFFFFFu);
}

}  // namespace
