// The trapped register window: the decoder's forms on a synthetic context (a case table), then
// real faults through the vectored exception handler from small machine-code routines, a put
// store that runs the pusher, the aperture pages, and the bridge's failure paths in children.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"
#include "tests/fixtures/machine_code.h"

namespace {

using kvtest::GpuMemory;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kPraminWord = 0x700100;  // RAMIN bytes 0x100.. serve as plain memory

// ---- the decoder on a synthetic context ----

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint32_t offset;
  uint64_t memory;  // 8 bytes at RAMIN 0x100 before
  uint64_t rax, rcx;
  bool emulated;
  uint32_t length;
  uint64_t raxAfter;
  uint64_t memoryAfter;
};

const DecodeCase kDecodeCases[] = {
    // mov eax, [rbx + rcx]: the PMC identity, upper half cleared.
    {"load sib", {0x8B, 0x04, 0x0B}, 0x000000, 0, ~0ull, 0, true, 3, 0x02A000A3, 0},
    {"load rip",
     {0x8B, 0x05, 1, 2, 3, 4},
     kPraminWord,
     0x11223344,
     ~0ull,
     0,
     true,
     6,
     0x11223344,
     0x11223344},
    // REX.B only extends the base: the value still goes to EAX.
    {"load rex.b", {0x41, 0x8B, 0x04, 0x24}, kPraminWord, 0x55, ~0ull, 0, true, 4, 0x55, 0x55},
    // A mod-0 SIB with base 5 has a 32-bit displacement.
    {"load disp32", {0x8B, 0x04, 0x25, 0, 0, 0, 0}, kPraminWord, 0x66, 0, 0, true, 7, 0x66, 0x66},
    {"load 16",
     {0x66, 0x8B, 0x01},
     kPraminWord,
     0xBEEF,
     0x1111222233334444,
     0,
     true,
     3,
     0x111122223333BEEF,
     0xBEEF},
    {"load 64",
     {0x48, 0x8B, 0x01},
     kPraminWord,
     0x8877665544332211,
     0,
     0,
     true,
     3,
     0x8877665544332211,
     0x8877665544332211},
    {"load ah", {0x8A, 0x21}, kPraminWord, 0xAB, 0x1111, 0, true, 2, 0xAB11, 0xAB},
    {"load low byte", {0x8A, 0x01}, kPraminWord, 0xAB, 0x1111, 0, true, 2, 0x11AB, 0xAB},
    {"movzx 8", {0x0F, 0xB6, 0x01}, kPraminWord, 0x1FE, ~0ull, 0, true, 3, 0xFE, 0x1FE},
    {"movzx 16",
     {0x48, 0x0F, 0xB7, 0x01},
     kPraminWord,
     0x1FFFE,
     ~0ull,
     0,
     true,
     4,
     0xFFFE,
     0x1FFFE},
    {"prefixes f2 f3", {0xF3, 0xF2, 0x8B, 0x01}, kPraminWord, 7, 0, 0, true, 4, 7, 7},
    {"store 32",
     {0x89, 0x01},
     kPraminWord,
     ~0ull,
     0xAABBCCDD,
     0,
     true,
     2,
     0xAABBCCDD,
     0xFFFFFFFFAABBCCDD},
    {"store ah", {0x88, 0x21}, kPraminWord, 0, 0x1234, 0, true, 2, 0x1234, 0x12},
    {"store imm16",
     {0x66, 0xC7, 0x01, 0x34, 0x12},
     kPraminWord,
     ~0ull,
     0,
     0,
     true,
     5,
     0,
     0xFFFFFFFFFFFF1234},
    {"store imm32",
     {0xC7, 0x01, 0x78, 0x56, 0x34, 0x12},
     kPraminWord,
     ~0ull,
     0,
     0,
     true,
     6,
     0,
     0xFFFFFFFF12345678},
    {"store imm64",
     {0x48, 0xC7, 0x01, 0x00, 0x00, 0x00, 0x80},
     kPraminWord,
     0,
     0,
     0,
     true,
     7,
     0,
     0xFFFFFFFF80000000},
    {"store imm8", {0xC6, 0x41, 0x10, 0x5A}, kPraminWord, 0, 0, 0, true, 4, 0, 0x5A},
    {"or", {0x09, 0x01}, kPraminWord, 0xF0, 0x0F, 0, true, 2, 0x0F, 0xFF},
    {"and", {0x21, 0x01}, kPraminWord, 0xF0, 0x3C, 0, true, 2, 0x3C, 0x30},
    {"test imm refused", {0xF7, 0x01, 1, 0, 0, 0}, kPraminWord, 1, 0, 0, false, 0, 0, 1},
    {"test imm8 refused", {0xF6, 0x01, 1}, kPraminWord, 1, 0, 0, false, 0, 0, 1},
    {"add refused", {0x01, 0x08}, kPraminWord, 1, 0, 0, false, 0, 0, 1},
};

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gpu.Ready()); }
  uint64_t Memory() const {
    uint64_t value;
    std::memcpy(&value, gpu.Ramin() + 0x100, 8);
    return value;
  }
  GpuMemory gpu;
};

