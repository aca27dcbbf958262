// Deterministic mutation runs over the archive reader and the manifest parser: every mutant of
// a valid archive or `mod.ini` must either be refused with one of the known messages or read
// into a result that keeps the format's invariants. Crashes, hangs and stray exceptions fail.
#include "setup/modlib/modlib_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace {

using modlibtest::Asset;
using modlibtest::BuildArchive;

// A small deterministic generator (64-bit LCG), the same sequence on every run.
class Mutator {
 public:
  // The seed alone fixes the whole sequence. State carries over from round to round, so a failing
  // round is reproduced by running from the first one with the same seed.
  explicit Mutator(uint64_t seed) : state_(seed) {}

  uint32_t Next() {
    // Unsigned overflow is defined to wrap, which gives the generator its modulus of 2^64.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used;
    // results lie between 0 and 0x7FFFFFFF.
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Gives 0 to limit - 1. A limit of 0 yields 0 without dividing by zero and without advancing the
  // generator.
  size_t Below(size_t limit) { return limit == 0 ? 0 : Next() % limit; }

  // Works on its own copy, so the seed text stays intact for later rounds. One to four changes are
  // stacked, each applied to the result of the one before. `tokens` must hold at least one entry,
  // since the insertion case indexes it unconditionally.
  std::string Mutate(std::string bytes, const std::vector<std::string>& tokens) {
    const int steps = 1 + static_cast<int>(Below(4));
    for (int step = 0; step < steps; ++step) {
      // The range includes the end, so insertions can also append. The position is drawn even for
      // cases that ignore it; adding or dropping a draw here changes every later mutant.
      const size_t at = Below(bytes.size() + 1);
      switch (Below(7)) {
        case 0:  // flip a bit
          // The right side of ^= is evaluated first, so the bit is drawn before the position.
          if (!bytes.empty()) bytes[Below(bytes.size())] ^= static_cast<char>(1u << Below(8));
          break;
        case 1:  // overwrite a little-endian word with an edge value
          if (bytes.size() >= 4) {
            static const uint32_t kEdges[] = {0,          1,       2,       12,         0x7FFFFFFF,
                                              0xFFFFFFFF, 1000000, 1000001, 0x00FF8040, 2048};
            const uint32_t value = kEdges[Below(std::size(kEdges))];
            // Positions run from 0 to size - 4, so all four bytes fit; with exactly four bytes
            // only 0 is possible. The size check above keeps this subtraction from wrapping. The
            // word need not be aligned.
            const size_t word = Below(bytes.size() - 3);
            for (int i = 0; i < 4; ++i) bytes[word + i] = static_cast<char>(value >> (8 * i));
          }
          break;
        case 2:  // cut the end off
          // The new length lies between 0 and the present size, so this may empty the text or
          // leave it unchanged but never lengthens it.
          bytes.resize(Below(bytes.size() + 1));
          break;
        case 3:  // insert a token
          bytes.insert(at, tokens[Below(tokens.size())]);
          break;
        case 4:  // repeat a slice
          if (!bytes.empty()) {
            const size_t from = Below(bytes.size());
            // The slice has 1 to 64 bytes and stops at the end: from position 10 of 12 bytes it is
            // one or two long.
            const size_t length = 1 + Below(std::min<size_t>(64, bytes.size() - from));
            // substr makes a separate copy, so the insertion does not read from the string it is
            // changing.
            bytes.insert(at, bytes.substr(from, length));
          }
          break;
        case 5:  // erase a slice
          // Asks for 1 to 16 bytes; erase itself stops at the end of the string.
          if (at < bytes.size()) bytes.erase(at, 1 + Below(16));
          break;
        default:  // append zeros
          // Half of these draws add the length of a full trailer, the other half 0 to 7 bytes,
          // which is too short for one.
          bytes.append(Below(2) ? 2048 : Below(8), '\0');
          break;
      }
    }
    return bytes;
  }

 private:
  uint64_t state_;
};

bool EndsWith(const std::string& text, const std::string& end) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ModMutation, ArchiveReaderKeepsItsInvariants) {
  const std::set<std::string> kFormatMessages = {
      "Truncated archive header.",
      "Invalid archive directory.",
      "Invalid asset bounds or duplicate asset identifiers.",
      "Grid-indexed archives are not supported by the asset merger.",
      "Unsupported data after the indexed assets.",
      "Unsupported non-padding data after the indexed assets."};
  // The seeds cover an id wider than 32 bits, an empty asset together with a trailer and a nonzero
  // header word, and an archive that is only a header. Unmutated they are 353, 2085 and 8 bytes
  // long.
  const std::vector<std::string> seeds = {
      BuildArchive({{1, "alpha"}, {2, "beta"}, {0x500000001ull, std::string(300, 'x')}}),
      BuildArchive({{7, "seven"}, {8, ""}}, {true, 3}),
      BuildArchive({}),
  };
  // The explicit length keeps the final zero byte, at which a plain literal would end.
  const std::vector<std::string> tokens = {std::string("\x40\x80\xFF\x00", 4),
                                           std::string(12, '\0'), std::string(2048, '\0'),
                                           "\xFF\xFF\xFF\xFF"};
  kvtest::TempFolder root;
  const std::wstring path = root.Join(L"m.dsk");
  // Refusals must carry this path, so the check covers the naming of the file as well as the
  // reason.
  const std::string prefix = "Cannot merge DSK '" + kvtest::Utf8(path) + "': ";
  Mutator mutator(0x5EED0001);
  size_t accepted = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string bytes = mutator.Mutate(seeds[mutator.Below(seeds.size())], tokens);
    ASSERT_TRUE(root.WriteFile(L"m.dsk", bytes));
    try {
      const DskArchiveContents contents = modsel_ReadDskArchive(path);
      ++accepted;
      // Offset at which the next asset must start. For the first seed it begins at 44 and moves to
      // 49, 53 and finally 353.
      uint64_t expected = 8 + 12 * uint64_t{contents.entries.size()};
      std::set<uint64_t> ids;
      for (const DskAssetEntry& entry : contents.entries) {
        // Equality leaves no room for gaps, overlaps or a changed order.
        ASSERT_EQ(entry.offset, expected) << round;
        expected += entry.size;
        ASSERT_TRUE(ids.insert(entry.Id()).second) << round;
      }
      // Each byte of the file must be accounted for by header, directory, assets or trailer: the
      // second seed gives 8 + 24 + 5 + 2048 = 2085.
      ASSERT_EQ(expected + (contents.has_trailer ? 2048 : 0), bytes.size()) << round;
      // The size check above has shown at least 8 bytes, so the first four can be indexed. The
      // casts to uint8_t stop a byte such as 0x80 from being sign-extended into the higher bits.
      ASSERT_EQ(uint64_t{contents.entries.size()},
                uint64_t{static_cast<uint8_t>(bytes[0])} |
                    uint64_t{static_cast<uint8_t>(bytes[1])} << 8 |
                    uint64_t{static_cast<uint8_t>(bytes[2])} << 16 |
                    uint64_t{static_cast<uint8_t>(bytes[3])} << 24)
          << round;
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << round << ": " << message;
      ASSERT_EQ(kFormatMessages.count(message.substr(prefix.size())), 1u)
          << round << ": " << message;
    }
  }
  // The mutants must reach both outcomes, or the run says little.
  EXPECT_GT(accepted, 10u);
  // At least 101 of the 1500 mutants must have been refused.
  EXPECT_LT(accepted, 1400u);
}

