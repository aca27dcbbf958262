// The mod overlay reader: which "MOD1" indexes are refused, how game paths resolve with an
// overlay, which host paths are protected and which attributes a replaced file reports.
#include <windows.h>

#include <cwchar>
#include <cwctype>
#include <string>

#include <gtest/gtest.h>

#include "runtime/kernel/kernel.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/kernel/file_fixture.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

using kvtest::OverlayIndexWriter;

// Copies the four bytes in the machine's own order, so on little-endian Windows U32(1) gives 01 00
// 00 00, ready to append to an index.
std::string U32(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Two temporary folders keep the roles apart: cache holds the index, the mod cache "storage" and
// the "namespace" folder, while mods holds the replacement file. Members are destroyed after
// TearDown, so the overlay is dropped while both folders still exist.
class ModOverlayTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, so no test runs without guest memory. The
  // replacement is a real file of 1,000,000 bytes because the listing test compares its reported
  // size.
  void SetUp() override {
    ASSERT_TRUE(memory.Ready());
    kvtest::ResetKernelBridge();
    replacement = mods.Join(L"mod\\a.bin");
    ASSERT_TRUE(mods.WriteFile(L"mod\\a.bin", std::string(1000000, 'r')));
  }
  // The overlay is process-wide state behind free functions, so it is cleared here even when an
  // ASSERT has ended the body early; otherwise the next test would start with it active.
  void TearDown() override { kvtest::ClearOverlay(); }
  // Goes around the environment variables. It may be called repeatedly in one test, whereas
  // xbox_LoadModOverlay refuses a second load.
  bool Load(const OverlayIndexWriter& writer) {
    return kvtest::LoadOverlay(cache, writer.Bytes(), cache.Join(L"storage"));
  }
  // Folds three outcomes into one string: "<inactive>" when the call returns false, an empty
  // string when the overlay answers but refuses the path, and otherwise the host path. A true
  // return that wrote nothing would show up as "unchanged". The capacity must not exceed
  // kHostPathCapacity, the real size of the buffer.
  std::wstring Lookup(const std::wstring& relative, uint32_t capacity = kHostPathCapacity) {
    wchar_t host[kHostPathCapacity] = L"unchanged";
    if (!xbox_OverlayLookup(relative.c_str(), host, capacity)) return L"<inactive>";
    return host;
  }
  kvtest::GuestMemory memory;
  kvtest::GuestRoots roots;
  kvtest::TempFolder cache;
  kvtest::TempFolder mods;
  std::wstring replacement;
};