TEST_F(Decoder, CaseTable) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    std::memcpy(gpu.Ramin() + 0x100, &c.memory, 8);
    std::vector<uint8_t> code = c.bytes;
    code.resize(16, 0x90);
    CONTEXT context{};
    context.Rip = reinterpret_cast<DWORD64>(code.data());
    context.Rax = c.rax;
    context.Rcx = c.rcx;
    ::testing::internal::CaptureStderr();
    const bool emulated = nv2a_DecodeMmioAccess(&context, c.offset);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(emulated, c.emulated);
    EXPECT_EQ(Memory(), c.memoryAfter);
    if (!c.emulated) {
      EXPECT_EQ(context.Rip, reinterpret_cast<DWORD64>(code.data()));
      continue;
    }
    EXPECT_EQ(context.Rip - reinterpret_cast<DWORD64>(code.data()), c.length);
    EXPECT_EQ(context.Rax, c.raxAfter);
  }
}

TEST_F(Decoder, CompareSetsFlagsOfTheDifference) {
  const uint8_t cmpR8[] = {0x41, 0x39, 0x08, 0x90};  // cmp [r8], ecx
  const uint8_t cmpReg[] = {0x3B, 0x08, 0x90};       // cmp ecx, [rax]
  const uint8_t test[] = {0x85, 0x08, 0x90};         // test [rax], ecx
  struct Case {
    const uint8_t* code;
    uint32_t memory, rcx;
    uint32_t set, clear;
  };
  constexpr uint32_t CF = 0x1, ZF = 0x40, SF = 0x80, OF = 0x800;
  const Case cases[] = {
      {cmpR8, 5, 5, ZF, CF | SF | OF},      {cmpR8, 5, 7, CF | SF, ZF | OF},
      {cmpReg, 5, 7, 0, CF | ZF | SF | OF}, {cmpR8, 0x80000000, 1, OF, CF | ZF | SF},
      {test, 0xF0, 0x0F, ZF, CF | SF | OF}, {test, 0x80000000, 0x80000001, SF, CF | ZF | OF},
  };
  for (const Case& c : cases) {
    std::memcpy(gpu.Ramin() + 0x100, &c.memory, 4);
    CONTEXT context{};
    context.Rip = reinterpret_cast<DWORD64>(c.code);
    context.Rcx = c.rcx;
    context.EFlags = c.clear;  // what must end clear starts set, what must end set starts clear
    ASSERT_TRUE(nv2a_DecodeMmioAccess(&context, kPraminWord));
    EXPECT_EQ(context.EFlags & (c.set | c.clear), c.set) << c.memory << " " << c.rcx;
  }
}

TEST_F(Decoder, ByteCompareWithAl) {
  const uint8_t code[] = {0x38, 0x02, 0x90};  // cmp [rdx], al
  gpu.Ramin()[0x100] = 0x05;
  CONTEXT context{};
  context.Rip = reinterpret_cast<DWORD64>(code);
  context.Rax = 0x1107;
  context.EFlags = 0x40;
  ASSERT_TRUE(nv2a_DecodeMmioAccess(&context, kPraminWord));
  EXPECT_EQ(context.EFlags & 0xC1, 0x81u);  // CF and SF set, ZF clear
  EXPECT_EQ(context.Rip, reinterpret_cast<DWORD64>(code) + 2);
}

