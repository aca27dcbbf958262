// The pusher over synthetic push buffers with a recording 3D-class handler: every command form
// and error, the bulk path, RAMHT lookups and object binding, the class state dispatch keeps,
// and the DMA ranges kept inside VRAM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using kvtest::GpuMemory;
using kvtest::PushBuffer;
using ::testing::HasSubstr;

constexpr uint32_t kBufferBase = 0x200000;  // VRAM offset of the push buffer
constexpr uint32_t kBufferInstance = 0x1000;
constexpr uint32_t kKelvinHandle = 0xBEEF0600;
constexpr uint32_t kKelvinInstance = 0x2000;

struct KelvinCall {
  uint32_t subchannel, method, parameter;
};
struct BatchCall {
  uint32_t method, count, first, last;
};
std::vector<KelvinCall> kelvinCalls;
std::vector<BatchCall> batchCalls;
int blits = 0;

bool RecordKelvin(uint32_t subchannel, uint32_t method, uint32_t parameter) {
  kelvinCalls.push_back({subchannel, method, parameter});
  return true;
}
uint32_t RecordBatch(uint32_t method, const uint32_t* words, uint32_t count) {
  batchCalls.push_back({method, count, words[0], words[count - 1]});
  return count;
}
void RecordBlit() {
  ++blits;
}
// The one bulk call a run made: its method, word count and first and last word.
void ExpectOneBatch(uint32_t method, uint32_t count, uint32_t first, uint32_t last) {
  ASSERT_EQ(batchCalls.size(), 1u);
  EXPECT_EQ(batchCalls[0].method, method);
  EXPECT_EQ(batchCalls[0].count, count);
  EXPECT_EQ(batchCalls[0].first, first);
  EXPECT_EQ(batchCalls[0].last, last);
}
constexpr Nv2aMethodHandlers kRecording{sizeof(Nv2aMethodHandlers), 1, &RecordKelvin, &RecordBatch,
                                        &RecordBlit};

// A GPU with RAMHT at 0x10000 (4 KiB), a push buffer at kBufferBase and the recording handlers.
class Pusher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu.Ready());
    kelvinCalls.clear();
    batchCalls.clear();
    blits = 0;
    nv2a_SetMethodHandlers(&kRecording);
    gpu.SetRamht(0x10, 0);
    gpu.SetPushBuffer(kBufferInstance, kBufferBase, 0x100000);
    gpu.WriteObject(kKelvinInstance, {0x97, 0x11, 0x22, 0x33});
    ASSERT_TRUE(gpu.InsertRamht(kKelvinHandle, kKelvinInstance));
  }
  // Writes the buffer at kBufferBase and stores put at its end through the USER block.
  void Run(const PushBuffer& buffer) { Run(buffer, buffer.Offset()); }
  void Run(const PushBuffer& buffer, uint32_t put) {
    buffer.WriteTo(gpu.Guest(), kBufferBase);
    nv2a_MmioWrite(gpu.State(), kNv2aUserPut, put, 4);
  }
  GpuMemory gpu;
};

TEST_F(Pusher, MethodsIncreaseAndBindThroughRamht) {
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).Method(0, 0x300, {1, 2, 3});
  Run(buffer);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
  ASSERT_EQ(kelvinCalls.size(), 4u);
  // The bind hands the instance on in place of the handle.
  EXPECT_EQ(kelvinCalls[0].method, 0u);
  EXPECT_EQ(kelvinCalls[0].parameter, kKelvinInstance);
  EXPECT_EQ(kelvinCalls[1].method, 0x300u);
  EXPECT_EQ(kelvinCalls[2].method, 0x304u);
  EXPECT_EQ(kelvinCalls[3].method, 0x308u);
  EXPECT_EQ(kelvinCalls[3].parameter, 3u);
  Nv2aState* s = gpu.State();
  EXPECT_EQ(s->subchannelClass[0], 0x97);
  EXPECT_EQ(s->subchannelObject[0], kKelvinInstance);
  EXPECT_EQ(s->pgraph[0x160], 0x97u);
  EXPECT_EQ(s->pgraph[0x180], 0x11u);
  EXPECT_EQ(s->pgraph[0x1E0], kKelvinInstance);
  EXPECT_EQ(s->pgraph[0x14C], 0x97u);
  EXPECT_EQ(s->pgraph[0x15C], kKelvinInstance);
}

