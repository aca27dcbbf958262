// The native export table and the object and I/O services behind it: the fill counts, the
// symbolic-link table, device objects, the request-packet answers and bounded formatting.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/kernel/kernel.h"

namespace {

// The length leaves out the terminator and the maximum includes it, so "abc" gives 3 and 4. The
// result borrows the text, which must outlive it; the cast is needed because the buffer field is
// not const.
XboxAnsiString Counted(const char* text) {
  return XboxAnsiString{static_cast<uint16_t>(std::strlen(text)),
                        static_cast<uint16_t>(std::strlen(text) + 1), const_cast<char*>(text)};
}

// Compares the table's positions with its rows while the kernel is initialised, then checks that
// shutdown empties them. Logging is global, so it is switched back on at the end.
TEST(NativeExports, FillCountsOnlyListedPositions) {
  xbox_SetKernelLogging(false);  // keep the start lines out of the test's output
  xbox_KernelInit();
  uint32_t rowCount = 0;
  const NativeExportRow* rows = xbox_NativeExportRows(&rowCount);
  ASSERT_GT(rowCount, 0u);
  ASSERT_LE(rowCount, kNativeExportPositions);
  uint32_t withImplementation = 0;
  for (uint32_t i = 0; i < rowCount; ++i) {
    SCOPED_TRACE(rows[i].name);
    if (i > 0) {
      // Strictly ascending ordinals rule out duplicates as well as disorder.
      EXPECT_LT(rows[i - 1].ordinal, rows[i].ordinal);  // one row per ordinal
    }
    // xbox_NativeExportAt takes a position in the table, while xbox_NativeExportFor takes an
    // ordinal; the two numbers are not interchangeable.
    const void* stored = xbox_NativeExportAt(i);
    if (rows[i].implementation) {
      ++withImplementation;
      EXPECT_EQ(stored, rows[i].implementation);
      EXPECT_EQ(xbox_NativeExportFor(rows[i].ordinal), rows[i].implementation);
    } else {
      // A listed row without an implementation holds the thunk and not null, which tells it apart
      // from the unused positions after the last row.
      EXPECT_EQ(stored, reinterpret_cast<const void*>(&xbox_UnresolvedThunk));
    }
  }
  for (uint32_t p = rowCount; p < kNativeExportPositions; ++p) {
    EXPECT_EQ(xbox_NativeExportAt(p), nullptr) << p;
  }
  uint32_t resolved = 0, unresolved = 0;
  xbox_NativeExportCounts(&resolved, &unresolved);
  EXPECT_EQ(resolved, withImplementation);
  EXPECT_EQ(unresolved, rowCount - withImplementation);
  xbox_KernelShutdown();
  // An assertion is used here so that a failed shutdown stops at the first position instead of
  // reporting each one.
  for (uint32_t p = 0; p < kNativeExportPositions; ++p) ASSERT_EQ(xbox_NativeExportAt(p), nullptr);
  xbox_SetKernelLogging(true);
}

// Nothing is initialised in this test, so a lookup by ordinal has to work without the filled
// table.
TEST(NativeExports, ServicesOfThisFolderAreInTheTable) {
  struct Case {
    uint32_t ordinal;
    const void* implementation;
  };
  const Case cases[] = {
      {65, reinterpret_cast<const void*>(&IoCreateDevice)},
      {67, reinterpret_cast<const void*>(&IoCreateSymbolicLink)},
      {247, reinterpret_cast<const void*>(&ObReferenceObjectByName)},
      {335, reinterpret_cast<const void*>(&xbox_Sha1Init)},
      {340, reinterpret_cast<const void*>(&xbox_HmacSha1)},
      {344, reinterpret_cast<const void*>(&xbox_Pkcs1SignatureCheck)},
      {361, reinterpret_cast<const void*>(&xbox_FormatBounded)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xbox_NativeExportFor(c.ordinal), c.implementation) << c.ordinal;
  // An ordinal without an implementation gives null here, not the thunk that a filled position
  // would hold.
  EXPECT_EQ(xbox_NativeExportFor(362), nullptr);  // unbounded formatting has no implementation
  EXPECT_EQ(xbox_NativeExportFor(0), nullptr);
  // Data ordinals name host records, not the guest data block.
  const auto* version = static_cast<const uint16_t*>(xbox_NativeExportFor(324));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version[2], 5849);
  const auto* image = static_cast<const XboxAnsiString*>(xbox_NativeExportFor(326));
  ASSERT_NE(image, nullptr);
  // Built from the counted length, so a wrong length fails even if the text in the buffer is
  // right.
  EXPECT_EQ(std::string(image->buffer, image->length), "\\Device\\CdRom0\\default.xbe");
}

// The steps share one table and depend on their order: the collision needs the earlier create, and
// the second delete needs the first.
TEST(NativeExports, SymbolicLinksFollowTheirTable) {
  xbox_SymbolicLinkTableReset();
  const XboxAnsiString link = Counted("\\??\\E:");
  const XboxAnsiString target = Counted("\\Device\\Harddisk0\\Partition1");
  const XboxAnsiString empty = Counted("");
  const XboxAnsiString upper = Counted("\\??\\e:");
  // Create and delete get the same signature so that one loop can run both; lambdas without
  // captures convert to the plain function pointer.
  struct Step {
    const char* what;
    uint32_t (*run)(const XboxAnsiString*, const XboxAnsiString*);
    const XboxAnsiString* first;
    const XboxAnsiString* second;
    uint32_t status;
  };
  auto create = [](const XboxAnsiString* a, const XboxAnsiString* b) {
    return IoCreateSymbolicLink(a, b);
  };
  auto remove = [](const XboxAnsiString* a, const XboxAnsiString*) {
    return IoDeleteSymbolicLink(a);
  };
  const Step steps[] = {
      {"null link", create, nullptr, &target, kStatusInvalidParameter},
      {"empty name", create, &empty, &target, kStatusInvalidParameter},
      {"create", create, &link, &target, kStatusSuccess},
      {"same name", create, &link, &target, kStatusNameCollision},
      {"other case is another name", create, &upper, &target, kStatusSuccess},
      {"delete", remove, &link, nullptr, kStatusSuccess},
      {"delete again", remove, &link, nullptr, kStatusNameNotFound},
      {"delete null", remove, nullptr, nullptr, kStatusInvalidParameter},
  };
  for (const Step& s : steps) EXPECT_EQ(s.run(s.first, s.second), s.status) << s.what;
  // Deleting "E:" must remove exactly that row and leave "e:" with its target.
  EXPECT_EQ(xbox_SymbolicLinkTarget("\\??\\E:"), nullptr);
  ASSERT_NE(xbox_SymbolicLinkTarget("\\??\\e:"), nullptr);
  EXPECT_STREQ(xbox_SymbolicLinkTarget("\\??\\e:"), "\\Device\\Harddisk0\\Partition1");
}

TEST(NativeExports, SymbolicLinkTableHoldsThirtyTwoTruncatedRows) {
  xbox_SymbolicLinkTableReset();
  const std::string longTarget(200, 't');
  const XboxAnsiString target = Counted(longTarget.c_str());
  std::string names[33];
  for (int i = 0; i < 33; ++i) {
    names[i] = "\\??\\" + std::string(70, 'a') + std::to_string(i);  // over 63 characters
  }
  // Truncated to 63 characters, distinct names would collide; use short distinct ones.
  for (int i = 0; i < 32; ++i) {
    const std::string name = "L" + std::to_string(i);
    const XboxAnsiString link = Counted(name.c_str());
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), kStatusSuccess) << i;
  }
  // The 33rd link is refused; no older row is overwritten to make room for it.
  const XboxAnsiString extra = Counted("L32");
  EXPECT_EQ(IoCreateSymbolicLink(&extra, &target), kStatusInsufficientResources);
  // The target had 200 characters, of which the row keeps 127.
  EXPECT_EQ(std::strlen(xbox_SymbolicLinkTarget("L0")), 127u);
  xbox_SymbolicLinkTableReset();
  // The table is full at this point, so it had to be reset to free a row. The name has 4 + 70 + 1
  // = 75 characters and is found again under its first 63.
  const XboxAnsiString longLink = Counted(names[0].c_str());
  ASSERT_EQ(IoCreateSymbolicLink(&longLink, &target), kStatusSuccess);
  EXPECT_NE(xbox_SymbolicLinkTarget(names[0].substr(0, 63).c_str()), nullptr);
  xbox_SymbolicLinkTableReset();
}

