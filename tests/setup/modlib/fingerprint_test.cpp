// Tests of mod fingerprints: the bytes of text, file and data items, the 1 MiB chunks, the hex
// digest, and the failures of each step.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

namespace {

using modlibtest::ErrorOf;

// Checks the fingerprint calls by building the expected bytes by hand and hashing them as raw
// data, so the raw-data digest is the yardstick that the text, file and walk items are compared
// with. That yardstick is itself tied to a published SHA-256 value. A fingerprint is begun, fed
// items in order and ended once; the digest depends on the joined bytes of its items. File tests
// write to a temporary folder first, and the last tests check the message each failing step
// raises.
std::wstring DigestOfData(const std::string& bytes) {
  ModFingerprint fingerprint = modsel_FingerprintBegin();
  modsel_FingerprintData(fingerprint, bytes.data(), bytes.size());
  return modsel_FingerprintEnd(fingerprint);
}

// Writes the value as eight bytes, lowest first, as the counts and sizes in front of items are
// stored: 300000 is 0x493E0 and gives E0 93 04 followed by five zero bytes.
std::string U64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Deterministic filler bytes.
std::string Pattern(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    // The multiplication wraps modulo 2^32, so one seed yields the same bytes on each run. The top
    // byte is taken because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(ModFingerprint, KnownDigestInLowerCaseHex) {
  // FIPS 180-2 example digest of "abc".
  EXPECT_EQ(DigestOfData("abc"),
            L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ModFingerprint, TextItemIsCountThenUtf16Units) {
  // The count is in UTF-16 units, not characters: the last text has two characters, but the second
  // is a surrogate pair, so its count is 3 and six bytes follow. The byte strings need explicit
  // lengths because they contain zeros.
  const struct {
    std::wstring text;
    std::string bytes;
  } cases[] = {
      {L"", U64(0)},
      {L"Ab", U64(2) + std::string("A\0b\0", 4)},
      {L"\x00E9\xD83D\xDE00", U64(3) + std::string("\xE9\x00\x3D\xD8\x00\xDE", 6)},
  };
  for (const auto& c : cases) {
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    modsel_FingerprintText(fingerprint, c.text);
    EXPECT_EQ(modsel_FingerprintEnd(fingerprint), DigestOfData(c.bytes));
  }
  // The count keeps item boundaries apart: "ab" + "c" is not "a" + "bc".
  ModFingerprint first = modsel_FingerprintBegin();
  modsel_FingerprintText(first, L"ab");
  modsel_FingerprintText(first, L"c");
  ModFingerprint second = modsel_FingerprintBegin();
  modsel_FingerprintText(second, L"a");
  modsel_FingerprintText(second, L"bc");
  // The letters are the same in both, so the digests differ through the counts alone: 2, ab, 1, c
  // against 1, a, 2, bc.
  EXPECT_NE(modsel_FingerprintEnd(first), modsel_FingerprintEnd(second));
}

TEST(ModFingerprint, FileItemIsSizeThenBytes) {
  kvtest::TempFolder root;
  for (size_t length : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
    const std::string content = Pattern(length, static_cast<uint32_t>(length));
    ASSERT_TRUE(root.WriteFile(L"file.bin", content));
    ModFingerprint fingerprint = modsel_FingerprintBegin();
    modsel_FingerprintFile(fingerprint, root.Join(L"file.bin"));
    const std::wstring expected = DigestOfData(U64(length) + content);
    EXPECT_EQ(modsel_FingerprintEnd(fingerprint), expected) << length;
    // This digest also covers the eight size bytes, so it differs from a plain SHA-256 of the
    // file's content.
    EXPECT_EQ(modsel_Sha256Hex(root.Join(L"file.bin")), expected) << length;
  }
}

TEST(ModFingerprint, LargeDataEqualsTheSameBytesInSmallChunks) {
  // Raw data carries no length prefix, so the way it is split must not show in the digest. The
  // 3145733 bytes make 768 pieces of 4093 and a last one of 2309, and the piece size does not line
  // up with any power of two.
  const std::string bytes = Pattern(3 * 1024 * 1024 + 5, 7);
  ModFingerprint chunks = modsel_FingerprintBegin();
  for (size_t at = 0; at < bytes.size(); at += 4093) {
    modsel_FingerprintData(chunks, bytes.data() + at, std::min<size_t>(4093, bytes.size() - at));
  }
  EXPECT_EQ(modsel_FingerprintEnd(chunks), DigestOfData(bytes));
}

// What the walk recorded bounds every read: a file that grew since is hashed with its walked size
// and that many bytes, by one file or by the read-ahead over the whole walk.
TEST(ModFingerprint, WalkedFilesAreReadUpToTheirWalkedSize) {
  kvtest::TempFolder root;
  const std::string big = Pattern(300000, 3), small = Pattern(10, 4);
  ASSERT_TRUE(root.WriteFile(L"mod\\Big.bin", big));
  ASSERT_TRUE(root.WriteFile(L"mod\\sub\\small.bin", small));
  ASSERT_TRUE(root.WriteFile(L"mod\\empty.bin", ""));
  // The map's keys are lower-case paths relative to the walked folder, which is why Big.bin is
  // looked up as big.bin below.
  const ModTreeFiles files = modsel_WalkModTreeFiles(root.Join(L"mod"));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at(L"big.bin").size, big.size());
  ASSERT_TRUE(root.WriteFile(L"mod\\Big.bin", big + "grown since the walk"));

  const auto text = [](const std::wstring& value) {
    std::string bytes = U64(value.size());
    for (wchar_t c : value) bytes += std::string{static_cast<char>(c), static_cast<char>(c >> 8)};
    return bytes;
  };
  // Each walked file adds the prefixed key as a text item, then its size and bytes, in key order.
  // The empty file still adds its name and a zero size.
  const std::string expected = text(L"compat\\big.bin") + U64(big.size()) + big +
                               text(L"compat\\empty.bin") + U64(0) +
                               text(L"compat\\sub\\small.bin") + U64(small.size()) + small;
  ModFingerprint walked = modsel_FingerprintBegin();
  modsel_FingerprintWalk(walked, files, L"compat\\");
  EXPECT_EQ(modsel_FingerprintEnd(walked), DigestOfData(expected));

  ModFingerprint single = modsel_FingerprintBegin();
  // A single walked file adds no name, just its size and bytes.
  modsel_FingerprintWalkedFile(single, files.at(L"big.bin"));
  EXPECT_EQ(modsel_FingerprintEnd(single), DigestOfData(U64(big.size()) + big));

  // A file gone since the walk stops the fingerprint, as does one cut short by a failing read.
  ASSERT_TRUE(DeleteFileW(root.Join(L"mod\\sub\\small.bin").c_str()));
  EXPECT_EQ(ErrorOf([&] {
              ModFingerprint fingerprint = modsel_FingerprintBegin();
              modsel_FingerprintWalk(fingerprint, files, L"");
            }),
            "Cannot read a mod or game file.");
  EXPECT_EQ(ErrorOf([&] {
              ModFingerprint fingerprint = modsel_FingerprintBegin();
              modsel_FingerprintWalkedFile(fingerprint, files.at(L"sub\\small.bin"));
            }),
            "Cannot read a mod or game file.");
}

TEST(ModFingerprint, Failures) {
  kvtest::TempFolder root;
  EXPECT_EQ(ErrorOf([&] {
              ModFingerprint fingerprint = modsel_FingerprintBegin();
              modsel_FingerprintFile(fingerprint, root.Join(L"absent.bin"));
            }),
            "Cannot read a mod or game file.");
  EXPECT_EQ(ErrorOf([&] { modsel_Sha256Hex(root.Path()); }), "Cannot read a mod or game file.");

  // The first end call succeeds and its digest is dropped. It closes the fingerprint, so a second
  // end and any further data must each fail with their own message.
  ModFingerprint finished = modsel_FingerprintBegin();
  modsel_FingerprintEnd(finished);
  EXPECT_EQ(ErrorOf([&] { modsel_FingerprintEnd(finished); }), "Cannot finish mod fingerprint.");
  EXPECT_EQ(ErrorOf([&] { modsel_FingerprintData(finished, "x", 1); }),
            "Cannot fingerprint mod data.");
}

}  // namespace