TEST_F(Pusher, JumpsCallAndReturn) {
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle});  // 0x00..0x07
  buffer.Jump(0x40);                     // 0x08
  buffer.Method(0, 0x500, {0xBAD});      // 0x0C skipped
  while (buffer.Offset() < 0x40) buffer.Word(0);
  buffer.Call(0x80);     // 0x40
  buffer.OldJump(0xC0);  // 0x44, after the return
  while (buffer.Offset() < 0x80) buffer.Word(0);
  buffer.Method(0, 0x600, {0x66});  // 0x80
  buffer.Return();                  // 0x88
  while (buffer.Offset() < 0xC0) buffer.Word(0);
  buffer.Method(0, 0x700, {0x77});  // 0xC0
  Run(buffer);
  ASSERT_EQ(kelvinCalls.size(), 3u);
  EXPECT_EQ(kelvinCalls[1].method, 0x600u);
  EXPECT_EQ(kelvinCalls[2].method, 0x700u);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
  EXPECT_EQ(gpu.State()->pfifo[kPfifoJumpOrigin], 0x48u);
  EXPECT_EQ(gpu.State()->pfifo[kPfifoSubroutine] & 1, 0u);
}

TEST_F(Pusher, CountZeroHeaderLeavesTheNextWordACommand) {
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).Header(0, 0x300, 0, false).Jump(0x20);
  buffer.Method(0, 0x400, {1});  // skipped by the jump
  while (buffer.Offset() < 0x20) buffer.Word(0);
  buffer.Method(0, 0x500, {5});
  Run(buffer);
  ASSERT_EQ(kelvinCalls.size(), 2u);
  EXPECT_EQ(kelvinCalls[1].method, 0x500u);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
}

TEST_F(Pusher, EveryErrorEndsTheRunWithGetAtPut) {
  struct Case {
    const char* name;
    PushBuffer buffer;
    const char* line;
  };
  std::vector<Case> cases;
  {
    PushBuffer b;
    b.Call(0x10).Word(0).Word(0).Word(0).Call(0x20).Word(0).Word(0).Word(0).Word(0);
    cases.push_back({"nested call", b, "[PFIFO] nested push-buffer CALL"});
  }
  {
    PushBuffer b;
    b.Return().Word(0);
    cases.push_back({"return without call", b, "[PFIFO] push-buffer RETURN without CALL"});
  }
  {
    PushBuffer b;
    b.Word(0x00000003).Word(0);
    cases.push_back({"reserved", b, "[PFIFO] reserved command 00000003 at 00000000"});
  }
  {
    PushBuffer b;
    b.Jump(0x100000).Word(0);  // the limit is 0x100000
    cases.push_back({"outside", b, "[PFIFO] GET outside DMA object: instance=00001000"});
  }
  {
    PushBuffer b;
    b.Jump(0).Word(0);  // a jump to itself spends the whole budget
    cases.push_back({"budget", b, "[PFIFO] synchronous processing budget exhausted (get=00000000"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu.SetPushBuffer(kBufferInstance, kBufferBase, 0x100000);
    gpu.State()->pfifo[kPfifoSubroutine] = 0;
    ::testing::internal::CaptureStderr();
    Run(c.buffer);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr(c.line));
    EXPECT_EQ(gpu.Get(), c.buffer.Offset());
    EXPECT_EQ(gpu.State()->pfifo[kPfifoPut], c.buffer.Offset());
  }
}

TEST_F(Pusher, NonIncreasingInlineRunGoesToTheBulkPath) {
  std::vector<uint32_t> words(100);
  for (uint32_t i = 0; i < 100; ++i) words[i] = 0x1000 + i;
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).NonIncreasing(0, 0x1818, words);
  const uint32_t methodsBefore = nv2a_GetDispatchStatistics().methods;
  const uint32_t bulkBefore = nv2a_GetDispatchStatistics().bulkMethods;
  Run(buffer);
  ASSERT_EQ(kelvinCalls.size(), 2u);
  EXPECT_EQ(kelvinCalls[1].method, 0x1818u);
  EXPECT_EQ(kelvinCalls[1].parameter, 0x1000u);
  ExpectOneBatch(0x1818, 99, 0x1001, 0x1000 + 99);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
  EXPECT_EQ((gpu.State()->pfifo[kPfifoPusherState] >> 18) & 0x7FF, 0u);
  EXPECT_EQ(nv2a_GetDispatchStatistics().methods - methodsBefore, 101u);
  EXPECT_EQ(nv2a_GetDispatchStatistics().bulkMethods - bulkBefore, 99u);
}