TEST(ModMutation, ManifestParserKeepsItsInvariants) {
  // Messages with a fixed text, compared whole; those that carry a key, path or version are
  // matched by their constant part further down.
  const std::set<std::string> kExact = {
      "mod.ini must be a regular file under 64 KiB.",
      "Text must be valid UTF-8.",
      "mod.ini must be UTF-8 without NUL bytes.",
      "Malformed INI section.",
      "Duplicate [Plugin] section.",
      "Expected key=value in [Plugin].",
      "Plugin Id must be 1-64 lowercase letters, digits, underscores or hyphens (no Windows "
      "device names).",
      "Lists require unique lowercase IDs separated by commas."};
  // Starts with a byte order mark, mixes both line endings and has a line without an equals sign
  // outside [Plugin], so mutants begin from more than the plainest form.
  const std::string seed =
      "\xEF\xBB\xBF; comment\r\n[Other]\nx\n[Plugin]\nid=alpha\nname=Alpha\nlibrary=bin/alpha.dll\n"
      "apiversion=1\nrequires=beta, gamma\nconflicts=delta\nexclusive=camera\n";
  // Pieces of INI syntax, path parts, a device name and a lone UTF-8 lead byte. The NUL needs the
  // counting constructor, because a literal would give an empty string.
  const std::vector<std::string> tokens = {"[",          "]",    "=",
                                           ",",          "\n",   "\r\n",
                                           "[Plugin]\n", "..",   "/",
                                           "\\",         "\xC3", std::string(1, '\0'),
                                           "ID",         "con",  "apiversion=1\n",
                                           ":",          " "};
  kvtest::TempFolder root;
  // Written once, as rounds replace only mod.ini; mutants that keep the library line thus still
  // find their DLL.
  ASSERT_TRUE(root.WriteFile(L"mod\\bin\\alpha.dll", "MZ"));
  Mutator mutator(0x5EED0002);
  size_t parsed = 0;
  for (int round = 0; round < 1500; ++round) {
    ASSERT_TRUE(root.WriteFile(L"mod\\mod.ini", mutator.Mutate(seed, tokens)));
    try {
      const std::optional<PluginManifest> manifest = modsel_ParsePluginManifest(root.Join(L"mod"));
      // An empty optional is a third outcome, neither a refusal nor a parsed manifest, so it is
      // not counted.
      if (!manifest) continue;
      ++parsed;
      ASSERT_TRUE(modsel_IsValidPluginId(manifest->id)) << round;
      ASSERT_TRUE(modsel_IsSafePluginPath(manifest->library)) << round;
      // Looping over pointers avoids copying the three lists.
      for (const auto* list : {&manifest->required, &manifest->conflicts, &manifest->exclusive}) {
        for (const std::string& id : *list) ASSERT_TRUE(modsel_IsValidPluginId(id)) << round;
      }
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      // Prefixes are tested where the variable part comes last, the ending where it comes first,
      // and a plain search where it may stand on both sides.
      const bool known =
          kExact.count(message) == 1 || message.rfind("Unknown [Plugin] key: ", 0) == 0 ||
          message.rfind("Duplicate [Plugin] key: ", 0) == 0 ||
          message.find(": requires unsupported Plugin Interface ") != std::string::npos ||
          EndsWith(message, ": Library must be a relative .dll path without traversal.") ||
          message.find(": missing DLL ") != std::string::npos;
      ASSERT_TRUE(known) << round << ": " << message;
    }
  }
  EXPECT_GT(parsed, 10u);
}

}  // namespace
