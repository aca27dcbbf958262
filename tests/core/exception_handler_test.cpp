// The vectored exception handler with real faults: small machine-code routines load from and
// store to unmapped guest windows, the handler hands each fault to the window's owner (test
// owners that emulate the few instruction forms used here) and execution resumes. Faults that
// are not the guest's end the process, so those run as child cases.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/core/core.h"
#include "runtime/core/events_internal.h"
#include "tests/fixtures/guest_memory.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- machine code: Win64, RCX = host address, EDX = value, result in EAX ----

enum class Access { Load32, Store32, Store8, LoadZeroExtend16, StoreImmediate32 };

// The bytes serve twice: Routines copies them as code to run, and Emulate compares them with the
// code at the faulting RIP. Their count is also how far RIP moves on.
struct Form {
  Access access;
  std::vector<uint8_t> bytes;  // the faulting instruction
};

// The rows must keep the order of the Access enumerators, because Routines::Get uses the
// enumerator as an index. No row may begin with the bytes of another either, since Emulate takes
// the first match; here the first bytes all differ.
const Form kForms[] = {
    {Access::Load32, {0x8B, 0x01}},                                    // mov eax, [rcx]
    {Access::Store32, {0x89, 0x11}},                                   // mov [rcx], edx
    {Access::Store8, {0x88, 0x11}},                                    // mov [rcx], dl
    {Access::LoadZeroExtend16, {0x0F, 0xB7, 0x01}},                    // movzx eax, word [rcx]
    {Access::StoreImmediate32, {0xC7, 0x01, 0x78, 0x56, 0x34, 0x12}},  // mov dword [rcx], imm
};

using AccessRoutine = uint32_t (*)(void* address, uint32_t value);

// One executable routine per form: the instruction, then ret.
class Routines {
 public:
  Routines() {
    // The page is writable and executable because the routines are written into it at run time and
    // then called.
    code_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    uint8_t* at = code_;
    for (const Form& form : kForms) {
      entries_.push_back(at);
      std::memcpy(at, form.bytes.data(), form.bytes.size());
      at[form.bytes.size()] = 0xC3;
      // Each routine has a 32-byte slot. The longest takes 7 bytes, six for the immediate store
      // and one for the ret, and five slots use 160 of the 4096 bytes.
      at += 32;
    }
    // Windows asks for this after code has been written as data, so that the processor does not
    // run stale bytes.
    FlushInstructionCache(GetCurrentProcess(), code_, 4096);
  }
  ~Routines() { VirtualFree(code_, 0, MEM_RELEASE); }
  // The pointer leads into the page this object owns, so it must not be called after the object is
  // gone. Both kinds of access share one signature: a load ignores the value, and the result of a
  // store means nothing.
  AccessRoutine Get(Access access) const {
    return reinterpret_cast<AccessRoutine>(entries_[static_cast<size_t>(access)]);
  }

 private:
  uint8_t* code_ = nullptr;
  std::vector<uint8_t*> entries_;
};

// What a test owner saw and emulated.
struct Trap {
  // Stays -1 when no owner was asked, which sets an unhandled access apart from one that went to
  // owner 0.
  int owner = -1;  // 0 GPU, 1 APU, 2 AC97, 3 page commit
  uint32_t guestOffset = 0;
  bool isWrite = false;
  uint32_t stored = 0;
  int calls = 0;
};
// The owners are plain functions without a pointer to the test, so what they see and what emulated
// loads return passes through these two globals. A case has to reset the trap before its access,
// or the call count would run on.
Trap lastTrap;
uint32_t registerValue = 0;  // what emulated loads read

