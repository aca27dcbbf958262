// The DSK archive format as the merger reads it: header, directory, asset bounds and the
// optional zero trailer. Every count, offset and length from the file is checked against the
// file size in 64-bit arithmetic before anything is read or kept.
#include "setup/modlib/modlib_local.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

uint32_t ReadU32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 24);
}

}  // namespace

void modsel_ThrowDskError(const std::wstring& path, const std::string& message) {
  throw std::runtime_error("Cannot merge DSK '" + modsel_WideToUtf8(path) + "': " + message);
}

DskArchiveContents modsel_ReadDskFrom(const DskSource& source,
                                      const std::shared_ptr<const std::wstring>& path) {
  const uint64_t fileSize = source.size;
  if (fileSize < kDskHeaderSize) modsel_ThrowDskError(*path, "Truncated archive header.");

  uint8_t header[kDskHeaderSize];
  if (!source.read(source.context, 0, header, sizeof header)) {
    throw std::runtime_error("Truncated DSK archive.");
  }
  const uint32_t count = ReadU32(header);
  DskArchiveContents contents;
  contents.header_word = ReadU32(header + 4);
  if (count > kDskMaxAssets || (fileSize - kDskHeaderSize) / kDskDirectoryRowSize < count) {
    modsel_ThrowDskError(*path, "Invalid archive directory.");
  }

  // The directory fits the file (checked above) and is at most 12 MB: it is read in one go.
  std::vector<uint8_t> directory(static_cast<size_t>(count * kDskDirectoryRowSize));
  if (count > 0 &&
      !source.read(source.context, kDskHeaderSize, directory.data(), directory.size())) {
    throw std::runtime_error("Truncated DSK archive.");
  }

  uint64_t running = kDskHeaderSize + uint64_t{count} * kDskDirectoryRowSize;
  contents.entries.reserve(count);
  std::vector<uint64_t> ids;
  ids.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* row = directory.data() + size_t{i} * kDskDirectoryRowSize;
    DskAssetEntry entry;
    entry.size = ReadU32(row);
    entry.id_high = ReadU32(row + 4);
    entry.id_low = ReadU32(row + 8);
    entry.offset = running;
    entry.path = path;
    running += entry.size;  // at most 8 + 12e6 + 1e6 * 4 GiB: no 64-bit overflow
    if (running > fileSize) {
      modsel_ThrowDskError(*path, "Invalid asset bounds or duplicate asset identifiers.");
    }
    ids.push_back(entry.Id());
    contents.entries.push_back(std::move(entry));
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    modsel_ThrowDskError(*path, "Invalid asset bounds or duplicate asset identifiers.");
  }

  if (running == fileSize) return contents;
  const uint64_t rest = fileSize - running;
  if (rest >= 4) {
    uint8_t first[4];
    if (!source.read(source.context, running, first, sizeof first)) {
      modsel_ThrowDskError(*path, "Cannot read archive padding.");
    }
    if (ReadU32(first) == kDskGridIndexedMagic) {
      modsel_ThrowDskError(*path, "Grid-indexed archives are not supported by the asset merger.");
    }
  }
  if (rest != kDskTrailerSize) {
    modsel_ThrowDskError(*path, "Unsupported data after the indexed assets.");
  }
  uint8_t trailer[kDskTrailerSize];
  if (!source.read(source.context, running, trailer, sizeof trailer)) {
    modsel_ThrowDskError(*path, "Cannot read archive padding.");
  }
  if (std::any_of(trailer, trailer + kDskTrailerSize - 4, [](uint8_t b) { return b != 0; })) {
    modsel_ThrowDskError(*path, "Unsupported non-padding data after the indexed assets.");
  }
  contents.has_trailer = true;
  return contents;
}
