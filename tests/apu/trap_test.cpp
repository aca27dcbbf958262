// The trap bridge on the real fault path: machine code (and plain C++ accesses) touch the APU
// and AC97 windows of a synthetic guest whose window is reserved but not committed, the
// vectored exception handler hands each fault to the APU owners, and the instruction takes
// effect on the registers before execution resumes after it. Faults the owners must not claim,
// and decode failures, end or report in child processes.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bench/testbench.h"
#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"
#include "tests/apu/apu_fixture.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

// The pieces the routines are made of (Win64: RCX = host address, RDX = value).
const std::vector<uint8_t> kRaxFromRcx = {0x48, 0x89, 0xC8};  // mov rax, rcx
const std::vector<uint8_t> kEcxFromEdx = {0x89, 0xD1};        // mov ecx, edx
const std::vector<uint8_t> kRaxAllOnes = {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};  // mov rax, -1
const std::vector<uint8_t> kReturn42 = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
const std::vector<uint8_t> kReturn = {0xC3};

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> joined;
  for (const std::vector<uint8_t>& part : parts)
    joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

class ApuTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    state = apu_Init(memory.Base());
    code = std::make_unique<GuestCodePage>(&memory);
    ASSERT_TRUE(code->Ready());
    ASSERT_NE(state, nullptr);
    apu_SetTrapTarget(state);
    apu_Ac97Reset();
    ASSERT_TRUE(host_InstallCrashHandler());
  }
  void TearDown() override {
    host_RemoveCrashHandler();
    apu_SetTrapTarget(nullptr);
    apu_Shutdown(state);
  }
  void* Window(uint32_t guest) const { return memory.At(guest); }
  uint32_t Cell(uint32_t offset) const { return state->regs[offset].load(); }

  GuestMemory memory;
  std::unique_ptr<GuestCodePage> code;
  MCPXAPUState* state = nullptr;
};

TEST_F(ApuTrapTest, FaultingInstructionsReachTheWindowAndResumeAfterThem) {
  struct Row {
    const char* name;
    std::vector<uint8_t> routine;
    uint32_t guest;
    uint64_t argument;
    uint32_t cellBefore;  // stored in the APU cell first (APU addresses only)
    uint64_t result;
  };
  const Row rows[] = {
      {"mov [rax], ecx", Join({kRaxFromRcx, kEcxFromEdx, {0x89, 0x08}, kReturn42}), 0xFE801234,
       0xC0FFEE00, 0, 42},
      {"mov dword [rax], imm32",
       Join({kRaxFromRcx, {0xC7, 0x00, 0x78, 0x56, 0x34, 0x12}, kReturn42}), 0xFE802010, 0, 0, 42},
      {"mov eax, [r12]",
       Join({{0x41, 0x54, 0x49, 0x89, 0xCC},
             kRaxAllOnes,
             {0x41, 0x8B, 0x04, 0x24},
             {0x41, 0x5C},
             kReturn}),
       0xFE800500, 0, 0xA1B2C3D4, 0xA1B2C3D4},
      // cmp byte [rdx], al with memory 0x05 and AL 0x07: CF and SF set, ZF clear.
      {"cmp byte [rdx], al",
       Join({{0x48, 0x87, 0xCA, 0x88, 0xC8},
             {0x38, 0x02},
             {0x9C, 0x58, 0x25, 0xD5, 0x08, 0, 0},
             kReturn}),
       0xFE800600, 7, 0x105, 0x91},
      // mov ah, [rcx] keeps the rest of RAX.
      {"mov ah, [rcx]", Join({{0xB8, 0x44, 0x33, 0x22, 0x11}, {0x8A, 0x21}, kReturn}), 0xFE800700,
       0, 0x5A, 0x11225A44},
      // cmp [rcx], eax then jl: INT_MIN < 1 only when OF is set as the processor sets it.
      {"cmp then jl, overflowing",
       Join({{0x89, 0xD0},
             {0x39, 0x01},
             {0x7C, 0x06},
             {0xB8, 0, 0, 0, 0, 0xC3},
             {0xB8, 1, 0, 0, 0, 0xC3}}),
       0xFE800800, 1, 0x80000000, 1},
      {"cmp then jl, greater",
       Join({{0x89, 0xD0},
             {0x39, 0x01},
             {0x7C, 0x06},
             {0xB8, 0, 0, 0, 0, 0xC3},
             {0xB8, 1, 0, 0, 0, 0xC3}}),
       0xFE800800, 5, 7, 0},
      // The last register of the window is claimed (a hole: it reads 0).
      {"last register", Join({kRaxAllOnes, {0x8B, 0x01}, kReturn}), 0xFE87FFFC, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.guest - kApuWindowBase < kApuRegisterCells) {
      state->regs[row.guest - kApuWindowBase].store(row.cellBefore);
    }
    const WindowRoutine routine = code->Put(row.routine);
    EXPECT_EQ(routine(Window(row.guest), row.argument), row.result) << std::hex;
  }
  EXPECT_EQ(Cell(0x1234), 0xC0FFEE00u);
  EXPECT_EQ(Cell(0x2010), 0x12345678u);
}