TEST_F(ModOverlayTest, MalformedIndexesAreRefusedWhole) {
  // This path has 13 characters, the host length that the RawEntry cases announce by hand. If it
  // changes, those numbers must change too, or the cases would be refused for a second reason.
  const std::wstring good = L"C:\\mods\\x.bin";
  struct Case {
    const char* what;
    OverlayIndexWriter writer;
  };
  // Texts with an embedded zero pass an explicit length: without the 3, L"a\0b" would end at the
  // zero and become the valid key "a". The long host path is 3 + 257 = 260 characters. The
  // duplicate keys differ in case alone, so keys must be compared without regard to case.
  Case cases[] = {
      {"wrong magic", OverlayIndexWriter().Magic(0x32444F4D).Entry(L"a", good)},
      {"count above a million", OverlayIndexWriter().Count(1000001)},
      {"fewer entries than counted", OverlayIndexWriter().Count(2).Entry(L"a", good)},
      {"one byte after the last entry", OverlayIndexWriter().Entry(L"a", good).Append("x")},
      {"header cut short", OverlayIndexWriter().Count(1).Append(U32(1))},
      {"string cut short", OverlayIndexWriter().RawEntry(5, 13, L"ab", L"")},
      {"relative length 0", OverlayIndexWriter().RawEntry(0, 13, L"", good)},
      {"relative length 260", OverlayIndexWriter().Entry(std::wstring(260, L'a'), good)},
      {"host length 0", OverlayIndexWriter().RawEntry(1, 0, L"a", L"")},
      {"host length 260", OverlayIndexWriter().Entry(L"a", L"C:\\" + std::wstring(257, L'h'))},
      {"zero in relative", OverlayIndexWriter().Entry(std::wstring(L"a\0b", 3), good)},
      {"zero in host", OverlayIndexWriter().Entry(L"a", std::wstring(L"C:\\a\0b", 6))},
      {"relative ..\\x", OverlayIndexWriter().Entry(L"..\\x", good)},
      {"relative a\\\\b", OverlayIndexWriter().Entry(L"a\\\\b", good)},
      {"relative C:\\x", OverlayIndexWriter().Entry(L"C:\\x", good)},
      {"relative a/b", OverlayIndexWriter().Entry(L"a/b", good)},
      {"relative \\a", OverlayIndexWriter().Entry(L"\\a", good)},
      {"relative a\\.\\b", OverlayIndexWriter().Entry(L"a\\.\\b", good)},
      {"relative device", OverlayIndexWriter().Entry(L"data\\aux.bin", good)},
      {"host UNC", OverlayIndexWriter().Entry(L"a", L"\\\\server\\share\\x.bin")},
      {"host \\\\?\\ form", OverlayIndexWriter().Entry(L"a", L"\\\\?\\C:\\x.bin")},
      {"host \\\\.\\ form", OverlayIndexWriter().Entry(L"a", L"\\\\.\\C:\\x.bin")},
      {"host with ..", OverlayIndexWriter().Entry(L"a", L"C:\\mods\\..\\x.bin")},
      {"host with .", OverlayIndexWriter().Entry(L"a", L"C:\\mods\\.\\x.bin")},
      {"host relative", OverlayIndexWriter().Entry(L"a", L"mods\\x.bin")},
      {"host drive-relative", OverlayIndexWriter().Entry(L"a", L"C:x.bin")},
      {"duplicate keys",
       OverlayIndexWriter().Entry(L"Data\\A.BIN", good).Entry(L"data\\a.bin", good)},
  };
  for (Case& c : cases) {
    // In some cases the fault shows after a valid first entry, as with the duplicate keys. Even
    // then nothing may stay behind: neither an active overlay nor a mod cache folder.
    EXPECT_FALSE(Load(c.writer)) << c.what;
    EXPECT_FALSE(xbox_OverlayActive()) << c.what;
    EXPECT_EQ(xbox_OverlayModCacheFolder(), nullptr) << c.what;
  }
}

TEST_F(ModOverlayTest, ZeroEntriesAndTrailingBackslashAreAccepted) {
  // A writer without entries still yields a complete index, and loading it is different from
  // having no overlay: lookups are answered and the mod cache applies.
  ASSERT_TRUE(Load(OverlayIndexWriter()));
  EXPECT_TRUE(xbox_OverlayActive());
  ASSERT_NE(xbox_OverlayModCacheFolder(), nullptr);
  EXPECT_EQ(std::wstring(xbox_OverlayModCacheFolder()), cache.Join(L"storage"));
  // Game files that no mod replaces stay readable.
  EXPECT_EQ(Lookup(L"data\\a.bin"), roots.game.Join(L"data\\a.bin"));
  // One backslash at the end is tolerated, while an empty part in the middle, as in a\\b, is
  // refused. This load also replaces the overlay loaded above without a clear in between.
  ASSERT_TRUE(Load(OverlayIndexWriter().Entry(L"a\\b\\", replacement)));
  EXPECT_TRUE(xbox_OverlayActive());
}

