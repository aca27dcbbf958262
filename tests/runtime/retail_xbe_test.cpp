// The digest gate on default.xbe: the fixture build's supported executable is the fixture game's
// default.xbe, and nothing else passes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kv_release_constants.h"
#include "runtime/core/core.h"
#include "runtime/host/host.h"
#include "tests/runtime/runtime_fixture.h"

namespace kvtest {
namespace {

// Goes through a scratch copy, and a failed copy or read comes back as an empty vector, so callers
// check the size before they index into it.
std::vector<uint8_t> FixtureXbe() {
  TempFolder scratch;
  const std::wstring copy = scratch.Join(L"default.xbe");
  if (!CopyFileTo(FixtureGamePath() + L"\\default.xbe", copy)) return {};
  const std::string bytes = scratch.ReadFile(L"default.xbe").value_or("");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(RetailXbe, OnlyTheSupportedImagePasses) {
  const std::vector<uint8_t> image = FixtureXbe();
  // Fatal on purpose: the lines below write byte 0xFFF and copy the first 0x1000 bytes. Strictly
  // greater also keeps the header page alone shorter than the image.
  ASSERT_GT(image.size(), 0x1000u);
  std::vector<uint8_t> changedFirst = image;
  // XOR flips one bit, so the byte differs whatever value it had.
  changedFirst[0] ^= 0x80;
  std::vector<uint8_t> changedLast = image;
  changedLast[0xFFF] ^= 0x01;  // the last byte of the header page
  std::vector<uint8_t> longer = image;
  longer.push_back(0);
  const std::vector<uint8_t> shorter(image.begin(), image.begin() + 0x1000);
  struct Row {
    const char* name;
    const std::vector<uint8_t>* bytes;
    bool passes;
  };
  const Row rows[] = {
      {"the supported image", &image, true},          {"first byte changed", &changedFirst, false},
      {"a header byte changed", &changedLast, false}, {"one byte longer", &longer, false},
      {"the header page alone", &shorter, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(host_VerifyRetailXbe(row.bytes->data(), row.bytes->size()), row.passes);
  }
}

TEST(RetailXbe, RefusesMissingEmptyAndOversizedImagesWithoutReadingThem) {
  // One real byte stands behind the claimed sizes below, so a read that trusted them would run
  // past it.
  const uint8_t byte = 0;
  EXPECT_FALSE(host_VerifyRetailXbe(nullptr, 16));
  EXPECT_FALSE(host_VerifyRetailXbe(&byte, 0));
  // Sizes of 2^32 bytes and more are refused before any byte is read.
  EXPECT_FALSE(host_VerifyRetailXbe(&byte, size_t{1} << 32));
  EXPECT_FALSE(host_VerifyRetailXbe(&byte, ~size_t{0}));
}

TEST(RetailXbe, DigestTextIsTheReleaseConstantInUpperCase) {
  std::string expected = KV_RELEASE_XBE_SHA256;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(host_RetailXbeDigestText()), expected);
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(expected.size(), 64u);
}

}  // namespace
}  // namespace kvtest