TEST_F(Pusher, BulkRunStopsAtPut) {
  std::vector<uint32_t> words(10, 7);
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).NonIncreasing(0, 0x1808, words);
  // Put four words into the run: one single word, then three in bulk; six stay pending.
  Run(buffer, 8 + 4 * 4 + 4);
  ASSERT_EQ(batchCalls.size(), 1u);
  EXPECT_EQ(batchCalls[0].count, 3u);
  EXPECT_EQ((gpu.State()->pfifo[kPfifoPusherState] >> 18) & 0x7FF, 6u);
  Run(buffer);
  ASSERT_EQ(batchCalls.size(), 2u);
  EXPECT_EQ(batchCalls[1].count, 5u);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
}

// The bulk path takes the run's words after its first and never the word after its count: the
// next header stays a command, whatever follows it in the buffer.
TEST_F(Pusher, BulkRunEndsAtItsCountAndTheNextHeaderIsACommand) {
  for (const uint32_t method : {0x1800u, 0x1808u, 0x1818u}) {
    SCOPED_TRACE(method);
    kelvinCalls.clear();
    batchCalls.clear();
    gpu.State()->pfifo[kPfifoGet] = 0;
    PushBuffer buffer;
    buffer.Method(0, 0, {kKelvinHandle}).NonIncreasing(0, method, {11, 12, 13, 14, 15});
    buffer.Method(0, 0x300, {0xAB, 0xCD});
    Run(buffer);
    ExpectOneBatch(method, 4, 12, 15);
    ASSERT_EQ(kelvinCalls.size(), 4u);
    EXPECT_EQ(kelvinCalls[1].parameter, 11u);
    EXPECT_EQ(kelvinCalls[2].method, 0x300u);
    EXPECT_EQ(kelvinCalls[2].parameter, 0xABu);
    EXPECT_EQ(kelvinCalls[3].method, 0x304u);
    EXPECT_EQ(gpu.Get(), buffer.Offset());
  }
}

// A command word is read only when all four of its bytes lie inside the push buffer: the last
// whole word runs, a word straddling the object's end is "GET outside DMA object".
TEST_F(Pusher, OnlyWholeWordsInsideTheObjectAreRead) {
  struct Case {
    uint32_t cut;       // bytes of the buffer's last word outside the object
    bool lastRuns;      // the last parameter reaches the handler
    bool outside;       // the run ends with the message
  };
  for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, false, true},
                       Case{3, false, true}}) {
    SCOPED_TRACE(c.cut);
    kelvinCalls.clear();
    gpu.State()->pfifo[kPfifoGet] = 0;
    gpu.State()->pfifo[kPfifoPusherState] = 0;
    PushBuffer buffer;
    buffer.Method(0, 0, {kKelvinHandle}).Method(0, 0x300, {1, 2, 3});
    const uint32_t bytes = buffer.Offset() - c.cut;  // the object's limit is its last byte
    gpu.SetPushBuffer(kBufferInstance, kBufferBase, bytes - 1);
    ::testing::internal::CaptureStderr();
    Run(buffer, bytes);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("GET outside DMA object") != std::string::npos, c.outside) << errors;
    ASSERT_EQ(kelvinCalls.size(), c.lastRuns ? 4u : 3u);
    EXPECT_EQ(kelvinCalls.back().parameter, c.lastRuns ? 3u : 2u);
    EXPECT_EQ(gpu.Get(), bytes);
  }
}

// The release writes its word only when all four bytes lie inside the semaphore object.
TEST_F(Pusher, SemaphoreWordStraddlingTheLimitIsNotWritten) {
  gpu.WriteDmaObject(0x2400, 0x3D, 0x300000, 0x10);  // 16 bytes
  ASSERT_TRUE(gpu.InsertRamht(0x5E4A0001, 0x2400));
  struct Case {
    uint32_t offset;
    bool written;
  };
  for (const Case c : {Case{0x0C, true}, Case{0x0D, false}, Case{0x0E, false}, Case{0x0F, false},
                       Case{0x10, false}}) {
    SCOPED_TRACE(c.offset);
    for (uint32_t a = 0x300000; a < 0x300020; a += 4) gpu.Guest().WriteU32(a, 0);
    gpu.State()->pfifo[kPfifoGet] = 0;
    PushBuffer buffer;
    buffer.Method(0, 0, {kKelvinHandle}).Method(0, 0x1A4, {0x5E4A0001});
    buffer.Method(0, 0x1D6C, {c.offset, 0xA1B2C3D4});
    ::testing::internal::CaptureStderr();
    Run(buffer);
    ::testing::internal::GetCapturedStderr();
    uint8_t bytes[0x20];
    for (uint32_t i = 0; i < 0x20; i += 4) {
      const uint32_t word = gpu.Guest().ReadU32(0x300000 + i);
      std::memcpy(bytes + i, &word, 4);
    }
    uint32_t at = 0;
    std::memcpy(&at, bytes + c.offset, 4);
    EXPECT_EQ(at, c.written ? 0xA1B2C3D4u : 0u);
    for (uint32_t i = 0x10; i < 0x20; ++i) EXPECT_EQ(bytes[i], 0u) << i;  // past the object
  }
}