// The object and its extension are one block: a header of 24 bytes followed directly by the 40
// requested bytes gives the size of 64. The extension must start out zeroed.
TEST(NativeExports, DeviceObjectsCarryTheirExtension) {
  XboxDeviceObject* device = reinterpret_cast<XboxDeviceObject*>(1);
  const XboxAnsiString name = Counted("\\Device\\Test");
  int driver = 0;
  ASSERT_EQ(IoCreateDevice(&driver, 40, &name, 7, 0, &device), kStatusSuccess);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->type, 7u);
  EXPECT_EQ(device->size, 64u);
  EXPECT_EQ(device->extension, reinterpret_cast<uint8_t*>(device) + 24);
  EXPECT_EQ(device->driverObject, &driver);
  const uint8_t* extension = static_cast<const uint8_t*>(device->extension);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(extension[i], 0);
  IoDeleteDevice(device);
  IoDeleteDevice(nullptr);

  // With no extension requested the pointer is null instead of pointing just past the header, and
  // a null name is accepted.
  ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, 1, 0, &device), kStatusSuccess);
  EXPECT_EQ(device->extension, nullptr);
  EXPECT_EQ(device->size, 24u);
  IoDeleteDevice(device);
  EXPECT_EQ(IoCreateDevice(&driver, 0, &name, 1, 0, nullptr), kStatusInvalidParameter);
  // The pointer is preset to a value other than null so that the failed call can be seen to clear
  // it. In 32 bits 0xFFFFFFF0 + 24 wraps to 8, so the size has to be checked before the sum is
  // used.
  device = reinterpret_cast<XboxDeviceObject*>(1);
  EXPECT_EQ(IoCreateDevice(&driver, 0xFFFFFFF0u, &name, 1, 0, &device), kStatusNoMemory);
  EXPECT_EQ(device, nullptr);
}