TEST_F(ApuTrapTest, RipRelativeLoadZeroExtendsAndAdvancesSix) {
  state->regs[0x1800].store(0x87654321);
  // mov rax, -1; mov eax, [rip + disp32]; ret -- the displacement reaches cell 0x1800.
  std::vector<uint8_t> routine = Join({kRaxAllOnes, {0x8B, 0x05, 0, 0, 0, 0}, kReturn});
  const uint8_t* after = code->Next() + kRaxAllOnes.size() + 6;
  const int64_t displacement = static_cast<uint8_t*>(Window(kApuWindowBase + 0x1800)) - after;
  ASSERT_EQ(displacement, static_cast<int32_t>(displacement));
  const int32_t disp32 = static_cast<int32_t>(displacement);
  std::memcpy(routine.data() + kRaxAllOnes.size() + 2, &disp32, 4);
  EXPECT_EQ(code->Put(routine)(nullptr, 0), 0x87654321u);
}

TEST_F(ApuTrapTest, AccessSizesReachTheAc97Window) {
  // 66 c7 00 34 12: a 2-byte store, which the mixer takes; c7 00 ..: 4 bytes, which it ignores.
  const WindowRoutine store16 =
      code->Put(Join({kRaxFromRcx, {0x66, 0xC7, 0x00, 0x34, 0x12}, kReturn42}));
  const WindowRoutine store32 =
      code->Put(Join({kRaxFromRcx, {0xC7, 0x00, 0x78, 0x56, 0x34, 0x12}, kReturn42}));
  // xor rax, rax; mov al, [rcx]; ret
  const WindowRoutine load8 = code->Put(Join({{0x48, 0x31, 0xC0}, {0x8A, 0x01}, kReturn}));
  EXPECT_EQ(store16(Window(kAc97WindowBase + 0x02), 0), 42u);
  EXPECT_EQ(apu_Ac97Read(apu_Ac97Record(), 0x02, 2), 0x1234u);
  EXPECT_EQ(store32(Window(kAc97WindowBase + 0x04), 0), 42u);
  EXPECT_EQ(apu_Ac97Read(apu_Ac97Record(), 0x04, 2), 0u);
  EXPECT_EQ(load8(Window(kAc97WindowBase + 0x02), 0), 0xFFu);  // any 1-byte mixer read
  // AC97 is served even without an APU instance.
  apu_SetTrapTarget(nullptr);
  EXPECT_EQ(store16(Window(kAc97WindowBase + 0x18), 0), 42u);
  EXPECT_EQ(apu_Ac97Read(apu_Ac97Record(), 0x18, 2), 0x1234u);
  apu_SetTrapTarget(state);
}

TEST_F(ApuTrapTest, PlainCppAccessesAreTrappedToo) {
  volatile uint32_t* sectl = static_cast<volatile uint32_t*>(Window(kApuWindowBase + 0x2000));
  volatile uint32_t* xgscnt = static_cast<volatile uint32_t*>(Window(kApuWindowBase + 0x200C));
  volatile uint32_t* status = static_cast<volatile uint32_t*>(Window(kAc97WindowBase + 0x130));
  // A setup-engine value that leaves the gate shut: with 0x18 the APU thread would render and
  // move the frame count under the read.
  *sectl = 0x06;
  EXPECT_EQ(Cell(0x2000), 0x06u);
  EXPECT_EQ(*sectl, 0x06u);
  state->frame_count.store(3);
  EXPECT_EQ(*xgscnt, 96u);
  EXPECT_EQ(*status & 0x100, 0x100u);
}

TEST_F(ApuTrapTest, HookRoutesServeOnlyAlignedRegistersOfTheWindow) {
  uint32_t value = 0;
  EXPECT_TRUE(apu_WriteRegister32(0xFE801004, 0x21));
  EXPECT_TRUE(apu_ReadRegister32(0xFE801004, &value));
  EXPECT_EQ(value, 0x21u);
  EXPECT_TRUE(apu_ReadRegister32(0xFE87FFFC, &value));
  EXPECT_TRUE(apu_WriteRegister32(0xFE87FFFC, 1));
  for (uint32_t refused : {0xFE87FFFDu, 0xFE880000u, 0xFE801005u, 0xFE7FFFFCu}) {
    EXPECT_FALSE(apu_ReadRegister32(refused, &value)) << std::hex << refused;
    EXPECT_FALSE(apu_WriteRegister32(refused, 1)) << std::hex << refused;
  }
  EXPECT_FALSE(apu_ReadRegister32(0xFE801004, nullptr));
  apu_SetTrapTarget(nullptr);
  EXPECT_FALSE(apu_ReadRegister32(0xFE801004, &value));
  EXPECT_FALSE(apu_WriteRegister32(0xFE801004, 1));
  apu_SetTrapTarget(state);
}