// Does the work of the faulting instruction on the saved registers. It finds the form by its
// bytes, records the access, sets RAX or notes the stored value, and steps over the instruction.
// With no match it returns false and leaves the context as it was.
bool Emulate(int owner, CONTEXT* context, uint32_t guestOffset, bool isWrite) {
  const uint8_t* rip = reinterpret_cast<const uint8_t*>(context->Rip);
  for (const Form& form : kForms) {
    if (std::memcmp(rip, form.bytes.data(), form.bytes.size()) != 0) continue;
    lastTrap.owner = owner;
    lastTrap.guestOffset = guestOffset;
    lastTrap.isWrite = isWrite;
    lastTrap.calls += 1;
    switch (form.access) {
      case Access::Load32:
        // Widening the 32-bit value clears the upper half of RAX, just as a real 32-bit load into
        // EAX does.
        context->Rax = registerValue;
        break;
      case Access::LoadZeroExtend16:
        context->Rax = registerValue & 0xFFFF;
        break;
      case Access::Store32:
        lastTrap.stored = static_cast<uint32_t>(context->Rdx);
        break;
      case Access::Store8:
        // The byte store uses DL, so only the low 8 bits of RDX count: 0x1A5 is stored as 0xA5.
        lastTrap.stored = static_cast<uint8_t>(context->Rdx);
        break;
      case Access::StoreImmediate32:
        // This is the immediate in the form's own bytes, 78 56 34 12 in little-endian order. The
        // two have to be changed together.
        lastTrap.stored = 0x12345678;
        break;
    }
    // RIP still points at the instruction that faulted. Without this step it would run again on
    // resuming, fault again and never get past; with it, execution goes on at the ret.
    context->Rip += form.bytes.size();
    return true;
  }
  return false;
}

bool GpuOwner(_CONTEXT* context, void*, uint32_t offset, bool isWrite) {
  return Emulate(0, context, offset, isWrite);
}
bool ApuOwner(_CONTEXT* context, void*, uint32_t offset, bool isWrite) {
  return Emulate(1, context, offset, isWrite);
}
bool Ac97Owner(_CONTEXT* context, void*, uint32_t offset, bool isWrite) {
  return Emulate(2, context, offset, isWrite);
}
// Unlike the other three owners this one gets no register context, because it emulates nothing. It
// puts memory behind the address, and the same instruction then succeeds when it is run again.
bool CommitOwner(void* faultAddress, uint32_t offset) {
  lastTrap.owner = 3;
  lastTrap.guestOffset = offset;
  lastTrap.calls += 1;
  // Clears the low 16 bits, so an address ending in 1230 becomes one ending in 0000 and the whole
  // 64 KiB block around the fault is committed. A failed commit is returned as false.
  void* page =
      reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(faultAddress) & ~uintptr_t{0xFFFF});
  return VirtualAlloc(page, 0x10000, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// The position decides which window an owner serves. The order matches the owner numbers 0 to 3
// that the tests expect in the trap.
const GuestFaultOwners kTestOwners{&GpuOwner, &ApuOwner, &Ac97Owner, &CommitOwner};

// Lets faults happen in the test process itself and continue. That works as long as an owner takes
// each one; a fault left without an owner would end the whole test run, so such cases are started
// as children.
class ExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    ASSERT_TRUE(host_InstallCrashHandler());
    host_SetFaultOwners(kTestOwners);
    lastTrap = Trap{};
  }
  void TearDown() override {
    // Handler and owners belong to the process, not to the test, so both are withdrawn here. This
    // runs before the members are destroyed, while the guest window still exists.
    host_SetFaultOwners(GuestFaultOwners{});
    host_RemoveCrashHandler();
  }

  kvtest::GuestMemory memory;
  Routines routines;
};

// Each row makes one real access that faults once, and the routine's own return value shows that
// execution resumed with the emulated register. The addresses include the last words of two
// windows, 0xFDFFFFFC and 0xFE87FFFC.
TEST_F(ExceptionHandlerTest, WindowAccessesAreEmulatedAndResumed) {
  struct Case {
    Access access;
    uint32_t guest;
    int owner;
    bool isWrite;
    uint32_t value;     // stored value, or the value the emulated register gives
    uint32_t expected;  // the routine's result (loads) or the stored value (stores)
  };
  const Case cases[] = {
      {Access::Load32, 0xFD100000, 0, false, 0xCAFEF00D, 0xCAFEF00D},
      {Access::LoadZeroExtend16, 0xFD000400, 0, false, 0x1234ABCD, 0xABCD},
      {Access::StoreImmediate32, 0xFDFFFFFC, 0, true, 0, 0x12345678},
      {Access::Store32, 0xFE800010, 1, true, 0x00C0FFEE, 0x00C0FFEE},
      {Access::Load32, 0xFE87FFFC, 1, false, 7, 7},
      {Access::Store8, 0xFEC00004, 2, true, 0x1A5, 0xA5},
  };
  for (const Case& c : cases) {
    lastTrap = Trap{};
    registerValue = c.value;
    // The same value goes into EDX for stores and into registerValue for loads, so one column of
    // the table serves both directions.
    const uint32_t result = routines.Get(c.access)(guest_HostAddress(c.guest), c.value);
    EXPECT_EQ(lastTrap.calls, 1) << std::hex << c.guest;
    EXPECT_EQ(lastTrap.owner, c.owner);
    // The owner receives the full guest address, such as 0xFE800010, and not the distance from the
    // start of its window.
    EXPECT_EQ(lastTrap.guestOffset, c.guest);
    EXPECT_EQ(lastTrap.isWrite, c.isWrite);
    EXPECT_EQ(c.isWrite ? lastTrap.stored : result, c.expected) << std::hex << c.guest;
  }
}