TEST_F(Decoder, PutStoreIsCaptured) {
  gpu.SetPushBuffer(0x1000, 0x100000, 0x1000);
  const uint8_t code[] = {0x89, 0x11, 0x90};  // mov [rcx], edx
  CONTEXT context{};
  context.Rip = reinterpret_cast<DWORD64>(code);
  context.Rdx = 0;
  const uint64_t hits = nv2a_MmioPutCapture.hits.load();
  ASSERT_TRUE(nv2a_DecodeMmioAccess(&context, kNv2aUserPut));
  EXPECT_EQ(nv2a_MmioPutCapture.hits.load(), hits + 1);
  EXPECT_EQ(nv2a_MmioPutCapture.ripBefore.load(), code);
  EXPECT_EQ(nv2a_MmioPutCapture.ripAfter.load(), code + 2);
  EXPECT_EQ(nv2a_MmioPutCapture.value.load(), 0u);
  // An immediate store to put is not a register store: the capture stays.
  const uint8_t immediate[] = {0xC7, 0x01, 0, 0, 0, 0, 0x90};
  context.Rip = reinterpret_cast<DWORD64>(immediate);
  ASSERT_TRUE(nv2a_DecodeMmioAccess(&context, kNv2aUserPut));
  EXPECT_EQ(nv2a_MmioPutCapture.hits.load(), hits + 1);
}

TEST(DecoderWithoutGpu, NoStateFailsSilently) {
  nv2a_DestroyStateForTest();
  const uint8_t code[] = {0x8B, 0x01};
  CONTEXT context{};
  context.Rip = reinterpret_cast<DWORD64>(code);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(nv2a_DecodeMmioAccess(&context, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

KV_CHILD_CASE(Nv2aDecodeFailureCap) {
  GpuMemory gpu;
  const uint8_t code[] = {0xF7, 0x01, 1, 0, 0, 0};
  for (int i = 0; i < 25; ++i) {
    CONTEXT context{};
    context.Rip = reinterpret_cast<DWORD64>(code);
    if (nv2a_DecodeMmioAccess(&context, 0x100)) return 1;
  }
  return 0;
}

TEST(DecoderFailures, LineCappedAtTwenty) {
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aDecodeFailureCap");
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  size_t lines = 0;
  for (const std::string& line : kvtest::Lines(child.standardError)) {
    if (line.find("[NV2A] MMIO decode fail at RIP=") == 0) {
      ++lines;
      EXPECT_THAT(line, HasSubstr(": F7 01 01 00 00 00"));
    }
  }
  EXPECT_EQ(lines, 20u);
}

// ---- real faults through the exception handler ----

using Routines = kvtest::MachineCode;

enum RoutineIndex : size_t {
  kLoad32,      // xor eax, eax; mov eax, [rcx]
  kLoad16,      // mov rax, rdx; mov ax, [rcx]
  kLoad64,      // mov rax, [rcx]
  kLoadByteAh,  // mov rax, rdx; mov ah, [rcx]
  kMovzx8,      // mov rax, rdx; movzx eax, byte [rcx]
  kMovzx16,     // mov rax, rdx; movzx rax, word [rcx]
  kStore32,     // mov [rcx], edx
  kStore16,     // mov [rcx], dx
  kStore64,     // mov [rcx], rdx
  kStore8,      // mov [rcx], dl
  kStoreImm32,  // mov dword [rcx], 0x12345678
  kStoreImm8,   // mov byte [rcx], 0x5A
  kOr32,        // or [rcx], edx
  kAnd32,       // and [rcx], edx
  kLoadSib,     // push rbx; xor ebx, ebx; mov eax, [rbx + rcx]; pop rbx
  kTestImm,     // test dword [rcx], 1 (not emulated)
};

const std::vector<std::vector<uint8_t>> kBodies = {
    {0x31, 0xC0, 0x8B, 0x01},
    {0x48, 0x89, 0xD0, 0x66, 0x8B, 0x01},
    {0x48, 0x8B, 0x01},
    {0x48, 0x89, 0xD0, 0x8A, 0x21},
    {0x48, 0x89, 0xD0, 0x0F, 0xB6, 0x01},
    {0x48, 0x89, 0xD0, 0x48, 0x0F, 0xB7, 0x01},
    {0x89, 0x11},
    {0x66, 0x89, 0x11},
    {0x48, 0x89, 0x11},
    {0x88, 0x11},
    {0xC7, 0x01, 0x78, 0x56, 0x34, 0x12},
    {0xC6, 0x01, 0x5A},
    {0x09, 0x11},
    {0x21, 0x11},
    {0x53, 0x31, 0xDB, 0x8B, 0x04, 0x0B, 0x5B},
    {0xF7, 0x01, 0x01, 0x00, 0x00, 0x00},
};

class TrappedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu.Ready());
    saved = host_GetFaultOwners();
    GuestFaultOwners owners = saved;
    owners.nv2aHandleMmioFault = &nv2a_HandleMmioFault;
    owners.nv2aCommitGuestPage = &nv2a_CommitGuestPage;
    host_SetFaultOwners(owners);
    ASSERT_TRUE(host_InstallCrashHandler());
  }
  void TearDown() override { host_SetFaultOwners(saved); }
  // Host address of an NV2A offset in the guest's register window.
  void* Register(uint32_t offset) const { return gpu.Guest().Base() + 0xFD000000u + offset; }
  uint64_t Ramin64() const {
    uint64_t value;
    std::memcpy(&value, gpu.Ramin() + 0x100, 8);
    return value;
  }
  GpuMemory gpu;
  GuestFaultOwners saved{};
  Routines routines{kBodies};
};