TEST_F(Pusher, RamhtHitsOnlyTheHashedSlot) {
  Nv2aState* s = gpu.State();
  const Nv2aRamhtEntry hit = nv2a_RamhtLookup(s, kKelvinHandle);
  EXPECT_TRUE(hit.valid);
  EXPECT_EQ(hit.instance, kKelvinInstance);
  EXPECT_EQ(gpu.RamhtSlot(kKelvinHandle), 0x10000 + kvtest::RamhtHash(kKelvinHandle, 0, 0) * 8);
  // Another handle with the same hash (XOR of equal chunks cancels) collides: the entry holds
  // the first handle and the second is not found, even though the next slot holds it.
  const uint32_t collider = kKelvinHandle ^ ((1u << 11) | 1u);
  ASSERT_EQ(kvtest::RamhtHash(collider, 0, 0), kvtest::RamhtHash(kKelvinHandle, 0, 0));
  gpu.WriteObject(gpu.RamhtSlot(kKelvinHandle) + 8, {collider, 0x80000000u | 0x300});
  EXPECT_FALSE(nv2a_RamhtLookup(s, collider).valid);
  // The channel is mixed into the hash: on channel 3 the handle is not where it was put.
  s->pfifo[kPfifoChannel] = 3;
  EXPECT_FALSE(nv2a_RamhtLookup(s, kKelvinHandle).valid);
  ASSERT_TRUE(gpu.InsertRamht(kKelvinHandle, 0x2400));
  EXPECT_EQ(nv2a_RamhtLookup(s, kKelvinHandle).instance, 0x2400u);
  s->pfifo[kPfifoChannel] = 0;
  // An entry without its valid bit, and one whose instance lies outside RAMIN.
  ASSERT_TRUE(gpu.InsertRamht(0x55, 0x3000, false));
  EXPECT_FALSE(nv2a_RamhtLookup(s, 0x55).valid);
  gpu.WriteObject(gpu.RamhtSlot(0x123), {0x123, 0x8000FFFFu});  // 0xFFFF0 + 4 fits
  EXPECT_TRUE(nv2a_RamhtLookup(s, 0x123).valid);
  // A hash beyond a 4 KiB table is no entry.
  uint32_t far = 0x1FF;
  while (kvtest::RamhtHash(far, 0, 0) * 8 < 4096) ++far;
  EXPECT_FALSE(nv2a_RamhtLookup(s, far).valid);
}