TEST_F(ExceptionHandlerTest, ApertureFaultCommitsAPageAndRunsTheInstructionAgain) {
  const uint32_t guest = 0xF0001230;
  // The zero is read from the newly committed page, which Windows hands out zero-filled. It does
  // not come from registerValue, because the load really runs this time.
  EXPECT_EQ(routines.Get(Access::Load32)(guest_HostAddress(guest), 0), 0u);
  EXPECT_EQ(lastTrap.owner, 3);
  EXPECT_EQ(lastTrap.guestOffset, guest);
  routines.Get(Access::Store32)(guest_HostAddress(guest), 99);
  EXPECT_EQ(lastTrap.calls, 1);  // committed now: no second fault
  // The store ran on real memory, so the value can be read back from the guest address. An
  // emulated store would have left it only in the trap.
  EXPECT_EQ(memory.ReadU32(guest), 99u);
}

TEST(ExceptionHandlerWindow, GuestOffsetOnlyInsideTheFourGigabyteWindow) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  const uint64_t base = reinterpret_cast<uintptr_t>(memory.Base());
  struct Case {
    uint64_t address;
    bool guest;
    uint32_t offset;
  };
  // Both ends of the window are tested: base + 0xFFFFFFFF is the last byte inside and base +
  // 0x100000000 the first beyond. For the address below the base, the distance -0x3000000 cut to
  // 32 bits is 0xFD000000 again, so the full 64-bit distance has to be compared.
  const Case cases[] = {{base, true, 0},
                        {base + 0xFD000000, true, 0xFD000000},
                        {base + 0xFFFFFFFF, true, 0xFFFFFFFF},
                        {base + 0x100000000, false, 0},
                        {base + 0x1FD000000, false, 0},  // truncated it would be a GPU register
                        {base - 0x3000000, false, 0},    // likewise, below the base
                        {0, false, 0}};
  for (const Case& c : cases) {
    uint32_t offset = 0xDEAD;
    EXPECT_EQ(kv_events::GuestWindowOffset(c.address, &offset), c.guest) << std::hex << c.address;
    if (c.guest) {
      EXPECT_EQ(offset, c.offset);
    }
  }
  // Without a memory base there is no window, so the address that was accepted a moment ago must
  // now be refused.
  guest_Context.memoryBase = nullptr;
  uint32_t offset = 0;
  EXPECT_FALSE(kv_events::GuestWindowOffset(base + 0xFD000000, &offset));
}

// Calls the handler as a plain function with made-up records, so nothing is raised and no handler
// needs to be installed. The answer to continue the search leaves the exception to whoever comes
// next.
TEST(ExceptionHandlerDirect, SingleStepWithoutTheWatchBitIsPassedOn) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_SINGLE_STEP;
  CONTEXT context{};
  context.Dr6 = 0x4000;  // a trap-flag step, not debug register 0
  EXCEPTION_POINTERS pointers{&record, &context};
  EXPECT_EQ(host_CrashHandler(&pointers), EXCEPTION_CONTINUE_SEARCH);
  record.ExceptionCode = 0xE06D7363;  // a C++ exception is none of the handler's business
  EXPECT_EQ(host_CrashHandler(&pointers), EXCEPTION_CONTINUE_SEARCH);
}

// ---- faults that end the process ----

// Standard error of a child without the "\r" of its text-mode line ends.
std::string ErrorText(const kvtest::ChildResult& result) {
  // The expected texts end in a bare "\n", so with the "\r" left in, the comparisons that include
  // a line end would fail.
  std::string text;
  for (char c : result.standardError) {
    if (c != '\r') text += c;
  }
  return text;
}