// The steps build on each other through the two variables. Unset or empty means no overlay is
// wanted, which counts as success with nothing active; a value that is set but unusable is a
// failure.
TEST_F(ModOverlayTest, EnvironmentDecidesWhetherAnOverlayLoads) {
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", nullptr);
  EXPECT_TRUE(xbox_LoadModOverlay());
  EXPECT_FALSE(xbox_OverlayActive());
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", L"");
  EXPECT_TRUE(xbox_LoadModOverlay());
  EXPECT_FALSE(xbox_OverlayActive());
  // 3 + 257 gives a path of 260 characters, refused for its length, whereas the next value is well
  // formed but names no file.
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", (L"C:\\" + std::wstring(257, L'o')).c_str());
  EXPECT_FALSE(xbox_LoadModOverlay());
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", cache.Join(L"missing.bin").c_str());
  EXPECT_FALSE(xbox_LoadModOverlay());

  // From here on the index itself is valid, so each later refusal comes from the variables.
  const std::string index = OverlayIndexWriter().Entry(L"data\\a.bin", replacement).Bytes();
  ASSERT_TRUE(cache.WriteFile(L"overlay.bin", index));
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", cache.Join(L"overlay.bin").c_str());
  SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", nullptr);
  EXPECT_FALSE(xbox_LoadModOverlay());  // the mod cache folder is required
  EXPECT_FALSE(xbox_OverlayActive());
  // Both folders are local drive-absolute paths without "." or ".." parts.
  const std::wstring badCaches[] = {
      L"storage",          L"\\\\server\\share\\cache", L"\\\\?\\C:\\cache",
      L"\\\\.\\C:\\cache", cache.Join(L"a\\..\\..\\b"), L"C:cache",
  };
  // The entry with two ".." parts would resolve to a sibling of the cache folder, outside it.
  for (const std::wstring& bad : badCaches) {
    SCOPED_TRACE(kvtest::Utf8(bad));
    SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", bad.c_str());
    EXPECT_FALSE(xbox_LoadModOverlay());
    EXPECT_FALSE(xbox_OverlayActive());
  }
  // The loop leaves the last bad folder in the variable. A good one has to be set first, or the
  // next refusals would say nothing about the index path.
  SetEnvironmentVariableW(L"KESTRION_MOD_CACHE", cache.Join(L"storage").c_str());
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", L"overlay.bin");  // relative
  EXPECT_FALSE(xbox_LoadModOverlay());
  // Once resolved this names the valid index written above, so the refusal is due to the ".." part
  // and not to a missing file.
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", cache.Join(L"x\\..\\overlay.bin").c_str());
  EXPECT_FALSE(xbox_LoadModOverlay());
  EXPECT_FALSE(xbox_OverlayActive());
  SetEnvironmentVariableW(L"KESTRION_MOD_OVERLAY", cache.Join(L"overlay.bin").c_str());
  // The failed attempts above must not use up the one permitted load, and the refused second call
  // must leave the first overlay active.
  EXPECT_TRUE(xbox_LoadModOverlay());
  EXPECT_FALSE(xbox_LoadModOverlay());  // loaded once only
  EXPECT_TRUE(xbox_OverlayActive());
}

TEST_F(ModOverlayTest, LookupResolvesEntriesAndRefusesUnsafePaths) {
  EXPECT_EQ(Lookup(L"data\\a.bin"), L"<inactive>");
  // The entries are given out of alphabetical order, so both are found only if the lookup does not
  // rely on the order in the index.
  ASSERT_TRUE(Load(
      OverlayIndexWriter().Entry(L"zeta.bin", replacement).Entry(L"data\\a.bin", replacement)));
  struct Case {
    const wchar_t* relative;
    std::wstring host;
  };
  // A path without an entry falls back to the game folder. One that climbs out or contains a colon
  // is still answered, but with an empty string, so a caller has to check the text as well as the
  // return value.
  const Case cases[] = {
      {L"data\\a.bin", replacement},
      {L"DATA\\A.BIN", replacement},
      {L"\\\\data\\a.bin", replacement},  // leading backslashes are skipped
      {L"Zeta.bin", replacement},
      {L"data\\b.bin", roots.game.Join(L"data\\b.bin")},
      {L"..\\x", L""},
      {L"data\\..\\..\\x", L""},
      {L"a:b", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lookup(c.relative), c.host) << c.relative;
  }
  // A path that is too long gives an empty string, never a shortened path that could name another
  // file. With capacity 0 not even the terminator may be written.
  EXPECT_EQ(Lookup(L"data\\a.bin", 5), L"");  // does not fit
  wchar_t untouched[4] = L"abc";
  EXPECT_TRUE(xbox_OverlayLookup(L"data\\a.bin", untouched, 0));
  EXPECT_EQ(std::wstring(untouched), L"abc");
}