TEST_F(TrappedWindow, LoadsOfEachForm) {
  const uint64_t memory = 0x8877665544332211;
  std::memcpy(gpu.Ramin() + 0x100, &memory, 8);
  void* word = Register(kPraminWord);
  EXPECT_EQ(routines.Call(kLoad32, word, 0), 0x44332211u);
  EXPECT_EQ(routines.Call(kLoad16, word, 0xAAAABBBBCCCCDDDD), 0xAAAABBBBCCCC2211u);
  EXPECT_EQ(routines.Call(kLoad64, word, 0), memory);
  EXPECT_EQ(routines.Call(kLoadByteAh, word, 0xFFFF), 0x11FFu);
  EXPECT_EQ(routines.Call(kMovzx8, word, ~0ull), 0x11u);
  EXPECT_EQ(routines.Call(kMovzx16, word, ~0ull), 0x2211u);
  EXPECT_EQ(routines.Call(kLoadSib, Register(0), 0), 0x02A000A3u);
  EXPECT_EQ(routines.Call(kLoad32, Register(0x001800), 0), 0x02A010DEu);
}

TEST_F(TrappedWindow, StoresOfEachForm) {
  void* word = Register(kPraminWord);
  struct Case {
    RoutineIndex routine;
    uint64_t value;
    uint64_t after;
  };
  const Case cases[] = {
      {kStore32, 0x11111111AABBCCDD, 0x00000000AABBCCDD},
      {kStore16, 0x1234, 0x1234},
      {kStore64, 0x0102030405060708, 0x0102030405060708},
      {kStore8, 0x77, 0x77},
      {kStoreImm32, 0, 0x12345678},
      {kStoreImm8, 0, 0x5A},
  };
  for (const Case& c : cases) {
    std::memset(gpu.Ramin() + 0x100, 0, 8);
    routines.Call(c.routine, word, c.value);
    EXPECT_EQ(Ramin64(), c.after) << c.routine;
  }
  const uint64_t start = 0xF0F0;
  std::memcpy(gpu.Ramin() + 0x100, &start, 8);
  routines.Call(kOr32, word, 0x0F00);
  EXPECT_EQ(Ramin64(), 0xFFF0u);
  routines.Call(kAnd32, word, 0x0FF0);
  EXPECT_EQ(Ramin64(), 0x0FF0u);
}

TEST_F(TrappedWindow, PutStoreRunsThePusherBeforeItCompletes) {
  // RAMHT at 0x10000, an object of class 0x44, and a buffer that writes its pattern register.
  gpu.SetRamht(0x10, 0);
  gpu.WriteObject(0x2100, {0x44, 0, 0, 0});
  ASSERT_TRUE(gpu.InsertRamht(0x44440044, 0x2100));
  gpu.SetPushBuffer(0x1000, 0x100000, 0x10000);
  kvtest::PushBuffer buffer;
  buffer.Method(2, 0, {0x44440044}).Method(2, 0x310, {0x0BADCAFE});
  buffer.WriteTo(gpu.Guest(), 0x100000);
  routines.Call(kStore32, Register(kNv2aUserPut), buffer.Offset());
  EXPECT_EQ(gpu.Get(), buffer.Offset());
  EXPECT_EQ(routines.Call(kLoad32, Register(0x400B10), 0), 0x0BADCAFEu);
  EXPECT_EQ(routines.Call(kLoad32, Register(0x800044), 0), buffer.Offset());
}