enum ChildFault {
  kNullWrite = 1,
  kNullRead,
  kBelowWindow,
  kAboveWindow,
  kUnownedWindow,
  kBreakpoint,
  kDivideByZero,
};

// Volatile keeps the compiler from working out the division in advance; it has to happen at run
// time to raise the exception.
volatile int divisor = 0;

// Causes one fault in a child that has the handler and the test owners in place. For the faults
// tested here a normal return means something went wrong: 0 says that execution came back from the
// fault. The exception is 77, which says the case could not be tried.
int RunFault(int fault) {
  kvtest::GuestMemory memory;
  Routines routines;
  host_InstallCrashHandler();
  host_SetFaultOwners(kTestOwners);
  // Values easy to recognise in the report. The stack words count up from 0xA0 at ESP, so the dump
  // has to begin with A0, A1, A2.
  guest_Context.eax = 0x11;
  guest_Context.ecx = 0x22;
  guest_Context.esp = 0x8BFF00;
  guest_Context.currentFunction = 0x123456;
  for (uint32_t i = 0; i < 16; ++i) memory.WriteU32(0x8BFF00 + 4 * i, 0xA0 + i);
  uint8_t* base = memory.Base();
  switch (fault) {
    case kNullWrite:
      routines.Get(Access::Store32)(nullptr, 1);
      break;
    case kNullRead:
      routines.Get(Access::Load32)(nullptr, 0);
      break;
    case kBelowWindow:
    case kAboveWindow: {
      // Cut to 32 bits, both distances become 0xFD000000, the start of the GPU window. A handler
      // that dropped the upper bits would pass these faults to the GPU owner, which would emulate
      // the load and let the child exit with 0.
      uint8_t* address = fault == kBelowWindow ? base - 0x3000000 : base + 0x1FD000000;
      MEMORY_BASIC_INFORMATION info{};
      // The load is sure to fault only if nothing is mapped at the address. Where the system has
      // placed something there, the child returns 77 and the parent leaves the case out.
      if (VirtualQuery(address, &info, sizeof info) == 0 || info.State != MEM_FREE) return 77;
      routines.Get(Access::Load32)(address, 0);
      break;
    }
    case kUnownedWindow:
      // Takes the owners away again, so a fault inside the GPU window finds nobody to serve it and
      // has to be reported with its guest address.
      host_SetFaultOwners(GuestFaultOwners{});
      routines.Get(Access::Store32)(guest_HostAddress(0xFD000010), 5);
      break;
    case kBreakpoint:
      DebugBreak();
      break;
    case kDivideByZero:
      return 100 / divisor;
  }
  return 0;
}

// The case names are what the tests below hand to RunChild as strings, so the two must be changed
// together.
KV_CHILD_CASE(CrashNullWrite) {
  return RunFault(kNullWrite);
}
KV_CHILD_CASE(CrashNullRead) {
  return RunFault(kNullRead);
}
KV_CHILD_CASE(CrashBelowWindow) {
  return RunFault(kBelowWindow);
}
KV_CHILD_CASE(CrashAboveWindow) {
  return RunFault(kAboveWindow);
}
KV_CHILD_CASE(CrashUnownedWindow) {
  return RunFault(kUnownedWindow);
}
KV_CHILD_CASE(CrashBreakpoint) {
  return RunFault(kBreakpoint);
}
KV_CHILD_CASE(CrashDivideByZero) {
  return RunFault(kDivideByZero);
}