TEST_F(ModOverlayTest, TranslationUsesTheOverlayAndTheModCache) {
  ASSERT_TRUE(Load(OverlayIndexWriter().Entry(L"data\\a.bin", replacement)));
  roots.Init();  // the system folder moves into the mod cache
  const std::wstring storage = cache.Join(L"storage");
  EXPECT_EQ(std::wstring(xbox_PartitionZeroPath()), storage + L"\\System\\partition0.bin");
  EXPECT_TRUE(kvtest::HostExists(storage + L"\\System\\partition0.bin"));
  struct Case {
    const char* xbox;
    std::wstring host;
  };
  // Game data paths go through the overlay under both spellings of the disc. Z: and the hard
  // disk's partition 2 move to the mod cache, while U: stays in the ordinary save folder.
  const Case cases[] = {
      {"D:\\data\\a.bin", replacement},
      {"\\Device\\CdRom0\\data\\other.bin", roots.game.Join(L"data\\other.bin")},
      {"Z:\\cache.bin", storage + L"\\Cache\\cache.bin"},
      {"\\Device\\Harddisk0\\Partition2\\p", storage + L"\\System\\Partition2\\p"},
      {"U:\\save.bin", roots.save.Join(L"UserData\\save.bin")},
  };
  for (const Case& c : cases) {
    wchar_t host[kHostPathCapacity];
    ASSERT_TRUE(xbox_TranslatePath(c.xbox, host, kHostPathCapacity)) << c.xbox;
    EXPECT_EQ(std::wstring(host), c.host) << c.xbox;
  }
}

TEST_F(ModOverlayTest, NamespaceAndReplacementsAreProtected) {
  EXPECT_FALSE(xbox_IsOverlayProtectedPath(replacement.c_str()));
  // Sorted by game path the entries are a, data, z, but their host files then run z, mod, 0. A
  // search of host paths that relied on the order of the keys would miss some.
  const std::wstring early = mods.Join(L"0\\first.bin");
  const std::wstring late = mods.Join(L"z\\last.bin");
  ASSERT_TRUE(Load(OverlayIndexWriter()
                       .Entry(L"a\\late.bin", late)
                       .Entry(L"data\\a.bin", replacement)
                       .Entry(L"z\\early.bin", early)));
  const std::wstring space = cache.Join(L"namespace");
  std::wstring upper = replacement;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  struct Case {
    std::wstring path;
    bool protectedPath;
  };
  // A replacement is protected by its whole path, so a.bin2 is free although a.bin is a prefix of
  // it. The namespace folder is protected with what lies below it, which needs a check for the
  // separator after the prefix.
  const Case cases[] = {
      {replacement, true},
      {upper, true},
      {early, true},
      {late, true},
      {mods.Join(L"mod\\a.bin2"), false},
      {space, true},
      {space + L"\\data\\a.bin", true},
      {space + L"x\\data", false},  // a sibling that only starts alike
      {mods.Join(L"mod\\b.bin"), false},
      {roots.save.Join(L"UserData\\x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xbox_IsOverlayProtectedPath(c.path.c_str()), c.protectedPath) << c.path;
  }
}

TEST_F(ModOverlayTest, ListedReplacementReportsItsSizeAndReadOnly) {
  ASSERT_TRUE(Load(OverlayIndexWriter().Entry(L"data\\a.bin", replacement)));
  // An empty placeholder stands where the entry's game path lies, so its own size of 0 cannot be
  // mistaken for the replacement's. plain.bin has no entry and serves as the control.
  ASSERT_TRUE(cache.WriteFile(L"namespace\\data\\a.bin", ""));
  ASSERT_TRUE(cache.WriteFile(L"namespace\\data\\plain.bin", "p"));
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE folder = CreateFileW(cache.Join(L"namespace\\data").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  XboxDirectoryEntry entry{};
  entry.attributes = FILE_ATTRIBUTE_ARCHIVE;
  // Six characters are the five of the name and its terminator.
  std::wmemcpy(entry.name, L"a.bin", 6);
  xbox_ApplyOverlayAttributes(folder, &entry);
  EXPECT_EQ(entry.size, 1000000u);
  EXPECT_EQ(entry.attributes & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_NE(entry.lastWriteTime, 0u);

  // An entry without a replacement must come back with its size and its exact attributes
  // unchanged.
  XboxDirectoryEntry plain{};
  plain.attributes = FILE_ATTRIBUTE_ARCHIVE;
  plain.size = 1;
  std::wmemcpy(plain.name, L"plain.bin", 10);
  xbox_ApplyOverlayAttributes(folder, &plain);
  EXPECT_EQ(plain.size, 1u);
  EXPECT_EQ(plain.attributes, static_cast<uint32_t>(FILE_ATTRIBUTE_ARCHIVE));
  // Closed before the fixture's folders go: the handle does not share deletion, so while open it
  // would keep the folder from being removed.
  CloseHandle(folder);
}

}  // namespace
