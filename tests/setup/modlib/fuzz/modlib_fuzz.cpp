// Fuzz entry of the mod library's portable readers. The first input byte picks the reader: the
// `mod.ini` text with its value rules and the load-order check, the DSK directory reader over an
// in-memory archive, or the id-list, path and conversion rules. Any exception other than the
// readers' own std::runtime_error messages, and any sanitizer report, is a finding.
#include "setup/modlib/modlib_local.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs arbitrary bytes through the readers and aborts when an accepted result breaks a rule. The
// entry function strips the selector byte and passes the rest to one of three checkers; a reader's
// refusal is caught there, while a broken rule ends the process. The archive checker lends the
// input to the reader through a callback over this struct, which does not own the bytes. With
// KV_MUTATION_DRIVER defined, a main function feeds the same entry from files or altered seeds.
struct Buffer {
  const uint8_t* data;
  size_t size;
};

bool ReadBuffer(void* context, uint64_t offset, void* out, size_t length) {
  const auto* buffer = static_cast<const Buffer*>(context);
  // Comparing the length with what is left avoids a sum that could wrap. With 10 bytes and offset
  // 8, a length of 2 passes and 3 is refused.
  if (offset > buffer->size || length > buffer->size - offset) return false;
  std::memcpy(out, buffer->data + offset, length);
  return true;
}

void Check(bool condition) {
  // It aborts instead of throwing, because the entry function would swallow a std::runtime_error
  // as a normal refusal.
  if (!condition) std::abort();
}

void FuzzManifest(std::string_view text) {
  const ManifestKeys keys = modsel_ReadManifestKeys(text);
  if (!keys.has_plugin_section) return;
  PluginManifest manifest = modsel_ManifestFromKeys(keys, L"C:\\mods\\fuzz");
  modsel_ManifestLists(manifest, keys);
  Check(modsel_IsValidPluginId(manifest.id));
  Check(modsel_IsSafePluginPath(manifest.library));
  std::vector<PluginManifest> set = {manifest, manifest};
  // Naming the second plugin after the first requirement makes the order check meet a requirement
  // that comes too late: with "requires=b, c" the second becomes b.
  set[1].id = manifest.required.empty() ? "other" : manifest.required.front();
  // The resolver returns one problem text per plugin, empty or not.
  Check(modsel_ResolvePluginOrder(set).size() == 2);
}

void FuzzArchive(const uint8_t* data, size_t size) {
  Buffer buffer{data, size};
  const DskSource source{&buffer, size, &ReadBuffer};
  const auto path = std::make_shared<const std::wstring>(L"fuzz.dsk");
  const DskArchiveContents contents = modsel_ReadDskFrom(source, path);
  // Contents must start right after the directory and follow each other without gaps. The end
  // moves past each entry, and with the optional trailer it must land exactly on the input's size.
  uint64_t end = kDskHeaderSize + kDskDirectoryRowSize * contents.entries.size();
  for (const DskAssetEntry& entry : contents.entries) {
    Check(entry.offset == end);
    end += entry.size;
  }
  Check(end + (contents.has_trailer ? kDskTrailerSize : 0) == size);
}

void FuzzRules(std::string_view text) {
  (void)modsel_IsValidPluginId(text);
  (void)modsel_IsSafePluginPath(text);
  const std::wstring wide = modsel_Utf8ToWide(text);
  // Text that the conversion accepts must come back byte for byte; invalid UTF-8 throws before
  // this comparison.
  Check(modsel_WideToUtf8(wide) == text);
  (void)modsel_ParseIdList(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        FuzzManifest(text);
        break;
      case 1:
        FuzzArchive(data + 1, size - 1);
        break;
      default:
        FuzzRules(text);
        break;
    }
  } catch (const std::runtime_error&) {
    // A refusal with the reader's message is an expected outcome.
  }
  return 0;
}

#ifdef KV_MUTATION_DRIVER
// Without libFuzzer: mutate built-in seeds deterministically, or replay the files given.
int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  // File names start at the second argument, so a count must precede them even though replay
  // ignores it.
  if (argc > 2) {
    for (int i = 2; i < argc; ++i) {
      std::ifstream file(argv[i], std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
  }
  const std::string archive =
      std::string("\x01", 1) +
      std::string("\x02\0\0\0\0\0\0\0\x03\0\0\0\x01\0\0\0\0\0\0\0\x02\0\0\0\x02\0\0\0\0\0\0\0abcde",
                  37);
  // The selector bytes are built with an explicit length, since a zero byte would otherwise end
  // the string. Two of the four seeds are archives.
  const std::vector<std::string> seeds = {
      std::string("\x00", 1) +
          "[Plugin]\nid=alpha\nlibrary=bin/a.dll\napiversion=1\nrequires=b, c\n",
      archive, archive + std::string(2048, '\0'), std::string("\x02", 1) + "lib/x.dll"};
  uint64_t state = 0x5EED;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Keeping the top 31 bits leaves the result within a positive int for the step count.
    return static_cast<uint32_t>(state >> 33);
  };
  for (long round = 0; round < iterations; ++round) {
    std::string bytes = seeds[next() % seeds.size()];
    for (int step = 1 + next() % 4; step > 0; --step) {
      // The position is at least 1, so no mutation changes or removes the selector byte and a seed
      // stays with its reader.
      const size_t at = bytes.size() > 1 ? 1 + next() % (bytes.size() - 1) : 1;
      switch (next() % 4) {
        case 0:
          if (at < bytes.size()) bytes[at] = static_cast<char>(next());
          break;
        case 1:
          bytes.resize(at);
          break;
        case 2:
          // The cap matters because inserting beyond the end throws.
          bytes.insert(std::min(at, bytes.size()), 1 + next() % 3, static_cast<char>(next()));
          break;
        default:
          bytes.append(next() % 2 ? 2048 : next() % 8, '\0');
          break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("modlib_fuzz: %ld inputs, no finding\n", iterations);
  return 0;
}
#endif