// A null write with guest ESP and ESI taken from KVTEST_CRASH_ESP and KVTEST_CRASH_ESI (hex);
// the stack words and the ESI object's fields are laid at those addresses where they fit.
KV_CHILD_CASE(CrashAtGuestEdges) {
  kvtest::GuestMemory memory;
  Routines routines;
  host_InstallCrashHandler();
  char text[32] = {};
  GetEnvironmentVariableA("KVTEST_CRASH_ESP", text, sizeof text);
  const uint32_t esp = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
  GetEnvironmentVariableA("KVTEST_CRASH_ESI", text, sizeof text);
  const uint32_t esi = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
  for (uint32_t i = 0; i < 16; ++i) {
    // The sum is made in 64 bits. With ESP at FFFFFFF0, the fifth word would wrap to address 0 in
    // 32 bits and pass the check; in 64 bits it is 0x100000000 and is left out.
    if (uint64_t{esp} + 4 * i + 4 <= kvtest::kGuestRamBytes) memory.WriteU32(esp + 4 * i, 0xB0 + i);
  }
  // Offsets of the four words the report prints for the ESI object. They receive E0 to E3 in this
  // order, so a word read from the wrong offset shows up in the text.
  const uint32_t fields[] = {0, 0x254, 0x258, 0x260};
  for (uint32_t i = 0; i < 4; ++i) {
    if (uint64_t{esi} + fields[i] + 4 <= kvtest::kGuestRamBytes) {
      memory.WriteU32(esi + fields[i], 0xE0 + i);
    }
  }
  guest_Context.esp = esp;
  guest_Context.esi = esi;
  routines.Get(Access::Store32)(nullptr, 1);
  return 0;
}

TEST(CrashReport, AccessViolationsAreReportedAndEndTheProcess) {
  struct Case {
    const char* child;
    const char* firstLine;  // beginning of the "[CRASH]" line's tail
    const char* guestVa;
  };
  // The null accesses have a known address and can be checked in full. The two outside the window
  // depend on where the child's memory landed, so only the direction is compared.
  const Case cases[] = {
      {"CrashNullWrite", "fault addr=0x0 (write)", nullptr},
      {"CrashNullRead", "fault addr=0x0 (read)", nullptr},
      {"CrashBelowWindow", "(read)", nullptr},
      {"CrashAboveWindow", "(read)", nullptr},
      {"CrashUnownedWindow", "(write)", "  Xbox VA of fault: 0xFD000010\n"},
  };
  for (const Case& c : cases) {
    const kvtest::ChildResult result = kvtest::RunChild(c.child);
    ASSERT_TRUE(result.started);
    if (result.exitCode == 77) {
      std::printf("%s: the address range is in use in this process; not exercised\n", c.child);
      continue;
    }
    const std::string err = ErrorText(result);
    // The handler reports but does not swallow the fault, so the process ends with the exception's
    // own code as its exit code.
    EXPECT_EQ(result.exitCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION)) << c.child;
    EXPECT_THAT(err, HasSubstr("[CRASH] Access violation at RIP=0x")) << c.child;
    EXPECT_THAT(err, HasSubstr(c.firstLine)) << c.child;
    EXPECT_THAT(err, HasSubstr("  Xbox regs: eax=0x00000011 ecx=0x00000022 edx=0x00000000 "
                               "esp=0x008BFF00\n"));
    EXPECT_THAT(err, HasSubstr("  Guest stack: 000000A0 000000A1 000000A2"));
    EXPECT_THAT(err, HasSubstr("  Current guest function: 0x00123456\n"));
    EXPECT_THAT(err, HasSubstr("  Native stack (first 8 return addrs):\n    ["));
    EXPECT_THAT(err, HasSubstr("[test] lua poscall ring dump"));
    if (c.guestVa != nullptr) {
      EXPECT_THAT(err, HasSubstr(c.guestVa));
    }
  }
}

