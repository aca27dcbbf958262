// Loading default.xbe into guest memory: the headers, up to 64 sections (zero-filled where the
// raw data is shorter), the TLS block and the kernel thunk table that the start-up hands to the
// kernel bridge.
// The image and its guest addresses are outside input: every range is checked in 64 bits.
#include <cstdio>
#include <cstring>

#include "runtime/core/memory_internal.h"

namespace {

// The 32-bit field at `offset`, or 0 when the image does not hold all four bytes.
uint32_t ImageU32(const uint8_t* image, size_t imageSize, uint64_t offset) {
  uint32_t value = 0;
  // The offset is 64 bits wide, so adding 4 to even the largest 32-bit value cannot wrap and pass
  // the test.
  if (offset + 4 <= imageSize) std::memcpy(&value, image + offset, 4);
  return value;
}

// True when [start, start + size) lies inside the first 64 MiB of guest RAM.
bool InsideGuestImageRange(uint64_t start, uint64_t size) {
  // An end exactly at the limit passes. A start of 0x3FFF000 with size 0x2000 ends at 0x4001000
  // and fails.
  return start + size <= kGuestImageLimit;
}

// The section's name: the text at name address - base address when at least 8 bytes of it lie
// inside the image, else "?". At most 15 characters are kept.
void SectionName(const uint8_t* image, size_t imageSize, uint32_t baseAddress, uint32_t nameAddress,
                 char name[16]) {
  // Written first so that the early returns leave a valid string behind.
  std::strcpy(name, "?");
  if (nameAddress < baseAddress) return;
  const uint64_t offset = uint64_t{nameAddress} - baseAddress;
  if (offset + 8 > imageSize) return;
  size_t length = 0;
  while (length < 15 && offset + length < imageSize && image[offset + length] != 0) {
    const uint8_t c = image[offset + length];
    // Bytes outside printable ASCII become '?', as the name comes from the image and is printed to
    // the console.
    name[length++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  name[length] = '\0';
  if (length == 0) std::strcpy(name, "?");
}

}  // namespace

void xbox_LoadImageHeaders(const uint8_t* image, size_t imageSize) {
  uint32_t headerBytes = 4096;
  if (imageSize >= 0x10C) {
    const uint32_t declared = ImageU32(image, imageSize, kXbeHeaderSizeOffset);
    // A declared size of 0 or above 0x10000 is ignored and 4096 stays in force. The next step cuts
    // either figure down to the image's length.
    if (declared >= 1 && declared <= 0x10000) headerBytes = declared;
  }
  if (headerBytes > imageSize) headerBytes = static_cast<uint32_t>(imageSize);
  if (headerBytes > 0) std::memcpy(guest_HostAddress(kGuestHeaderAddress), image, headerBytes);
  std::printf("  XBE header: %u bytes at %p (Xbox VA 0x%08X)\n", headerBytes,
              static_cast<void*>(guest_HostAddress(kGuestHeaderAddress)), kGuestHeaderAddress);
}

// Copies sections to their guest addresses and records them in result. It has to run before the
// TLS directory, the TLS template and the thunk table are read, because those are taken from guest
// memory.
void xbox_LoadImageSections(const uint8_t* image, size_t imageSize, XbeLoadResult* result) {
  if (imageSize < kXbeSectionHeadersOffset + 4) return;
  const uint32_t baseAddress = ImageU32(image, imageSize, kXbeBaseAddressOffset);
  uint32_t count = ImageU32(image, imageSize, kXbeSectionCountOffset);
  if (count > kXbeMaxSections) count = kXbeMaxSections;
  const uint32_t headersAddress = ImageU32(image, imageSize, kXbeSectionHeadersOffset);
  // Wraps when the table starts below the base address; the loop uses it just when tableInside
  // holds.
  const uint32_t tableOffset = headersAddress - baseAddress;
  std::printf("  XBE sections: %u (headers at file offset 0x%08X)\n", count, tableOffset);
  // A table that starts below the base address lies outside the image.
  const bool tableInside = headersAddress >= baseAddress;
  uint64_t totalBytes = 0;
  uint32_t loaded = 0;
  for (uint32_t i = 0; tableInside && i < count; ++i) {
    const uint64_t headerOffset = uint64_t{tableOffset} + uint64_t{i} * sizeof(XbeSectionHeader);
    // Later headers lie further on still, so the loop ends here instead of skipping one entry.
    if (headerOffset + sizeof(XbeSectionHeader) > imageSize) break;
    XbeSectionHeader header;
    std::memcpy(&header, image + headerOffset, sizeof(header));
    // Keeps sections out of the first 64 KiB, where xbox_WriteTlsBlock later sets the words at 0x4
    // and 0x28.
    if (header.virtualAddress <= 0xFFFF ||
        !InsideGuestImageRange(header.virtualAddress, header.virtualSize)) {
      continue;
    }
    // Clearing the whole range first leaves the part without raw data at zero: with a virtual size
    // of 0x3000 and a raw size of 0x1000, the last 0x2000 bytes stay zero.
    std::memset(guest_HostAddress(header.virtualAddress), 0, header.virtualSize);
    const uint32_t copyBytes =
        header.rawSize < header.virtualSize ? header.rawSize : header.virtualSize;
    // A raw range that runs past the image is not copied in part; the section stays zero-filled
    // and still counts as loaded.
    if (copyBytes > 0 && uint64_t{header.rawAddress} + copyBytes <= imageSize) {
      std::memcpy(guest_HostAddress(header.virtualAddress), image + header.rawAddress, copyBytes);
    }
    XbeLoadResult::Range range{};
    range.index = i;
    range.start = header.virtualAddress;
    // One past the last byte, in 64 bits, as the overlap test expects.
    range.end = uint64_t{header.virtualAddress} + header.virtualSize;
    SectionName(image, imageSize, baseAddress, header.nameAddress, range.name);
    result->loaded.push_back(range);
    ++loaded;
    totalBytes += header.virtualSize;
    std::printf("  [%2u] %-12s VA=0x%08X vsize=%-8u raw=0x%08X rsize=%-8u%s\n", i, range.name,
                header.virtualAddress, header.virtualSize, header.rawAddress, header.rawSize,
                header.rawSize < header.virtualSize ? " (BSS)" : "");
  }
  result->sectionsLoaded = loaded;
  std::printf("  Loaded %d/%u sections (%zu bytes total)\n", static_cast<int>(loaded), count,
              static_cast<size_t>(totalBytes));
}

void xbox_ReadTlsDirectory(const uint8_t* image, size_t imageSize, XbeLoadResult* result) {
  // The smallest block is just the 4-byte pointer, and it remains the answer on every early
  // return.
  result->tlsSize = 4;
  if (imageSize <= 0x12F) return;
  const uint32_t directory = ImageU32(image, imageSize, kXbeTlsDirectoryOffset);
  if (directory <= 0xFFFF || !InsideGuestImageRange(directory, sizeof(XbeTlsDirectory))) return;
  XbeTlsDirectory tls;
  std::memcpy(&tls, guest_HostAddress(directory), sizeof(tls));
  // An end below the start would wrap to a huge length, so it counts as no data.
  const uint32_t rawLength =
      tls.rawDataEnd >= tls.rawDataStart ? tls.rawDataEnd - tls.rawDataStart : 0;
  // Rounds up to 16 bytes, then adds 4 for the pointer in front. Zero fill 0x20 and raw length
  // 0x14 make 0x34, rounded to 0x40, so the size is 0x44. A rounded size of 0x10000 or more falls
  // back to 4.
  const uint64_t rounded = (uint64_t{tls.zeroFillSize} + rawLength + 15) & ~uint64_t{15};
  result->tlsSize = rounded < 0x10000 ? static_cast<uint32_t>(rounded) + 4 : 4;
  result->tlsDirectoryValid = true;
  result->tlsRawStart = tls.rawDataStart;
  result->tlsRawLength = rawLength;
  result->tlsIndexAddress = tls.indexAddress;
}

// Needs result.tlsSize, so the TLS directory must have been read. It just warns and returns the
// number of overlapping pairs; a section that touches two regions counts twice.
uint32_t xbox_ReportFixedRegionOverlaps(const XbeLoadResult& result) {
  const GuestFixedRegion regions[] = {
      {"processor control block", 0, kGuestControlBlockEnd},
      {"TLS block", kGuestTlsBlock, uint64_t{kGuestTlsBlock} + result.tlsSize},
      {"thread block", kGuestThreadBlock, uint64_t{kGuestThreadBlock} + kGuestThreadBlockSize},
      {"kernel data block", kGuestKernelDataBlock,
       uint64_t{kGuestKernelDataBlock} + kGuestKernelDataBlockSize},
      {"guest stack", kGuestStackBase, uint64_t{kGuestStackBase} + kGuestStackSize},
      {"guest heap", kGuestHeapBottom, kGuestHeapTop},
  };
  uint32_t overlaps = 0;
  for (const auto& section : result.loaded) {
    for (const auto& region : regions) {
      // Ends are exclusive, so a section that begins exactly where a region stops does not overlap
      // it.
      if (section.start < region.end && region.start < section.end) {
        std::printf(
            "  WARNING: XBE section %u (%s) at 0x%08X..0x%08llX overlaps the %s at "
            "0x%08llX..0x%08llX\n",
            section.index, section.name, section.start,
            static_cast<unsigned long long>(section.end - 1), region.name,
            static_cast<unsigned long long>(region.start),
            static_cast<unsigned long long>(region.end - 1));
        ++overlaps;
      }
    }
  }
  return overlaps;
}

namespace {

XbeThunkTable loadedThunkTable{};

}  // namespace

XbeThunkTable xbox_LoadedThunkTable() {
  return loadedThunkTable;
}

void xbox_LoadKernelThunks(const uint8_t* image, size_t imageSize) {
  // Cleared first, so a load that fails leaves an empty table and not the previous one.
  loadedThunkTable = XbeThunkTable{};
  if (imageSize <= 0x15C) return;
  const uint32_t raw = ImageU32(image, imageSize, kXbeKernelThunkOffset);
  uint32_t address = raw ^ kXbeRetailThunkKey;
  // One unsigned comparison covers both bounds: an address below 0x10000 wraps to a large number
  // and fails like one above 0x3FFFFFF. The second key is tried just in that case.
  if (address - 0x10000u >= 0x3FF0000u) address = raw ^ kXbeDebugThunkKey;
  if (address < 0x10000 || address > 0x3FFFFFF) {
    std::printf("  WARNING: kernel thunk VA 0x%08X out of range (raw=0x%08X)\n", address, raw);
    return;
  }
  uint32_t count = 0;
  // The table ends at its first zero word; the other two conditions stop the count when no zero
  // turns up.
  while (count < kXbeMaxThunks &&
         InsideGuestImageRange(uint64_t{address} + uint64_t{count} * 4, 4) &&
         guest_ReadU32(address + count * 4) != 0) {
    ++count;
  }
  loadedThunkTable = XbeThunkTable{address, count};
  std::printf("  Kernel thunks: %u entries at Xbox VA 0x%08X\n", count, address);
}

void xbox_WriteTlsBlock(const XbeLoadResult& result) {
  const uint32_t tlsSize = result.tlsSize;
  std::memset(guest_HostAddress(kGuestTlsBlock), 0, tlsSize);
  // The block's first word points at the data right behind it.
  guest_WriteU32(kGuestTlsBlock, kGuestTlsBlock + 4);
  if (result.tlsDirectoryValid && result.tlsRawLength > 0 &&
      InsideGuestImageRange(result.tlsRawStart, result.tlsRawLength)) {
    // The template never runs past the block: its data follows the 4-byte pointer.
    const uint32_t room = tlsSize - 4;
    const uint32_t copyBytes = result.tlsRawLength < room ? result.tlsRawLength : room;
    // memmove, because the template's address comes from the image and may overlap the block
    // itself.
    std::memmove(guest_HostAddress(kGuestTlsBlock + 4), guest_HostAddress(result.tlsRawStart),
                 copyBytes);
  }
  guest_WriteU32(0x4, tlsSize | kGuestTlsBlock);
  // Links the blocks: the word at 0x28 leads to the thread block, whose own word at 0x28 leads to
  // the TLS block.
  guest_WriteU32(0x28, kGuestThreadBlock);
  guest_WriteU32(kGuestThreadBlock + 0x28, kGuestTlsBlock);
  const uint32_t index = result.tlsIndexAddress;
  if (result.tlsDirectoryValid && index > 0xFFFF && InsideGuestImageRange(index, 4)) {
    // Stores the block size in words, negated: a size of 0x44 is 17 words, so the index becomes
    // -17, or 0xFFFFFFEF.
    guest_WriteU32(index, static_cast<uint32_t>(-static_cast<int32_t>(tlsSize / 4)));
  }
  std::printf("  TIB: TLS block=0x%08X size=%u KTHREAD=0x%08X index=0x%08X\n", kGuestTlsBlock,
              tlsSize, kGuestThreadBlock, index);
}