// CMP, TEST, OR and AND on the register window leave the flags as the processor leaves them
// for the same instruction on ordinary memory: each form runs on a host word and on the
// trapped PRAMIN word with the same values and the same incoming flags.
TEST_F(TrappedWindow, FlagsMatchTheHostProcessor) {
  struct Form {
    const char* name;
    std::vector<uint8_t> bytes;
    bool logic;  // AF is undefined after AND, OR and TEST: not compared
    bool writes;
  };
  const Form forms[] = {
      {"cmp m32,r32", {0x39, 0x11}, false, false},
      {"cmp r32,m32", {0x3B, 0x11}, false, false},
      {"cmp m8,r8", {0x38, 0x11}, false, false},
      {"cmp r8,m8", {0x3A, 0x11}, false, false},
      {"cmp m16,r16", {0x66, 0x39, 0x11}, false, false},
      {"cmp m64,r64", {0x48, 0x39, 0x11}, false, false},
      {"test m32,r32", {0x85, 0x11}, true, false},
      {"test m8,r8", {0x84, 0x11}, true, false},
      {"test m64,r64", {0x48, 0x85, 0x11}, true, false},
      {"or m32,r32", {0x09, 0x11}, true, true},
      {"or m8,r8", {0x08, 0x11}, true, true},
      {"and m32,r32", {0x21, 0x11}, true, true},
      {"and m8,r8", {0x20, 0x11}, true, true},
      {"and m64,r64", {0x48, 0x21, 0x11}, true, true},
  };
  const uint64_t values[][2] = {
      {5, 5},
      {5, 7},
      {7, 5},
      {0x80000000, 1},
      {0x7FFFFFFF, 0xFFFFFFFF},
      {0x10, 0x01},
      {0xFF, 0x80},
      {0, 0},
      {0x8000000000000000, 1},
      {0x7F, 0x80},
      {0x0F0F, 0x1010},
      {0xFFFFFFFFFFFFFFFF, 0x8000000000000000},
  };
  constexpr uint32_t kAll = 0x8D5;  // CF PF AF ZF SF OF
  for (const Form& form : forms) {
    // push r8; popfq; <instruction>; pushfq; pop rax; ret
    std::vector<uint8_t> body = {0x41, 0x50, 0x9D};
    body.insert(body.end(), form.bytes.begin(), form.bytes.end());
    body.insert(body.end(), {0x9C, 0x58});
    Routines routine{{body}};
    for (const auto& v : values) {
      for (uint32_t incoming : {0x202u, 0x202u | kAll}) {
        uint64_t hostMemory = v[0];
        std::memcpy(gpu.Ramin() + 0x100, &v[0], 8);
        const auto call = [&](void* address) { return routine.Call(0, address, v[1], incoming); };
        const uint32_t hostFlags = static_cast<uint32_t>(call(&hostMemory));
        const uint32_t trapFlags = static_cast<uint32_t>(call(Register(kPraminWord)));
        const uint32_t mask = form.logic ? kAll & ~0x10u : kAll;
        EXPECT_EQ(trapFlags & mask, hostFlags & mask)
            << form.name << " memory=" << std::hex << v[0] << " register=" << v[1]
            << " incoming=" << incoming;
        if (form.writes) {
          EXPECT_EQ(Ramin64(), hostMemory) << form.name;
        }
      }
    }
  }
}

// An instruction the decoder does not know reaches the crash report after the decode line.
KV_CHILD_CASE(Nv2aUnknownInstructionCrashes) {
  GpuMemory gpu;
  GuestFaultOwners owners = host_GetFaultOwners();
  owners.nv2aHandleMmioFault = &nv2a_HandleMmioFault;
  host_SetFaultOwners(owners);
  host_InstallCrashHandler();
  Routines routines{kBodies};
  routines.Call(kTestImm, gpu.Guest().Base() + 0xFD000100u, 0);
  return 0;
}