TEST(CrashReport, GuestStackAndEsiObjectOnlyWithRoomForTheirFields) {
  struct Case {
    const char* esp;
    const char* esi;
    bool stack;   // "  Guest stack:" printed (16 words from ESP)
    bool object;  // "  ESI object:" printed (fields up to ESI + 0x263)
  };
  // The ESP edge follows from 16 words of 4 bytes: 3FFFFC0 + 0x40 is 0x4000000, the end of guest
  // memory, and 3FFFFC4 is one word too far. For ESI, 3FFFC00 has 0x400 bytes left and is expected
  // in the report, while 3FFFC04 has 0x3FC and is not.
  const Case cases[] = {
      {"10000", "20000", true, true},      // the lowest guest address, and a plain one
      {"3FFFFC0", "3FFFC00", true, true},  // the last words fit exactly
      {"30000", "10000", true, true},
      {"3FFFFC4", "3FFFC04", false, false},    // one word past the end of guest memory
      {"FFFC", "FFFC", false, false},          // below guest memory
      {"FFFFFFF0", "FFFFFFF0", false, false},  // would wrap past 4 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("esp=") + c.esp + " esi=" + c.esi);
    const kvtest::ChildResult result = kvtest::RunChild(
        "CrashAtGuestEdges", {{"KVTEST_CRASH_ESP", c.esp}, {"KVTEST_CRASH_ESI", c.esi}});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
    const std::string err = ErrorText(result);
    // Printed in every row, so leaving out the stack or the object must not cut the report short.
    EXPECT_THAT(err, HasSubstr("  Current guest function:"));
    if (c.stack) {
      EXPECT_THAT(err, HasSubstr("  Guest stack: 000000B0 000000B1 000000B2 000000B3 000000B4 "
                                 "000000B5 000000B6 000000B7 000000B8 000000B9 000000BA 000000BB "
                                 "000000BC 000000BD 000000BE 000000BF\n"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("  Guest stack:")));
    }
    if (c.object) {
      // The report prints eight hex digits, so the text from the table is padded: 20000 becomes
      // 00020000. An entry longer than eight digits would make the unsigned count wrap.
      EXPECT_THAT(err, HasSubstr(std::string("  ESI object: base=") +
                                 std::string(8 - std::strlen(c.esi), '0') + c.esi +
                                 " vtable=000000E0 ring[+254]=000000E1 ring[+258]=000000E2 "
                                 "ring[+260]=000000E3\n"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("  ESI object:")));
    }
  }
}

// The variable makes a hook that the report calls fault in its turn. The handler is then entered a
// second time while still reporting, and has to end the process instead of starting over.
TEST(CrashReport, FaultInsideTheReportEndsTheProcessWithoutASecondReport) {
  const kvtest::ChildResult result =
      kvtest::RunChild("CrashNullWrite", {{"KVTEST_CRASH_HOOK_FAULTS", "1"}});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  const std::string err = ErrorText(result);
  // Has to come before the next comparison: if the text were missing, find and rfind would both
  // return npos and be equal.
  ASSERT_NE(err.find("[CRASH] Access violation"), std::string::npos);
  EXPECT_EQ(err.find("[CRASH] Access violation"), err.rfind("[CRASH] Access violation"));
  EXPECT_THAT(err, HasSubstr("[test] lua poscall ring dump"));
}

TEST(CrashReport, FaultsOutsideTheWindowNeverReachAWindowOwner) {
  // The test owners emulate any known instruction; a fault that reached one would resume.
  for (const char* child : {"CrashBelowWindow", "CrashAboveWindow"}) {
    const kvtest::ChildResult result = kvtest::RunChild(child);
    ASSERT_TRUE(result.started);
    if (result.exitCode == 77) continue;
    EXPECT_EQ(result.exitCode, static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION)) << child;
  }
}

TEST(CrashReport, BreakpointAndDivisionByZero) {
  const kvtest::ChildResult breakpoint = kvtest::RunChild("CrashBreakpoint");
  ASSERT_TRUE(breakpoint.started);
  EXPECT_EQ(breakpoint.exitCode, static_cast<uint32_t>(EXCEPTION_BREAKPOINT));
  // These reports are laid out differently from the access violation's. The breakpoint gives the
  // current function on its first line and the registers without a 0x prefix; the division names
  // the function on a line of its own.
  EXPECT_THAT(ErrorText(breakpoint), HasSubstr("[CRASH] Guest breakpoint at RIP=0x"));
  EXPECT_THAT(ErrorText(breakpoint), HasSubstr("current=0x00123456\n"));
  EXPECT_THAT(ErrorText(breakpoint),
              HasSubstr("  Xbox regs: eax=00000011 ebx=00000000 ecx=00000022"));

  const kvtest::ChildResult division = kvtest::RunChild("CrashDivideByZero");
  ASSERT_TRUE(division.started);
  EXPECT_EQ(division.exitCode, static_cast<uint32_t>(EXCEPTION_INT_DIVIDE_BY_ZERO));
  EXPECT_THAT(ErrorText(division), HasSubstr("[CRASH] Integer divide by zero at RIP=0x"));
  EXPECT_THAT(ErrorText(division), HasSubstr("  Current guest function: 0x00123456\n"));
}