TEST_F(ApuTrapTest, TrapsRefuseOffsetsBeyondTheirWindows) {
  CONTEXT context{};
  const uint8_t store[] = {0x89, 0x08, 0x90, 0x90, 0x90, 0x90};
  context.Rip = reinterpret_cast<DWORD64>(store);
  _CONTEXT* trapped = reinterpret_cast<_CONTEXT*>(&context);
  EXPECT_FALSE(apu_MmioTrap(trapped, nullptr, 0xFE880000, true));
  EXPECT_FALSE(apu_MmioTrap(trapped, nullptr, 0xFE7FFFFF, true));
  EXPECT_FALSE(apu_Ac97MmioTrap(trapped, nullptr, 0xFEC01000, true));
  EXPECT_EQ(context.Rip, reinterpret_cast<DWORD64>(store));
  EXPECT_TRUE(apu_MmioTrap(trapped, nullptr, 0xFE87FFFF, true));
  EXPECT_EQ(context.Rip, reinterpret_cast<DWORD64>(store) + 2);
  apu_SetTrapTarget(nullptr);
  context.Rip = reinterpret_cast<DWORD64>(store);
  EXPECT_FALSE(apu_MmioTrap(trapped, nullptr, 0xFE800000, true));
  EXPECT_TRUE(apu_Ac97MmioTrap(trapped, nullptr, 0xFEC00FFF, true));
  apu_SetTrapTarget(state);
}

// ---- what must end the process or print ----

// The program links user32 (the crash report's neighbours reach the plugin host's message box).
// With it loaded and a display set, Wine's own end of an unhandled exception does not finish; the
// crashing children end themselves with the exception's code once the crash report is written.
LONG __stdcall EndWithExceptionCode(EXCEPTION_POINTERS* pointers) {
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

void EndCrashesAtOnce() {
  SetUnhandledExceptionFilter(&EndWithExceptionCode);
}

// A store just past the APU window: not the APU's, so the crash report ends the process.
KV_CHILD_CASE(ApuStoreBeyondTheWindow) {
  EndCrashesAtOnce();
  GuestMemory memory;
  GuestCodePage code(nullptr);
  BareApuState bare;
  apu_SetTrapTarget(bare.state);
  host_InstallCrashHandler();
  const WindowRoutine store = code.Put(Join({kRaxFromRcx, kEcxFromEdx, {0x89, 0x08}, kReturn42}));
  store(memory.At(0xFE87FFFC), 1);  // claimed
  store(memory.At(0xFE880000), 1);  // not claimed
  return 0;
}

// 19 unknown instructions offered to the APU trap and 2 to the AC97 trap, then a real fault of
// the same instruction: only the first 20 failures of the process are reported.
KV_CHILD_CASE(ApuDecodeFailures) {
  EndCrashesAtOnce();
  GuestMemory memory;
  GuestCodePage code(nullptr);
  BareApuState bare;
  apu_SetTrapTarget(bare.state);
  host_InstallCrashHandler();
  const WindowRoutine add = code.Put(Join({kRaxFromRcx, kEcxFromEdx, {0x01, 0x08}, kReturn42}));
  const uint8_t bytes[] = {0x01, 0x08, 0xC3, 0x90, 0x90, 0x90};
  CONTEXT context{};
  context.Rip = reinterpret_cast<DWORD64>(bytes);
  for (int i = 0; i < 19; ++i) {
    if (apu_MmioTrap(reinterpret_cast<_CONTEXT*>(&context), nullptr, 0xFE800010, true)) return 2;
  }
  for (int i = 0; i < 2; ++i) {
    if (apu_Ac97MmioTrap(reinterpret_cast<_CONTEXT*>(&context), nullptr, 0xFEC00020, false))
      return 3;
  }
  add(memory.At(0xFE800010), 1);
  return 0;
}

TEST(ApuTrapChild, FaultsTheWindowsDoNotClaimReachTheCrashReport) {
  const ChildResult run = RunChild("ApuStoreBeyondTheWindow");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION)) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_THAT(err, HasSubstr("[CRASH] Access violation at RIP=0x"));
  EXPECT_THAT(err, HasSubstr("(write)"));
  EXPECT_THAT(err, HasSubstr("  Xbox VA of fault: 0xFE880000\n"));
  EXPECT_EQ(Count(err, "[CRASH] Access violation"), 1u);
}

TEST(ApuTrapChild, DecodeFailuresAreReportedTwentyTimesAndCrash) {
  const ChildResult run = RunChild("ApuDecodeFailures");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION)) << run.standardError;
  const std::string err = PlainText(run.standardError);
  EXPECT_EQ(Count(err, "MMIO decode fail at RIP="), 20u) << err;
  EXPECT_EQ(Count(err, "[APU] MMIO decode fail at RIP="), 19u);
  EXPECT_THAT(err, HasSubstr(" offset=0x10: 01 08 C3 90 90 90\n"));
  EXPECT_THAT(err, HasSubstr("[AC97] MMIO decode fail at RIP="));
  EXPECT_THAT(err, HasSubstr(" offset=0x20: 01 08 C3 90 90 90\n"));
  EXPECT_THAT(err, HasSubstr("[CRASH] Access violation at RIP=0x"));
  EXPECT_THAT(err, HasSubstr("  Xbox VA of fault: 0xFE800010\n"));
}

}  // namespace
}  // namespace kvtest
