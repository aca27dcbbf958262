// Permadeath saves on real files in a temporary save root: the observers are called as the
// kernel's file layer calls them (and once through the layer itself), the record and the reset
// are checked byte by byte, and every doubt leaves the container as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "runtime/kernel/kernel.h"
#include "runtime/mods/mods.h"
#include "tests/fixtures/save_container.h"

namespace kvtest {
namespace {

using kvfixture::kContainerBytes;
using kvfixture::kContainerHeaderBytes;
using kvfixture::kContainerSlotBytes;

constexpr wchar_t kTitleFolder[] = L"UserData\\4b560001";
// Relative to the save root. The record stores the path in this form, so tests compare against
// this text and not against the full path.
constexpr wchar_t kContainer[] = L"UserData\\4b560001\\Kestrion Saves";

// A file that cannot be opened gives the same empty result as an empty file, so callers check the
// size or compare with known bytes. Sharing read and write lets it read while another handle that
// allows this is still open for writing.
std::vector<uint8_t> ReadBytes(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD done = 0;
  if (!bytes.empty())
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(file);
  return bytes;
}

// Replaces the whole file and shares nothing, so it fails while another handle has the file open
// for reading or writing. A short write counts as a failure too.
bool WriteBytes(const std::wstring& path, const void* data, size_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(file, data, static_cast<DWORD>(size), &done, nullptr) && done == size;
  CloseHandle(file);
  return ok;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The final path of an open file from its path on the volume and the drive of the temporary
// folders, in the form GetFinalPathNameByHandleW gives ("\\?\C:\...").
unsigned long LongPathByFileName(void* file, wchar_t* path, unsigned long capacity, unsigned long) {
  // The name follows the struct in the same buffer. The extra 65536 bytes hold 32768 UTF-16 units,
  // enough for the longest path Windows allows.
  std::vector<uint8_t> info(sizeof(FILE_NAME_INFO) + 65536);
  if (!GetFileInformationByHandleEx(static_cast<HANDLE>(file), FileNameInfo, info.data(),
                                    static_cast<DWORD>(info.size()))) {
    return 0;
  }
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(info.data());
  wchar_t temp[MAX_PATH];
  // The name from the handle has no drive, so it is borrowed from the temporary folder. A
  // temporary path without a drive letter gives 0, which stands for failure.
  if (GetTempPathW(MAX_PATH, temp) < 2 || temp[1] != L':') return 0;
  // FileName has no terminator and its length is in bytes, hence the division. It begins with a
  // backslash, so it follows the colon directly.
  const std::wstring full = std::wstring(L"\\\\?\\") + temp[0] + L':' +
                            std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
  // Keeps the return rule of GetFinalPathNameByHandleW: a buffer that is too small gives the size
  // needed with the terminator, success gives the length without it.
  if (full.size() >= capacity) return static_cast<unsigned long>(full.size() + 1);
  std::copy(full.begin(), full.end(), path);
  path[full.size()] = L'\0';
  return static_cast<unsigned long>(full.size());
}

// A save root with the container's folder, tracking on for the profile "hardcore".
class Permadeath : public ::testing::Test {
 public:
  // The profile and the setting come before mod_PermadeathInit, as the profile decides the
  // record's file name. At the end the file on disk and `container` hold the same empty save,
  // which the later byte comparisons build on.
  void SetUp() override {
    std::strcpy(mod_Config.saveProfile, "hardcore");
    mod_Config.permadeath = 1;
    CreateDirectoryW(root.Join(L"UserData").c_str(), nullptr);
    CreateDirectoryW(root.Join(kTitleFolder).c_str(), nullptr);
    mod_PermadeathInit(Utf8(root.Path()).c_str());
    ASSERT_TRUE(mod_PermadeathTracking());
    recordPath = root.Join(L"mod-state\\hardcore.latest-save");
    ASSERT_EQ(mod_PermadeathRecordPath(), recordPath);
    container = kvfixture::EmptySaveContainer();
    ASSERT_TRUE(WriteBytes(ContainerPath(), container.data(), container.size()));
  }
  // The settings, the path query and the callbacks are global and outlive the fixture, so they are
  // cleared here or the next test would start with them.
  void TearDown() override {
    mod_SetFinalPathQuery(nullptr);
    xbox_SetSaveFileCallbacks(nullptr, nullptr);
    mod_Config.saveProfile[0] = '\0';
    mod_Config.permadeath = 0;
  }
  std::wstring ContainerPath(const wchar_t* relative = kContainer) { return root.Join(relative); }

  // The game saving slot k: the header and the slot written through one handle with the write
  // observer after each write, then closed with the close observer. `writeHandle` false opens a
  // second, read-only handle that the observers see (its flush fails).
  void Save(uint32_t slot, uint32_t seed, const wchar_t* relative = kContainer,
            bool splitSlotWrite = false, bool readOnlyObservedHandle = false) {
    // This changes only the copy in memory. The writes below bring the header and this one slot to
    // disk, and the other slots there stay as they are.
    kvfixture::WriteSaveSlot(&container, slot, seed);
    // OPEN_ALWAYS keeps the content of an existing container and creates the file where a test
    // names one that does not exist yet. Write sharing is needed for the second handle below.
    HANDLE file = CreateFileW(ContainerPath(relative).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE observed = file;
    if (readOnlyObservedHandle) {
      observed =
          CreateFileW(ContainerPath(relative).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    WriteAt(file, observed, 0, container.data(), kContainerHeaderBytes);
    // Slots lie one after another behind the header, so slot 0 starts right at
    // kContainerHeaderBytes and slot 5 starts five slot sizes further on.
    const uint32_t offset = kContainerHeaderBytes + slot * kContainerSlotBytes;
    if (splitSlotWrite) {
      // The two halves put the same bytes on disk as one write would. Only the calls the observer
      // sees differ, and neither of them covers a whole slot.
      WriteAt(file, observed, offset, container.data() + offset, kContainerSlotBytes / 2);
      WriteAt(file, observed, offset + kContainerSlotBytes / 2,
              container.data() + offset + kContainerSlotBytes / 2, kContainerSlotBytes / 2);
    } else {
      WriteAt(file, observed, offset, container.data() + offset, kContainerSlotBytes);
    }
    CloseHandle(file);
    // The handle is closed by now, so the observer can use its value only to find the writes
    // reported for it, not to reach the file.
    mod_PermadeathOnFileClose(file);
    // In this mode the writes were reported for `observed` and none for `file`, so it is this
    // second close that ends the save for the observer.
    if (observed != file) {
      CloseHandle(observed);
      mod_PermadeathOnFileClose(observed);
    }
  }
  // The offset in OVERLAPPED places the write without moving a file pointer first. If the write
  // fails, the assertion leaves this helper before the observer hears of it, but the caller runs
  // on.
  void WriteAt(HANDLE file, HANDLE observed, uint32_t offset, const void* data, uint32_t bytes) {
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, data, bytes, &done, &at));
    mod_PermadeathOnFileWrite(observed, offset, data, bytes);
  }
  // A missing record or one of the wrong size fails the expectation and comes back zeroed. Slot 0
  // in the result therefore means something only together with the size check.
  PermadeathRecord Record() {
    PermadeathRecord record{};
    const std::vector<uint8_t> bytes = ReadBytes(recordPath);
    EXPECT_EQ(bytes.size(), sizeof record);
    if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
    return record;
  }
  // Stops at the first zero unit or at the end of the array, so a path that fills the array
  // without a terminator is still read within bounds.
  std::wstring RecordText(const PermadeathRecord& record) {
    std::wstring text;
    for (uint32_t i = 0; i < kPermadeathPathUnits && record.containerPath[i]; ++i) {
      text.push_back(static_cast<wchar_t>(record.containerPath[i]));
    }
    return text;
  }

  TempFolder root;
  std::wstring recordPath;
  // The save as the game would hold it in memory. Tests change it first, write parts of it to disk
  // and compare the file with it afterwards.
  std::vector<uint8_t> container;
};

TEST(PermadeathChecksums, KnownValues) {
  const uint8_t high[1] = {0x80};
  // The byte is taken as signed: 0x80 becomes -128 and widens to 0xFFFFFF80, so the XOR gives
  // 0x7EE36245 and also flips the upper 24 bits. An unsigned byte would change only the low eight.
  // The multiplication wraps at 32 bits.
  EXPECT_EQ(mod_SignedFnv1a32(high, 1), (0x811C9DC5u ^ 0xFFFFFF80u) * 16777619u);
  EXPECT_EQ(kvfixture::GameChecksum(high, 1), mod_SignedFnv1a32(high, 1));
  EXPECT_EQ(mod_Fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull);
  // With length 0 no byte is mixed in, and the 64-bit FNV-1a starting value comes back.
  EXPECT_EQ(mod_Fnv1a64("", 0), 0xCBF29CE484222325ull);
}

// With the setting off a request leaves nothing to take. With it on, one request answers one take,
// and the second take finds it used up.
TEST(PermadeathReset, RequestAndTake) {
  mod_Config.permadeath = 0;
  mod_RequestPermadeathReset();
  EXPECT_FALSE(mod_TakePermadeathReset());
  mod_Config.permadeath = 1;
  mod_RequestPermadeathReset();
  EXPECT_TRUE(mod_TakePermadeathReset());
  EXPECT_FALSE(mod_TakePermadeathReset());
  mod_Config.permadeath = 0;
}

TEST_F(Permadeath, TheLastCompletedSaveIsTheSlotTheResetEmpties) {
  // True means that no tracked save is left, not that something was erased. A reset without a
  // record is thus a success.
  EXPECT_TRUE(mod_PermadeathRemoveTrackedSave()) << "no save yet: nothing to remove";
  Save(2, 7);
  EXPECT_EQ(Record().slot, 2u);
  Save(5, 9);
  const PermadeathRecord record = Record();
  // Eight bytes are compared for seven letters, so the terminating zero is part of the magic.
  EXPECT_EQ(std::memcmp(record.magic, "KTPDSV1", 8), 0);
  EXPECT_EQ(RecordText(record), L"UserData\\4b560001\\Kestrion Saves");
  EXPECT_EQ(record.slot, 5u);
  // The header keeps three tables indexed by slot, with strides of 4, 8 and 32 bytes. For slot 5
  // the check is at 4 + 20 = 24, the value at 36 + 40 = 76 and the entry at 100 + 160 = 260. The
  // record copies all three.
  EXPECT_EQ(std::memcmp(&record.slotCheck, &container[4 + 4 * 5], 4), 0);
  EXPECT_EQ(std::memcmp(&record.slotHeaderValue, &container[36 + 8 * 5], 8), 0);
  EXPECT_EQ(std::memcmp(record.slotHeaderEntry, &container[100 + 32 * 5], 32), 0);
  EXPECT_EQ(record.slotHash,
            mod_Fnv1a64(&container[kContainerHeaderBytes + 5 * kContainerSlotBytes],
                        kContainerSlotBytes));

  ASSERT_TRUE(mod_PermadeathRemoveTrackedSave());
  const std::vector<uint8_t> after = ReadBytes(ContainerPath());
  ASSERT_EQ(after.size(), kContainerBytes);
  std::vector<uint8_t> expected = container;
  std::memset(&expected[4 + 4 * 5], 0, 4);
  std::memset(&expected[36 + 8 * 5], 0, 8);
  std::memset(&expected[100 + 32 * 5], 0, 32);
  // Sealing comes last because the header's own check has to match the bytes left after the three
  // fields are cleared.
  kvfixture::SealSaveHeader(&expected);
  EXPECT_TRUE(after == expected) << "only slot 5's header fields change; its data stays";
  EXPECT_FALSE(Exists(recordPath));
  // The first reset deleted the record, so a repeated one succeeds and leaves the container alone.
  EXPECT_TRUE(mod_PermadeathRemoveTrackedSave());
  EXPECT_TRUE(ReadBytes(ContainerPath()) == expected);
}

TEST_F(Permadeath, WritesThatAreNotAWholeSlotOfTheContainerAreNotTracked) {
  CreateDirectoryW(root.Join(L"Other").c_str(), nullptr);
  CreateDirectoryW(root.Join(L"Other\\4b560001").c_str(), nullptr);
  CreateDirectoryW(root.Join(L"UserData\\4b560001\\deeper").c_str(), nullptr);
  struct Row {
    const char* name;
    const wchar_t* file;
    bool split;
  };
  const Row rows[] = {
      {"a slot in two writes", kContainer, true},
      {"another file name", L"UserData\\4b560001\\Kestrion Saves.bak", false},
      {"outside UserData", L"Other\\4b560001\\Kestrion Saves", false},
      {"one folder too deep", L"UserData\\4b560001\\deeper\\Kestrion Saves", false},
  };
  // None of these saves may create a record, so the rows need no cleanup between them. The first
  // row writes to the real container, the others to files that Save creates.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    container = kvfixture::EmptySaveContainer();
    Save(3, 1, row.file, row.split);
    EXPECT_FALSE(Exists(recordPath));
  }
  // A whole slot's size at offset 0, and a slot whose first word does not match its bytes, after
  // a completed save of slot 2: neither is tracked, so the record of slot 2 stays as it was (a
  // tracked write whose close fails its checks would remove it).
  container = kvfixture::EmptySaveContainer();
  Save(2, 7);
  const std::vector<uint8_t> record = ReadBytes(recordPath);
  ASSERT_EQ(record.size(), sizeof(PermadeathRecord));
  HANDLE file = CreateFileW(ContainerPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  kvfixture::WriteSaveSlot(&container, 1, 4);
  std::vector<uint8_t> slot = kvfixture::SaveSlotBytes(container, 1);
  // The observer is called without any real write, so the file on disk still holds the good save
  // of slot 2.
  mod_PermadeathOnFileWrite(file, 0, slot.data(), kContainerSlotBytes);
  // One flipped bit breaks the match between the slot's first word and its data. The offset and
  // size below are right for slot 1, so only the content can rule this write out.
  slot[100] ^= 1;
  mod_PermadeathOnFileWrite(file, kContainerHeaderBytes + kContainerSlotBytes, slot.data(),
                            kContainerSlotBytes);
  CloseHandle(file);
  mod_PermadeathOnFileClose(file);
  EXPECT_TRUE(ReadBytes(recordPath) == record);
}

// The close re-reads the container: a slot whose header entry reads unused (first byte 0) is no
// completed save, even with every check value consistent, and the older record goes.
TEST_F(Permadeath, ASlotMarkedUnusedAtCloseIsNotRecorded) {
  Save(2, 7);
  ASSERT_EQ(Record().slot, 2u);
  kvfixture::WriteSaveSlot(&container, 5, 9);
  // Clears the first byte of slot 5's entry, at 100 + 160 = 260, and seals the header again. The
  // unused mark is then the only thing wrong with this save.
  container[100 + 32 * 5] = 0;
  kvfixture::SealSaveHeader(&container);
  HANDLE file = CreateFileW(ContainerPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The writes are made by hand because Save would first fill slot 5 in `container` again.
  WriteAt(file, file, 0, container.data(), kContainerHeaderBytes);
  const uint32_t offset = kContainerHeaderBytes + 5 * kContainerSlotBytes;
  WriteAt(file, file, offset, container.data() + offset, kContainerSlotBytes);
  CloseHandle(file);
  mod_PermadeathOnFileClose(file);
  EXPECT_FALSE(Exists(recordPath)) << "the record must name neither slot 2 nor slot 5";
  const std::vector<uint8_t> before = ReadBytes(ContainerPath());
  // With the record gone the reset has no target: it reports success and the file keeps its bytes.
  EXPECT_TRUE(mod_PermadeathRemoveTrackedSave());
  EXPECT_TRUE(ReadBytes(ContainerPath()) == before);
}

TEST_F(Permadeath, ASlotChangedSinceTheRecordIsPreserved) {
  Save(5, 9);
  const std::vector<uint8_t> saved = ReadBytes(ContainerPath());
  struct Row {
    const char* name;
    size_t offset;
  };
  // A slot overwritten by a save that was never closed, or by another program.
  const Row rows[] = {{"slot data", kContainerHeaderBytes + 5 * kContainerSlotBytes + 999},
                      {"header entry", 100 + 32 * 5 + 3},
                      {"header value", 36 + 8 * 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the good save, so exactly one byte differs from what was recorded.
    std::vector<uint8_t> changed = saved;
    changed[row.offset] ^= 0x40;
    // The header is sealed again so that its own check holds. For the two header rows the refusal
    // then has to come from comparing with the copies in the record.
    kvfixture::SealSaveHeader(&changed);
    ASSERT_TRUE(WriteBytes(ContainerPath(), changed.data(), changed.size()));
    // False tells a refused reset from one with nothing to do. The record stays as well, unlike
    // after a successful reset.
    EXPECT_FALSE(mod_PermadeathRemoveTrackedSave());
    EXPECT_TRUE(ReadBytes(ContainerPath()) == changed);
    EXPECT_TRUE(Exists(recordPath));
  }
}

TEST_F(Permadeath, RecordsThatCannotBeTrustedRemoveNothing) {
  Save(5, 9);
  const std::vector<uint8_t> saved = ReadBytes(ContainerPath());
  const PermadeathRecord good = Record();
  struct Row {
    const char* name;
    std::wstring path;  // empty: keep
    size_t size;
  };
  const std::wstring absolute = ContainerPath();
  // The absolute path names the real container and is refused all the same, as only paths relative
  // to the root count. The climbing path ends in the right folder and file name, so looking at its
  // end would not be enough to reject it.
  const Row rows[] = {
      {"583 bytes", L"", 583},
      {"absolute path", absolute, sizeof good},
      {"climbs out", L"UserData\\..\\..\\elsewhere\\UserData\\4b560001\\Kestrion Saves",
       sizeof good},
      {"names another file", L"UserData\\4b560001\\Kestrion Saves2", sizeof good},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PermadeathRecord record = good;
    if (!row.path.empty()) {
      // The array is cleared first so that no tail of the old path remains behind a shorter new
      // one.
      std::memset(record.containerPath, 0, sizeof record.containerPath);
      for (size_t i = 0; i < row.path.size(); ++i) record.containerPath[i] = row.path[i];
    }
    // Writing row.size bytes of the struct gives the cut record of the first row. In the other
    // rows the size is right and only the path is at fault.
    ASSERT_TRUE(WriteBytes(recordPath, &record, row.size));
    EXPECT_FALSE(mod_PermadeathRemoveTrackedSave());
    EXPECT_TRUE(ReadBytes(ContainerPath()) == saved);
  }
}

TEST_F(Permadeath, ASaveThatCannotBeRecordedRemovesTheOlderRecord) {
  struct Row {
    const char* name;
    std::function<void(Permadeath*)> fault;
  };
  const Row rows[] = {
      {"flush fails", [](Permadeath* test) { test->Save(5, 9, kContainer, false, true); }},
      {"re-read fails its checks",
       [](Permadeath* test) {
         // The slot is written whole, but the header on disk is broken before the close.
         kvfixture::WriteSaveSlot(&test->container, 5, 9);
         HANDLE file = CreateFileW(test->ContainerPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
         const uint32_t offset = kContainerHeaderBytes + 5 * kContainerSlotBytes;
         // Only the slot is written. The header on disk still describes the save of slot 2, so
         // slot 5's data has no matching header fields when the close reads the file again.
         test->WriteAt(file, file, offset, test->container.data() + offset, kContainerSlotBytes);
         CloseHandle(file);
         mod_PermadeathOnFileClose(file);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting from an empty save gives each row a header that lists slot 2 alone, whatever the
    // row before left in the slot data.
    container = kvfixture::EmptySaveContainer();
    Save(2, 7);
    ASSERT_EQ(Record().slot, 2u);
    row.fault(this);
    EXPECT_FALSE(Exists(recordPath)) << "the record must not keep naming slot 2";
    const std::vector<uint8_t> before = ReadBytes(ContainerPath());
    // With no record left, a death right after the failed save cannot empty slot 2, which is no
    // longer the latest one.
    EXPECT_TRUE(mod_PermadeathRemoveTrackedSave());
    EXPECT_TRUE(ReadBytes(ContainerPath()) == before) << "the death removes nothing";
  }
}

TEST_F(Permadeath, APathThatDoesNotFitTheRecordRemovesTheOlderRecord) {
  Save(2, 7);
  ASSERT_TRUE(Exists(recordPath));
  // The relative path comes to 9 + 250 + 1 + 14 = 274 characters, while the folder name alone
  // stays under the usual limit of 255 for one name.
  const std::wstring longFolder = L"UserData\\" + std::wstring(250, L't');
  if (!CreateDirectoryW(root.Join(longFolder).c_str(), nullptr)) {
    GTEST_SKIP() << "this host refuses paths that long";
  }
  const std::wstring longContainer = longFolder + L"\\Kestrion Saves";
  {
    const std::wstring full = root.Join(longContainer);
    ASSERT_TRUE(WriteBytes(full, container.data(), container.size()));
    HANDLE file = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    std::vector<wchar_t> name(32768);
    const DWORD length = GetFinalPathNameByHandleW(file, name.data(), 32767, 0);
    // Wine cannot name a file by its handle past 260 characters: there the name comes from the
    // file's path on its volume, on the drive of the save root.
    if (length == 0 || length >= 32767) {
      ASSERT_EQ(LongPathByFileName(file, name.data(), 32767, 0), full.size() + 4);
      EXPECT_EQ(std::wstring(name.data()), L"\\\\?\\" + full);
      mod_SetFinalPathQuery(&LongPathByFileName);
    }
    CloseHandle(file);
  }
  container = kvfixture::EmptySaveContainer();
  // The save itself succeeds on disk. Since its path cannot be recorded, the older record of slot
  // 2 has to go, or a reset would empty the wrong save.
  Save(4, 3, longContainer.c_str());
  mod_SetFinalPathQuery(nullptr);
  EXPECT_FALSE(Exists(recordPath));
}

TEST_F(Permadeath, ARecordThatCannotBeReplacedOrRemovedFailsEveryReset) {
  Save(2, 7);
  // A folder where the record lies: the new record cannot be moved over it, nor the old one
  // deleted.
  ASSERT_TRUE(DeleteFileW(recordPath.c_str()));
  ASSERT_TRUE(CreateDirectoryW(recordPath.c_str(), nullptr));
  Save(5, 9);
  const std::vector<uint8_t> saved = ReadBytes(ContainerPath());
  EXPECT_FALSE(mod_PermadeathRemoveTrackedSave());
  RemoveDirectoryW(recordPath.c_str());
  // The folder is gone and no record exists, which in the other tests makes a reset succeed. False
  // here shows that the earlier failure is remembered apart from the disk.
  EXPECT_FALSE(mod_PermadeathRemoveTrackedSave()) << "for the rest of the process";
  EXPECT_TRUE(ReadBytes(ContainerPath()) == saved);
}

TEST_F(Permadeath, StalePendingFilesBlockNothing) {
  const std::string stale = "left by a crash";
  // Junk is placed beside both files that get replaced, the record and the container, under their
  // names with .pending added.
  ASSERT_TRUE(WriteBytes(recordPath + L".pending", stale.data(), stale.size()));
  ASSERT_TRUE(WriteBytes(ContainerPath() + L".pending", stale.data(), stale.size()));
  Save(6, 2);
  EXPECT_EQ(Record().slot, 6u);
  EXPECT_TRUE(mod_PermadeathRemoveTrackedSave());
  EXPECT_FALSE(Exists(recordPath));
  // Nothing of the replacements stays behind.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(root.Join(L"mod-state\\*.pending").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // The single match bears the name planted at the start. A second match would be a leftover from
  // replacing the record.
  EXPECT_EQ(std::wstring(found.cFileName), L"hardcore.latest-save.pending");
  EXPECT_FALSE(FindNextFileW(search, &found));
  FindClose(search);
}

// Opens 33 handles on one file and reports a whole write of slot 0 through each, so the last one
// finds 32 already tracked.
TEST_F(Permadeath, TheThirtyThirdOpenHandleIsNotTracked) {
  kvfixture::WriteSaveSlot(&container, 0, 5);
  const std::vector<uint8_t> slot = kvfixture::SaveSlotBytes(container, 0);
  std::vector<HANDLE> handles;
  for (int i = 0; i < 33; ++i) {
    handles.push_back(CreateFileW(ContainerPath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    WriteAt(handles.back(), handles.back(), kContainerHeaderBytes, slot.data(),
            kContainerSlotBytes);
  }
  // The header is written before the first close, so the container on disk is complete by then.
  // The missing record after closing handle 32 is then due to the limit and not to a failed check.
  WriteAt(handles[0], handles[0], 0, container.data(), kContainerHeaderBytes);
  CloseHandle(handles[32]);
  mod_PermadeathOnFileClose(handles[32]);
  EXPECT_FALSE(Exists(recordPath));
  for (int i = 0; i < 32; ++i) {
    CloseHandle(handles[i]);
    mod_PermadeathOnFileClose(handles[i]);
  }
  // A zeroed result would also read as slot 0, but Record fails its size check when the file is
  // missing, so this does prove a record.
  EXPECT_EQ(Record().slot, 0u);
}

// No observer is called by hand here. A record can appear only if mod_PermadeathInit hooked them
// into the file layer and that layer passes on the handle, offset and data.
TEST_F(Permadeath, ThroughTheKernelFileLayer) {
  kvfixture::WriteSaveSlot(&container, 3, 11);
  HANDLE file = CreateFileW(ContainerPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  XboxIoStatusBlock status{};
  const int64_t headerOffset = 0;
  ASSERT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &status, container.data(),
                        kContainerHeaderBytes, &headerOffset),
            0u);
  const int64_t slotOffset = kContainerHeaderBytes + 3 * kContainerSlotBytes;
  ASSERT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &status, container.data() + slotOffset,
                        kContainerSlotBytes, &slotOffset),
            0u);
  // This closes the handle and reports the close, so there is no CloseHandle beside it.
  ASSERT_EQ(xbox_HostClose(file), 0u);
  EXPECT_EQ(Record().slot, 3u);
  EXPECT_TRUE(mod_PermadeathRemoveTrackedSave());
}

TEST_F(Permadeath, LinksSwitchTrackingOffForTheirPath) {
  // UserData moved aside and replaced by a link to it, made from the host side under Wine.
  ASSERT_TRUE(MoveFileW(root.Join(L"UserData").c_str(), root.Join(L"RealUserData").c_str()));
  if (!MakeDirectoryLink(root.Join(L"UserData"), root.Join(L"RealUserData"))) {
    GTEST_SKIP() << "directory links are not available here";
  }
  // The path opens as before, but the file's final path now runs through RealUserData. The save
  // reaches the disk and is not tracked.
  Save(1, 3);
  EXPECT_FALSE(Exists(recordPath));
  EXPECT_FALSE(mod_IsSaveContainerFile(ContainerPath()));
}

TEST(PermadeathInit, NoProfileOrAModStateLinkLeavesTrackingOff) {
  TempFolder root;
  mod_Config.saveProfile[0] = '\0';
  mod_PermadeathInit(Utf8(root.Path()).c_str());
  EXPECT_FALSE(Exists(root.Join(L"mod-state"))) << "no profile: nothing is set up";
  std::strcpy(mod_Config.saveProfile, "hardcore");
  // With a profile set, a null or empty root must still set up nothing.
  mod_PermadeathInit(nullptr);
  mod_PermadeathInit("");
  EXPECT_FALSE(Exists(root.Join(L"mod-state")));
  CreateDirectoryW(root.Join(L"elsewhere").c_str(), nullptr);
  // Where links cannot be made only this step is left out, so the checks below run on each host.
  if (MakeDirectoryLink(root.Join(L"mod-state"), root.Join(L"elsewhere"))) {
    mod_PermadeathInit(Utf8(root.Path()).c_str());
    EXPECT_FALSE(mod_PermadeathTracking());
  }
  // This root does not exist yet, and the setup creates it together with mod-state. It also shows
  // that the refusals above do not keep a later call from switching tracking on.
  mod_PermadeathInit(Utf8(root.Join(L"plain")).c_str());
  EXPECT_TRUE(mod_PermadeathTracking());
  EXPECT_TRUE(Exists(root.Join(L"plain\\mod-state")));
  // This test has no fixture to clean up after it, so it removes the callbacks and the profile
  // itself.
  xbox_SetSaveFileCallbacks(nullptr, nullptr);
  mod_Config.saveProfile[0] = '\0';
}

}  // namespace
}  // namespace kvtest