// The child is the same null write as before; the variable adds a dump of all guest memory.
// 67108864 bytes are 64 MiB, and the size is checked both in the report and on the file itself.
TEST(CrashReport, GuestRamDumpIsWrittenOnceAndNeverOverAFile) {
  kvtest::TempFolder folder;
  const std::string fresh = kvtest::Utf8(folder.Join(L"guest.bin"));
  const kvtest::ChildResult written =
      kvtest::RunChild("CrashNullWrite", {{"KESTRION_DUMP_CRASH_GUEST_PATH", fresh}});
  ASSERT_TRUE(written.started);
  EXPECT_THAT(ErrorText(written),
              HasSubstr("[CRASH-GUEST] bytes=67108864 expected=67108864 path=" + fresh + "\n"));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(
      GetFileAttributesExW(folder.Join(L"guest.bin").c_str(), GetFileExInfoStandard, &data));
  // The low half of the size is enough, because 64 MiB is far below 4 GiB.
  EXPECT_EQ(data.nFileSizeLow, 67108864u);

  ASSERT_TRUE(folder.WriteFile(L"taken.bin", "keep"));
  const std::string taken = kvtest::Utf8(folder.Join(L"taken.bin"));
  const kvtest::ChildResult refused =
      kvtest::RunChild("CrashNullWrite", {{"KESTRION_DUMP_CRASH_GUEST_PATH", taken}});
  // Error 80 is the Windows code for a file that already exists. The dump is refused when the file
  // is created, before anything is written, so the old content must still be "keep".
  EXPECT_THAT(ErrorText(refused),
              HasSubstr("[CRASH-GUEST] create failed error=80 path=" + taken + "\n"));
  EXPECT_EQ(folder.ReadFile(L"taken.bin").value_or(""), "keep");
}

// ---- the KSEG0 alias of the real memory layout ----

KV_CHILD_CASE(Kseg0AliasThroughTheHandler) {
  std::vector<uint8_t> image(0x100, 0);
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 2;
  host_InstallCrashHandler();
  Routines routines;
  uint8_t* base = xbox_GetMemoryBase();
  // Written through the RAM address, so that the first read through the alias has something to
  // find. The alias of a RAM address is 0x80000000 higher: 0x80123454 stands for 0x123454.
  std::memcpy(base + 0x123454, "\x78\x56\x34\x12", 4);
  const uint32_t seen = routines.Get(Access::Load32)(base + 0x80123454, 0);
  // The way back: a store through the alias must appear at the RAM address 0x123458, which a mere
  // copy of the page could not give.
  routines.Get(Access::Store32)(base + 0x80123458, 0xA1B2C3D4);
  uint32_t back = 0;
  std::memcpy(&back, base + 0x123458, 4);
  // The slots of the fence and kernel pages hold those pages, not RAM: accesses beside them
  // run on zero-filled pages, and the pages keep their contents.
  std::memcpy(base + 0x1234, "\x11\x22\x33\x44", 4);
  const uint32_t besideFence = routines.Get(Access::Load32)(base + 0x80001234, 0);
  routines.Get(Access::Store32)(base + 0x80012000, 0x600DF00D);
  uint32_t besideKernel = 0, kernelWord = 0, ramWord = 0;
  std::memcpy(&besideKernel, base + 0x80012000, 4);
  // Read after the store at 0x80012000, which lies in the same 64 KiB block. The word must still
  // be 0x80, so filling in the rest of the block may not wipe the page that was already there.
  std::memcpy(&kernelWord, base + 0x8001003C, 4);
  std::memcpy(&ramWord, base + 0x12000, 4);
  // All results were copied into locals before this, because the memory behind base must not be
  // touched once the layout is shut down.
  xbox_MemoryLayoutShutdown();
  int result = 0;
  // Each group sets its own bit, so one exit code can report several failures: 5, for example,
  // means that the RAM alias and the kernel page's slot both went wrong.
  if (seen != 0x12345678 || back != 0xA1B2C3D4) result |= 1;
  if (besideFence != 0) result |= 2;
  if (besideKernel != 0x600DF00D || kernelWord != 0x80 || ramWord == 0x600DF00D) result |= 4;
  return result;
}

// Exit code bits: 1 the RAM alias, 2 the read beside the fence page, 4 the kernel page's slot.
TEST(ExceptionHandlerKseg0, AliasReadSeesTheSameByteAsTheRamAddress) {
  const kvtest::ChildResult result = kvtest::RunChild("Kseg0AliasThroughTheHandler");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.standardError;
}

}  // namespace