TEST_F(Pusher, ClassStateOfTwoDimensionalAndSemaphoreMethods) {
  Nv2aState* s = gpu.State();
  gpu.WriteObject(0x2100, {0x44, 0, 0, 0});
  ASSERT_TRUE(gpu.InsertRamht(0x44440044, 0x2100));
  gpu.WriteObject(0x2200, {0x62, 0, 0, 0});
  ASSERT_TRUE(gpu.InsertRamht(0x62620400, 0x2200));
  gpu.WriteObject(0x2300, {0x9F, 0, 0, 0});
  ASSERT_TRUE(gpu.InsertRamht(0x9F9F009F, 0x2300));
  gpu.WriteDmaObject(0x2400, 0x3D, 0x300000, 0xFFF);
  ASSERT_TRUE(gpu.InsertRamht(0x5E4A0001, 0x2400));

  PushBuffer buffer;
  buffer.Method(1, 0, {0x44440044}).Method(1, 0x310, {0x12345678});
  buffer.Method(2, 0, {0x62620400}).Method(2, 0x300, {0xA, 0x00400020, 0x8123456, 0x200});
  buffer.Method(3, 0, {0x9F9F009F}).Method(3, 0x300, {0x00020001, 0x00040003, 0x00100010});
  buffer.Method(0, 0, {kKelvinHandle}).Method(0, 0x1A4, {0x5E4A0001});
  buffer.Method(0, 0x1D6C, {0x10, 0xCAFEF00D});
  Run(buffer);
  EXPECT_EQ(nv2a_MmioRead(s, 0x400B10, 4), 0x12345678u);
  EXPECT_EQ(s->surfaces2dColorFormat, 0xAu);
  EXPECT_EQ(s->surfaces2dSourcePitch, 0x20u);
  EXPECT_EQ(s->surfaces2dDestinationPitch, 0x40u);
  EXPECT_EQ(s->surfaces2dSourceOffset, 0x0123456u);
  EXPECT_EQ(s->surfaces2dDestinationOffset, 0x200u);
  EXPECT_EQ(s->blitPointIn, 0x00020001u);
  EXPECT_EQ(s->blitSize, 0x00100010u);
  EXPECT_EQ(blits, 1);
  // The DMA binding method hands the instance on; the release lands in VRAM.
  EXPECT_EQ(s->semaphoreObject, 0x2400u);
  EXPECT_EQ(s->pgraph[0x19A0], 0x10u);
  EXPECT_EQ(gpu.Guest().ReadU32(0x300010), 0xCAFEF00Du);
}

// The limit is the object's last byte: commands that fill the object to its end all run, one
// word past it is an invalid range; at the end of VRAM the clamp gives the same edge.
TEST_F(Pusher, ABufferFilledToItsLimitRuns) {
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).Method(0, 0x300, {1, 2, 3});
  gpu.SetPushBuffer(kBufferInstance, kBufferBase, buffer.Offset() - 1);
  Run(buffer);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
  ASSERT_EQ(kelvinCalls.size(), 4u);
  EXPECT_EQ(kelvinCalls[3].parameter, 3u);
  ::testing::internal::CaptureStderr();
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, buffer.Offset() + 4, 4);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[PFIFO] invalid DMA range instance=00001000"));
  EXPECT_EQ(kelvinCalls.size(), 4u);

  kelvinCalls.clear();
  constexpr uint32_t kVramEnd = 0x4000000;
  const uint32_t base = kVramEnd - buffer.Offset();
  gpu.SetPushBuffer(kBufferInstance, base, 0xFFFFFFFF);
  gpu.State()->pfifo[kPfifoGet] = 0;
  buffer.WriteTo(gpu.Guest(), base);
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, buffer.Offset(), 4);
  EXPECT_EQ(gpu.Get(), buffer.Offset());
  EXPECT_EQ(kelvinCalls.size(), 4u);
}

TEST_F(Pusher, DmaRangesNeverLeaveVram) {
  Nv2aState* s = gpu.State();
  // A push buffer whose guest limit runs past VRAM: the limit is clamped, so a put beyond the
  // end of VRAM is an invalid range, and nothing is read there.
  gpu.SetPushBuffer(kBufferInstance, 0x3FF0000, 0xFFFFFFFF);
  ::testing::internal::CaptureStderr();
  nv2a_MmioWrite(s, kNv2aUserPut, 0x20000, 4);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[PFIFO] invalid DMA range instance=00001000 base=03FF0000 "
                                "len=00010000 get=00000000 put=00020000"));
  EXPECT_EQ(gpu.Get(), 0x20000u);
  // A push buffer object outside RAMIN maps nothing.
  s->pfifo[kPfifoPushBufferInstance] = 0xFFFF;
  s->pfifo[kPfifoGet] = 0;
  ::testing::internal::CaptureStderr();
  nv2a_MmioWrite(s, kNv2aUserPut, 0x10, 4);
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[PFIFO] invalid DMA range instance=000FFFF0"));
  EXPECT_EQ(gpu.Get(), 0x10u);

  // A semaphore object clamped at the end of VRAM: a release beyond it is skipped with a line.
  gpu.SetPushBuffer(kBufferInstance, kBufferBase, 0x100000);
  gpu.WriteDmaObject(0x2400, 0x3D, 0x3FFFFF0, 0xFFFFFFFF);
  ASSERT_TRUE(gpu.InsertRamht(0x5E4A0001, 0x2400));
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).Method(0, 0x1A4, {0x5E4A0001});
  buffer.Method(0, 0x1D6C, {0x0C, 0x11111111}).Method(0, 0x1D6C, {0x10, 0x22222222});
  ::testing::internal::CaptureStderr();
  Run(buffer);
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gpu.Guest().ReadU32(0x3FFFFFC), 0x11111111u);
  EXPECT_THAT(errors, HasSubstr("[PGRAPH] semaphore release outside its DMA object: "
                                "object=00002400 offset=00000010 limit=00000010"));
  EXPECT_EQ(gpu.Get(), buffer.Offset());

  // A handle RAMHT does not know binds nothing: its release maps nothing and writes nothing.
  gpu.SetPushBuffer(kBufferInstance, kBufferBase, 0x100000);
  PushBuffer unknown;
  unknown.Method(0, 0x1A4, {0x00C0FFEE}).Method(0, 0x1D6C, {0, 0x33333333});
  ::testing::internal::CaptureStderr();
  Run(unknown);
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[PGRAPH] semaphore release outside its DMA object: "
                                "object=00C0FFEE offset=00000000 limit=00000000"));
  EXPECT_EQ(gpu.Get(), unknown.Offset());
}