TEST(NativeExports, ObjectAndPacketServicesAnswerAsNoDriverStackExists) {
  // The variable holds its own address, a handy non-null value, so the null expected below must
  // have been written by the call.
  void* object = &object;
  const XboxAnsiString name = Counted("\\Device\\CdRom0");
  EXPECT_EQ(ObReferenceObjectByName(&name, 0, nullptr, nullptr, &object), kStatusNameNotFound);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ObReferenceObjectByName(&name, 0, nullptr, nullptr, nullptr), kStatusInvalidParameter);
  // Marker values show that the status block is zeroed even though no packet is returned. They are
  // set again before the second builder because the first has cleared them.
  XboxIoStatusBlock status{0x1234, 0x5678};
  EXPECT_EQ(xbox_BuildDeviceControlPacket(1, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, &status),
            nullptr);
  EXPECT_EQ(status.status, 0u);
  EXPECT_EQ(status.information, 0u);
  status = {0x1234, 0x5678};
  EXPECT_EQ(IoBuildSynchronousFsdRequest(3, nullptr, nullptr, 16, nullptr, nullptr, &status),
            nullptr);
  EXPECT_EQ(status.status, 0u);
  // The packet is 8 bytes longer than the size passed in, so bytes 32 to 39 reveal a write past
  // the end.
  uint8_t packet[40];
  std::memset(packet, 0xFF, sizeof(packet));
  xbox_IoPacketInit(packet, 32, 1);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(packet[i], i < 32 ? 0 : 0xFF) << i;
  EXPECT_EQ(xbox_IoPacketReject(nullptr, packet), kStatusInvalidDeviceRequest);
  uint32_t returned = 99;
  EXPECT_EQ(IoSynchronousDeviceIoControlRequest(1, nullptr, nullptr, 0, nullptr, 0, &returned, 0),
            kStatusSuccess);
  EXPECT_EQ(returned, 0u);
}

TEST(NativeExports, BoundedFormattingNeverPassesItsBuffer) {
  struct Case {
    size_t count;
    int result;
    const char* text;  // what the buffer holds afterwards
  };
  // The full text has 7 characters and needs 8 with its terminator. At 7 there is room for six and
  // the terminator, hence "ab 123" and -1.
  const Case cases[] = {
      {16, 7, "ab 1234"},
      {8, 7, "ab 1234"},  // exactly fits with its terminator
      {7, -1, "ab 123"},  // cut: terminated inside the buffer, -1
      {1, -1, ""},
  };
  for (const Case& c : cases) {
    // The buffer is larger than each count in the table, so writing past the count damages a '#'
    // and not foreign memory.
    char buffer[20];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(xbox_FormatBounded(buffer, c.count, "%s %d", "ab", 1234), c.result) << c.count;
    EXPECT_STREQ(buffer, c.text) << c.count;
    for (size_t i = c.count; i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], '#') << c.count;
  }
  // A count of 0 leaves no room even for a terminator, so the character must survive.
  char one = '#';
  EXPECT_EQ(xbox_FormatBounded(&one, 0, "x"), -1);
  EXPECT_EQ(one, '#');
  EXPECT_EQ(xbox_FormatBounded(nullptr, 10, "x"), -1);
}

}  // namespace