TEST(TrappedWindowCrash, UnknownInstructionReachesTheCrashReport) {
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aUnknownInstructionCrashes");
  EXPECT_EQ(child.exitCode, 0xC0000005u);
  EXPECT_THAT(child.standardError, HasSubstr("[NV2A] MMIO decode fail at RIP="));
  EXPECT_THAT(child.standardError, HasSubstr(": F7 01 01 00 00 00"));
}

// ---- the bridge over the real memory layout ----

// Aperture pages: committed zero-filled beyond the VRAM alias, refused inside it. The alias
// names the same bytes as guest RAM.
KV_CHILD_CASE(Nv2aBridgeApertures) {
  std::vector<uint8_t> image(0x100, 0);
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 2;
  host_InstallCrashHandler();
  uint8_t* base = xbox_GetMemoryBase();
  nv2a_InitMmioBridge(base, xbox_GetMemoryMapping());
  if (nv2a_GetState() == nullptr || nv2a_VramAlias() != base + 0xF0000000u) return 3;
  std::memcpy(base + 0x123450, "\x78\x56\x34\x12", 4);
  Routines routines{kBodies};
  if (routines.Call(kLoad32, base + 0xF0123450u, 0) != 0x12345678) return 4;
  routines.Call(kStore32, base + 0xF5000010u, 0xA5A5A5A5);
  uint32_t back = 0, beside = 1;
  std::memcpy(&back, base + 0xF5000010u, 4);
  std::memcpy(&beside, base + 0xF500FFFCu, 4);
  if (back != 0xA5A5A5A5 || beside != 0) return 5;
  // Through the register window the identity reads as usual.
  if (routines.Call(kLoad32, base + 0xFD000000u, 0) != 0x02A000A3) return 6;
  // Inside the alias a fault is a real error: not committed.
  if (nv2a_CommitGuestPage(base + 0xF1000000u, 0xF1000000u)) return 7;
  if (nv2a_CommitGuestPage(base + 0xFC000000u, 0xFC000000u) == false) return 8;
  std::printf("apertures ok\n");
  return 0;
}

TEST(Nv2aBridge, AperturePagesAndAlias) {
  const kvtest::ChildResult child = kvtest::RunChild("Nv2aBridgeApertures");
  EXPECT_EQ(child.exitCode, 0u) << child.standardOutput << child.standardError;
  EXPECT_THAT(child.standardOutput, HasSubstr("[NV2A] MMIO hook initialized: VRAM="));
  EXPECT_THAT(child.standardOutput,
              HasSubstr("[NV2A] Standalone GPU initialized: VRAM=64MB RAMIN=1024KB"));
}

// With the alias span already taken there is no GPU: a register access reaches the crash report.
KV_CHILD_CASE(Nv2aBridgeAliasTaken) {
  std::vector<uint8_t> image(0x100, 0);
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 2;
  host_InstallCrashHandler();
  uint8_t* base = xbox_GetMemoryBase();
  if (xbox_GuestWindowMapView(0xF0000000u, xbox_GuestRamSize(), 0) == nullptr) return 3;
  nv2a_InitMmioBridge(base, xbox_GetMemoryMapping());
  if (nv2a_GetState() != nullptr) return 4;
  std::fflush(stdout);
  Routines routines{kBodies};
  routines.Call(kLoad32, base + 0xFD000000u, 0);
  return 0;
}

// Without a mapping handle the bridge says so and leaves no GPU.
KV_CHILD_CASE(Nv2aBridgeWithoutMapping) {
  uint8_t byte = 0;
  nv2a_InitMmioBridge(&byte, nullptr);
  return nv2a_GetState() == nullptr ? 0 : 1;
}

TEST(Nv2aBridge, FailuresLeaveNoGpu) {
  const kvtest::ChildResult taken = kvtest::RunChild("Nv2aBridgeAliasTaken");
  EXPECT_EQ(taken.exitCode, 0xC0000005u) << taken.standardOutput << taken.standardError;
  EXPECT_THAT(taken.standardOutput, HasSubstr("[NV2A] Failed to alias Xbox VRAM aperture at "));
  EXPECT_THAT(taken.standardError, Not(HasSubstr("MMIO decode fail")));
  const kvtest::ChildResult missing = kvtest::RunChild("Nv2aBridgeWithoutMapping");
  EXPECT_EQ(missing.exitCode, 0u);
  EXPECT_THAT(missing.standardOutput, HasSubstr("[NV2A] Unified-memory initialization failed!"));
}

}  // namespace