TEST_F(Pusher, EmptyRunPrintsTheSubmitLine) {
  ::testing::internal::CaptureStderr();
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, 0, 4);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Within the first 12 runs of the process (this test program's earlier runs may count).
  if (nv2a_PfifoProgress.submission.load() <= 12) {
    EXPECT_THAT(errors, HasSubstr("[PFIFO] submit get=00000000 put=00000000 methods=0"));
  }
  EXPECT_EQ(nv2a_PfifoProgress.stage.load(), 0u);
  EXPECT_TRUE(kelvinCalls.empty());
}

// Under KESTRION_TRACE_PGRAPH the same inline run goes word by word, each word traced.
KV_CHILD_CASE(Nv2aTracedInlineRun) {
  GpuMemory gpu;
  nv2a_SetMethodHandlers(&kRecording);
  gpu.SetRamht(0x10, 0);
  gpu.SetPushBuffer(kBufferInstance, kBufferBase, 0x100000);
  gpu.WriteObject(kKelvinInstance, {0x97, 0, 0, 0});
  gpu.InsertRamht(kKelvinHandle, kKelvinInstance);
  PushBuffer buffer;
  buffer.Method(0, 0, {kKelvinHandle}).NonIncreasing(0, 0x1818, std::vector<uint32_t>(100, 9));
  buffer.WriteTo(gpu.Guest(), kBufferBase);
  nv2a_MmioWrite(gpu.State(), kNv2aUserPut, buffer.Offset(), 4);
  std::printf("kelvin=%zu batches=%zu get=%08X\n", kelvinCalls.size(), batchCalls.size(),
              gpu.Get());
  return 0;
}

TEST(PusherTrace, TracedRunGoesWordByWord) {
  const kvtest::ChildResult child =
      kvtest::RunChild("Nv2aTracedInlineRun", {{"KESTRION_TRACE_PGRAPH", "1"}});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_THAT(child.standardOutput, HasSubstr("kelvin=101 batches=0 get=0000019C"));
  EXPECT_THAT(child.standardError,
              HasSubstr("[PGRAPH-TRACE] #101 sub=0 class=0x97 method=0x1818 param=0x00000009"));
  EXPECT_THAT(child.standardError,
              HasSubstr("[PGRAPH-DRAW-TRACE] #2 sub=0 class=0x97 method=0x1818"));
  // The traced submission prints its words and methods and keeps the bulk path off too.
  const kvtest::ChildResult submission =
      kvtest::RunChild("Nv2aTracedInlineRun", {{"KESTRION_TRACE_PFIFO_SUBMISSION", "0x1"}});
  EXPECT_THAT(submission.standardOutput, HasSubstr("kelvin=101 batches=0 get=0000019C"));
  EXPECT_THAT(submission.standardError,
              HasSubstr("[PFIFO-TRACE] begin submission=1 get=00000000 put=0000019C"));
  EXPECT_THAT(
      submission.standardError,
      HasSubstr("[PFIFO-TRACE] method-enter submission=1 sub=0 method=1818 param=00000009"));
  // A switch set to "0" is off: the bulk path takes the run again.
  const kvtest::ChildResult off =
      kvtest::RunChild("Nv2aTracedInlineRun", {{"KESTRION_TRACE_PGRAPH", "0"}});
  EXPECT_THAT(off.standardOutput, HasSubstr("kelvin=2 batches=1 get=0000019C"));
}

}  // namespace
