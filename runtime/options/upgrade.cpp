// PS2 UPGRADES: a new firing cue in two weapon sound banks, two sounds of the program's own
// (RCDATA 201 and 202) attached to chosen sound events, a texture of its own (RCDATA 205) in
// place of one of the game's, and the "shell" bank's streaming repair, which does not depend on
// the option. Everything is done in guest memory on the game's own data; a bank, record or
// pointer that fails a check is left as it was.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "kv_release_constants.h"
#include "runtime/core/core.h"
#include "runtime/options/options.h"

namespace {

// Builds enlarged copies of two sound banks, redirects a cue number to the cue added there, and
// gives guest events and one texture data taken from the module's resources. A bank is matched by
// size, name and digest, rebuilt in a local buffer and copied into a guest arena block. Its row
// then remembers that block, and the cue and event functions recognise the bank by that address,
// so for these two banks they take effect only after the patch call. Sounds and the texture share
// one slot table, filled on first use and cleared by the reset.
constexpr UpgradeBankRow kReleaseBanks[kUpgradeBankRows] = {
    {"w_autoca", 400, KV_RELEASE_UPGRADE_AUTOCA_DIGEST, 0, 0, 3, 2},
    {"w_dragun", 608, KV_RELEASE_UPGRADE_DRAGUN_DIGEST, 0, 0, 4, 2},
};
// Lists in the new sound's table, by row. Two entries take 8 bytes and four take 16, which is why
// the build places p 8 or 16 bytes past the table.
constexpr int kListCounts[kUpgradeBankRows] = {2, 4};

// Working rows. A zero patched address means that no copy was built yet. The new cue index also
// serves as the old cue count, because the new cue goes right behind the old ones.
UpgradeBankRow banks[kUpgradeBankRows] = {kReleaseBanks[0], kReleaseBanks[1]};
UpgradeSoundSlot slots[kUpgradeSoundSlots] = {};
// Set when a resource fails to parse, so later events do not parse it again. A failed allocation
// does not set it and is tried again.
bool slotRefused[kUpgradeSoundSlots] = {};
OptionsTextureReplacement textureReplacement = nullptr;

constexpr uint32_t kNewCueHash = 0xA19AF8;
constexpr char kNewCueName[] = "__ps2_fire";
constexpr uint32_t kWaveFirstResource = 201;
constexpr uint32_t kTextureResource = 205;

// memcpy allows unaligned addresses; offsets taken from a bank need not be multiples of the word
// size.
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutU16(uint8_t* p, uint32_t v) {
  const auto w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}
void PutU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
void PutF32(uint8_t* p, float v) {
  std::memcpy(p, &v, 4);
}
void AddU32(uint8_t* p, uint32_t v) {
  PutU32(p, U32(p) + v);
}

// A bounded view of bytes: every read asks whether its span lies inside.
struct Span {
  const uint8_t* bytes;
  uint64_t size;
  bool Holds(uint64_t offset, uint64_t count) const {
    // Subtracting after the first test keeps offset + count from wrapping: with size 100, offset
    // 96 and count 8 the second test is 8 <= 4, so false.
    return offset <= size && count <= size - offset;
  }
};

// The NUL-terminated text at offset equals `text`, its NUL inside the span.
bool TextAt(const Span& span, uint64_t offset, const char* text) {
  // Counting the NUL makes this an exact match: "shell" does not match a text that begins with
  // "shell_".
  const size_t length = std::strlen(text) + 1;
  return span.Holds(offset, length) && std::memcmp(span.bytes + offset, text, length) == 0;
}

// The same over guest memory: the text and its NUL lie in guest RAM.
bool GuestTextIs(uint32_t address, const char* text) {
  const size_t length = std::strlen(text) + 1;
  return guest_IsPointerRange(address, length) &&
         std::memcmp(guest_HostAddress(address), text, length) == 0;
}

bool GuestWord(uint32_t address, uint32_t* out) {
  // On failure *out keeps its old value, so callers must go by the result.
  if (!guest_IsPointerRange(address, 4)) return false;
  *out = guest_ReadU32(address);
  return true;
}

// One module resource of the program, or null.
const uint8_t* ProgramResource(uint32_t id, DWORD* size) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return nullptr;
  *size = SizeofResource(module, found);
  // The bytes belong to the loaded module, so callers copy from them and release nothing.
  return static_cast<const uint8_t*>(LockResource(loaded));
}

// Walks one command list of `count` commands from `first` (head of 8 bytes, payload length at
// byte 4) and adds 40 to every bank offset a command carries (kind 0 or 1 with flag 4: the u32
// at +8). False when a command leaves the bank.
bool ShiftCommands(uint8_t* out, const Span& bank, uint32_t first, uint32_t count) {
  uint64_t at = first;
  for (uint32_t i = 0; i < count; ++i) {
    if (!bank.Holds(at, 8)) return false;
    const uint8_t kind = out[at];
    const uint8_t length = out[at + 4];
    const uint8_t flags = out[at + 5];
    // The payload must lie inside too before its first word is changed. A length of 8 makes the
    // command 16 bytes long, and the next one starts there.
    if (!bank.Holds(at + 8, length)) return false;
    if (kind <= 1 && (flags & 4) != 0) {
      // The offset word needs four payload bytes; with fewer, the add would reach into the next
      // command.
      if (length < 4) return false;
      AddU32(out + at + 8, 40);
    }
    at += 8 + uint64_t{length};
  }
  return true;
}

// The first command list of sound record `sound` in the copy: its offset, when the sound has a
// list table and the list lies inside the copy with `bytes` bytes.
bool FirstList(const uint8_t* out, const Span& copy, uint64_t sound, uint32_t bytes,
               uint32_t* offset) {
  if ((out[sound + kSoundTableFlags] & 0x18) != 0 || out[sound + kSoundListCount] == 0)
    return false;
  const uint32_t table = U32(out + sound + kSoundListTable);
  if (!copy.Holds(table, 4)) return false;
  *offset = U32(out + table) >> 8;
  // *offset is already written when this is false, so callers must test the result.
  return copy.Holds(*offset, bytes);
}

}  // namespace

UpgradeBankRow* options_UpgradeBanks() {
  return banks;
}

UpgradeSoundSlot* options_UpgradeSlots() {
  return slots;
}

void options_UpgradeReset() {
  // Forgets the copies and the loaded assets without returning their guest blocks to the arena.
  // The texture callback stays set.
  for (int row = 0; row < kUpgradeBankRows; ++row) banks[row] = kReleaseBanks[row];
  std::memset(slots, 0, sizeof slots);
  std::memset(slotRefused, 0, sizeof slotRefused);
}

void options_SetTextureReplacement(OptionsTextureReplacement replace) {
  // With a null callback options_UpgradeReplaceTexture returns the texture it was given, unless a
  // clone was made earlier.
  textureReplacement = replace;
}

uint32_t options_Fnv1a32(const uint8_t* bytes, size_t size) {
  // 32-bit FNV-1a: XOR first, then multiply modulo 2^32. The digests in the rows are compared with
  // this result, so the order matters. Empty input gives 0x811C9DC5.
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

void options_UpgradeCheckShellStreamBank(uint32_t bank, uint32_t size) {
  // Works in place and changes at most one byte: the mode of the sound named by the cue
  // "shell_stream" goes from 2 to 0. A second run therefore changes nothing.
  if (size <= 55 || !guest_IsPointerRange(bank, size)) return;
  uint8_t* b = guest_HostAddress(bank);
  const Span span{b, size};
  if (U32(b) != kSoundBankMagic || U32(b + 4) != kSoundBankVersion ||
      U32(b + kSoundBankSize) != size || !TextAt(span, kSoundBankName, "shell"))
    return;
  const uint32_t sounds = U16(b + kSoundBankSoundCount);
  const uint32_t cues = U16(b + kSoundBankCueCount);
  // Cue records come first and sound records directly behind them, all of one size, so sound s
  // stands at record index cues + s.
  const uint64_t tablesEnd = kSoundBankCues + uint64_t{kSoundBankRecordBytes} * (sounds + cues);
  if (cues < 1 || size < tablesEnd) return;
  int found = -1;
  for (uint32_t cue = 0; cue < cues; ++cue) {
    const uint8_t* record = b + kSoundBankCues + kSoundBankRecordBytes * cue;
    const uint32_t name = U32(record + kCueName);
    // The name must start behind both tables and leave room for 13 bytes, its 12 characters and
    // the NUL. The sum is 64-bit, so a huge offset cannot wrap to a small one.
    if (name < tablesEnd || uint64_t{name} + 13 > size) continue;
    if (!TextAt(span, name, "shell_stream")) continue;
    if (found >= 0) return;  // a second cue of that name: the bank is not the one repaired
    found = static_cast<int>(cue);
  }
  if (found < 0) return;
  const uint32_t sound = U16(b + kSoundBankCues + kSoundBankRecordBytes * found + kCueSound);
  if (sound >= sounds) return;
  // The mode belongs to the sound, not to the cue. If another cue names the same sound, changing
  // it would affect that cue as well, so the bank is left alone.
  for (uint32_t cue = 0; cue < cues; ++cue) {
    if (static_cast<int>(cue) == found) continue;
    if (U16(b + kSoundBankCues + kSoundBankRecordBytes * cue + kCueSound) == sound) return;
  }
  uint8_t* mode = b + kSoundBankCues + kSoundBankRecordBytes * (cues + sound) + kSoundMode;
  if (*mode == 2) *mode = 0;
}

uint32_t options_UpgradeBuildBank(int row, const uint8_t* bank, uint32_t size, uint8_t* out) {
  // Clearing the whole buffer leaves alignment gaps as zeros. It also means that out must hold
  // kUpgradeBankCapacity bytes even when the build ends with 0.
  std::memset(out, 0, kUpgradeBankCapacity);
  if (row < 0 || row >= kUpgradeBankRows || size < kSoundBankCues) return 0;
  const UpgradeBankRow& r = banks[row];
  const uint32_t sounds = U16(bank + kSoundBankSoundCount);
  // The bank's own cue count is not read here. The digest test in options_UpgradePatchSoundBank is
  // what ties the row's number to this bank.
  const uint32_t n = r.newCue;
  const uint32_t t = r.templateCue;
  const uint32_t modulus = U16(bank + kSoundBankHashModulus);
  const uint64_t h = kSoundBankCues + uint64_t{kSoundBankRecordBytes} * n;
  const uint64_t soundsEnd = h + uint64_t{kSoundBankRecordBytes} * sounds;
  // The old records, the moved rest and the new cue's name must all fit the copy.
  if (modulus == 0 || t >= n || soundsEnd > size || uint64_t{size} + 40 + sizeof kNewCueName >
      kUpgradeBankCapacity)
    return 0;
  // One cue record and one sound record of 20 bytes each are inserted, hence 40. For the 400-byte
  // bank the moved data ends at 440, where the new name starts.
  const uint32_t copySize = size + 40;
  const Span copy{out, copySize};

  // 1. Header and the n cues; one new cue slot; the sound records; the rest 40 bytes later.
  std::memcpy(out, bank, h);
  // The new cue slot at h pushes the sounds 20 bytes on. The 20 bytes behind the last of them stay
  // free for the new sound, so all later data moves by 40.
  std::memcpy(out + h + 20, bank + h, soundsEnd - h);
  std::memcpy(out + soundsEnd + 40, bank + soundsEnd, size - soundsEnd);
  // 2. Counts and the four offsets.
  PutU16(out + kSoundBankSoundCount, sounds + 1);
  PutU16(out + kSoundBankCueCount, n + 1);
  for (uint32_t offset = 0x08; offset <= 0x14; offset += 4) AddU32(out + offset, 40);
  // 3. The old cues' names.
  for (uint32_t cue = 0; cue < n; ++cue)
    AddU32(out + kSoundBankCues + kSoundBankRecordBytes * cue + kCueName, 40);
  // 4. The old sounds' list tables, lists and the bank offsets their commands carry.
  const uint64_t soundBase = h + 20;
  for (uint32_t sound = 0; sound < sounds; ++sound) {
    uint8_t* record = out + soundBase + uint64_t{kSoundBankRecordBytes} * sound;
    // With one of these bits set the word is not treated as a list table offset, so it must not be
    // moved.
    if ((record[kSoundTableFlags] & 0x18) != 0) continue;
    AddU32(record + kSoundListTable, 40);
    const uint32_t table = U32(record + kSoundListTable);
    const uint32_t lists = record[kSoundListCount];
    if (!copy.Holds(table, uint64_t{lists} * 4)) return 0;
    for (uint32_t list = 0; list < lists; ++list) {
      uint8_t* entry = out + table + 4 * list;
      // An entry keeps the list offset above an 8-bit command count, so adding 40 << 8 moves the
      // offset and leaves the count. This has to come before ShiftCommands, which starts at the
      // moved offset.
      AddU32(entry, 40u << 8);
      if (!ShiftCommands(out, copy, U32(entry) >> 8, U32(entry) & 0xFF)) return 0;
    }
  }
  // 5. The new cue: a copy of the template cue naming the new sound.
  uint8_t* cue = out + h;
  std::memcpy(cue, out + kSoundBankCues + kSoundBankRecordBytes * t, kSoundBankRecordBytes);
  const uint32_t templateSound = U16(cue + kCueSound);
  if (templateSound >= sounds) return 0;
  // Sounds count from 0, so the old count is the index of the record added at the end.
  PutU16(cue + kCueSound, sounds);
  PutU32(cue + kCueName, size + 40);
  // The slot depends on this bank's modulus, which was tested for zero above because it divides
  // here.
  PutU16(cue + kCueHashSlot, kNewCueHash % modulus);
  std::memcpy(out + size + 40, kNewCueName, sizeof kNewCueName);
  // 6. The new sound: a copy of the template cue's sound with its own list table.
  uint8_t* sound = out + soundBase + uint64_t{kSoundBankRecordBytes} * sounds;
  const uint64_t templateRecord = soundBase + uint64_t{kSoundBankRecordBytes} * templateSound;
  std::memcpy(sound, out + templateRecord, kSoundBankRecordBytes);
  // The name fills 11 bytes from size + 40, so size + 51 is the first free byte; adding 3 and
  // clearing two bits rounds that up to a multiple of 4. Size 400 gives 452 and size 608 gives
  // 660.
  const uint32_t listTable = (size + 54) & ~3u;
  PutU32(sound + kSoundListTable, listTable);
  sound[kSoundListCount] = static_cast<uint8_t>(kListCounts[row]);
  const uint32_t p = listTable + (row == 0 ? 8 : 16);
  uint32_t newSize = 0;
  if (row == 0) {
    // 7. A short firing sound: a head of 16 bytes, the template's first 24 command bytes, and a
    //    closing list.
    uint32_t source = 0;
    // The template's table offset was already moved in step 4, so the list is looked up in the
    // copy and not in the original bank.
    if (!FirstList(out, copy, templateRecord, 24, &source)) return 0;
    // 16 head bytes, 24 copied bytes and 12 closing bytes. For the 400-byte bank p is 460, so the
    // copy ends at 512.
    newSize = p + 52;
    // Sets bits 0 to 3, clears bits 4 to 8 and keeps the template's other flags.
    PutU16(sound + kSoundFlags, (U16(sound + kSoundFlags) & 0xFE0F) | 0x000F);
    // With p = 460 (0x1CC) this is 0x0001CC02: two commands starting at 0x1CC.
    PutU32(out + listTable, (p << 8) | 2);
    PutU32(out + listTable + 4, ((p + 40) << 8) | 1);
    const uint32_t head[4] = {5, 0x000A1008, 0xE700E700, 0x0003E801};
    std::memcpy(out + p, head, sizeof head);
    std::memmove(out + p + 16, out + source, 24);
    PutU16(out + p + 16 + 0x06, 0);
    PutU16(out + p + 16 + 0x0E, 0x88);
    const uint32_t tail[3] = {0, 4, 0x0001002A};
    std::memcpy(out + p + 40, tail, sizeof tail);
  } else {
    // 8. Its own 40-byte record, after the records at or past p, and four lists.
    const uint32_t records = U32(out + kSoundBankRecordBase);
    const uint64_t from = records + uint64_t{40} * U16(sound + kSoundRecordIndex);
    if (!copy.Holds(from, 40)) return 0;
    // Rounds p up to the grid of 40-byte records, because a sound names its record by index from
    // that base. If p - records were 376, (376 + 39) / 40 would give 10 and y would be records +
    // 400.
    const uint64_t y = records + (p > records ? (uint64_t{p} - records + 39) / 40 * 40 : 0);
    const uint64_t x = y + 40;
    uint32_t source = 0;
    // The first list is taken from sound 2, so at least three old sounds are needed. Three lists
    // of 44 bytes and one of 28 make up the 160 tested against the capacity.
    if (sounds <= 2 ||
        !FirstList(out, copy, soundBase + uint64_t{kSoundBankRecordBytes} * 2, 44, &source) ||
        x + 160 > kUpgradeBankCapacity)
      return 0;
    uint8_t record[40];
    std::memcpy(record, out + from, 40);
    PutF32(record + 0x08, 25.0f);
    PutF32(record + 0x14, 1.0f);
    std::memcpy(out + y, record, 40);
    PutU16(sound + kSoundRecordIndex, static_cast<uint32_t>((y - records) / 40));
    const auto xw = static_cast<uint32_t>(x);
    // The lists stand back to back at x + 0, 44, 88 and 132. The counts must agree with the bytes:
    // list1 has commands of 16, 16 and 12 bytes, so three commands in 44 bytes.
    PutU32(out + listTable, (xw << 8) | 3);
    PutU32(out + listTable + 4, ((xw + 44) << 8) | 3);
    PutU32(out + listTable + 8, ((xw + 88) << 8) | 3);
    PutU32(out + listTable + 12, ((xw + 132) << 8) | 2);
    std::memmove(out + x, out + source, 44);
    PutU16(out + x + 0x0A, 0xFC00);
    const uint32_t list1[11] = {4,      0x000A1408, 0xF70BF956, 0x0003E801, 5, 0x000A1008,
                                0xFE70FE70, 0x0003E801, 0x6400,     4,          3};
    const uint32_t list2[11] = {4,      0x000A1408, 0x04B104B1, 0x0003E801, 5, 0x000A1008,
                                0xFD8FFD8F, 0x0003E801, 0x6400,     4,          0x0001002A};
    const uint32_t list3[7] = {4, 0x000A1408, 0x02220000, 0x0003E801, 0x6400, 4, 0};
    std::memcpy(out + x + 44, list1, sizeof list1);
    std::memcpy(out + x + 88, list2, sizeof list2);
    std::memcpy(out + x + 132, list3, sizeof list3);
    newSize = xw + 160;
  }
  // 9. The copy's size.
  PutU32(out + kSoundBankSize, newSize);
  return newSize;
}

uint32_t options_UpgradePatchSoundBank(uint32_t bank, uint32_t sizeRef) {
  uint32_t size = 0;
  // The size is read through a guest word, and that word is rewritten when a copy is handed out,
  // so address and size change together.
  if (!GuestWord(sizeRef, &size) || !guest_IsPointerRange(bank, size)) return bank;
  const uint8_t* b = guest_HostAddress(bank);
  const Span span{b, size};
  for (int row = 0; row < kUpgradeBankRows; ++row) {
    UpgradeBankRow& r = banks[row];
    // The digest over the whole bank is computed only when size and name already match.
    if (size != r.size || !TextAt(span, kSoundBankName, r.name) ||
        options_Fnv1a32(b, size) != r.digest)
      continue;
    // A bank that is loaded again gets the block built the first time. On failure nothing is
    // stored, so the next load tries again.
    if (r.patched == 0) {
      uint8_t copy[kUpgradeBankCapacity];
      const uint32_t copySize = options_UpgradeBuildBank(row, b, size, copy);
      if (copySize == 0) return bank;
      const uint32_t block = xbox_ArenaAllocLocked(copySize);
      if (block == 0 || !guest_IsPointerRange(block, copySize)) return bank;
      std::memcpy(guest_HostAddress(block), copy, copySize);
      r.patched = block;
      r.patchedSize = copySize;
    }
    guest_WriteU32(sizeRef, r.patchedSize);
    return r.patched;
  }
  return bank;
}

uint32_t options_UpgradeSoundId(uint32_t bankObject, uint32_t cue) {
  uint32_t bank = 0;
  // The copy is used whether the option is on or off; the option only decides whether the template
  // cue's number is exchanged for the new one.
  if (!options_Ps2Upgrades() || !GuestWord(bankObject + 4, &bank)) return cue;
  for (const UpgradeBankRow& r : banks)
    if (r.patched != 0 && bank == r.patched && cue == r.templateCue) return r.newCue;
  return cue;
}

bool options_UpgradeParseWave(const uint8_t* bytes, size_t size, UpgradeWave* out) {
  if (bytes == nullptr || size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 ||
      std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return false;
  const uint8_t* format = nullptr;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  size_t at = 12;
  while (at < size) {
    if (size - at < 8) return false;
    const uint32_t length = U32(bytes + at + 4);
    const size_t body = at + 8;
    // Comparing with the bytes that are left, instead of adding first, keeps a huge chunk length
    // from wrapping past the end.
    if (length > size - body) return false;
    if (std::memcmp(bytes + at, "fmt ", 4) == 0) {
      // The fields read after the loop reach up to byte 16 of this chunk.
      if (length < 16) return false;
      format = bytes + body;
    } else if (std::memcmp(bytes + at, "data", 4) == 0) {
      data = bytes + body;
      dataLength = length;
    }
    at = body + length;
    // The last chunk may be odd and lack its pad byte.
    if ((length & 1) != 0 && at < size) ++at;  // the pad byte after an odd chunk
  }
  if (format == nullptr || data == nullptr) return false;
  const uint32_t rate = U32(format + 4);
  // The rate limit also keeps the shifted rate clear of the top bit in the event's format word:
  // 48000 << 5 is 1536000.
  if (U16(format) != 1 || U16(format + 2) != 1 || U16(format + 14) != 16 || rate < 8000 ||
      rate > 48000 || dataLength == 0 || dataLength > 1048576 || (dataLength & 1) != 0)
    return false;
  *out = {data, dataLength, rate};
  // The wave's data points into the input; nothing was copied, so the input has to stay valid
  // while it is used.
  return true;
}

int options_UpgradeLoadSound(int slot) {
  // Only the first two sounds are ever attached.
  if (slot < 0 || slot > 1) return 0;
  UpgradeSoundSlot& s = slots[slot];
  if (s.address != 0) return 1;
  if (slotRefused[slot]) return 0;
  DWORD size = 0;
  const uint8_t* bytes = ProgramResource(kWaveFirstResource + slot, &size);
  UpgradeWave wave{};
  // A missing resource arrives as a null pointer, which the parser refuses like a malformed file.
  if (!options_UpgradeParseWave(bytes, size, &wave)) {
    slotRefused[slot] = true;  // the program's own resource does not change
    return 0;
  }
  const uint32_t block = xbox_ArenaAllocLocked(wave.length);
  if (block == 0 || !guest_IsPointerRange(block, wave.length)) return 0;
  std::memcpy(guest_HostAddress(block), wave.data, wave.length);
  s = {block, wave.length, wave.rate};
  return 1;
}

void options_UpgradeAttachSound(uint32_t sound, uint32_t event) {
  uint32_t a = 0, b = 0, bank = 0, e1 = 0, nameObject = 0, soundRecord = 0, owner = 0;
  // Each lookup uses an address read by an earlier one, and the chain stops at the first failure,
  // so the event is written only when all of it is readable. The 0x74 bytes tested cover the reads
  // at 0x56 and the writes at 0x6C and 0x70.
  if (!GuestWord(sound + 0x44, &a) || !GuestWord(a + 0x14, &b) || !GuestWord(b + 0x04, &bank) ||
      !GuestWord(event + 0x74, &e1) || !GuestWord(e1 + 0x1C, &nameObject) ||
      !GuestWord(sound + 0x10, &soundRecord) || !GuestWord(sound + 0x34, &owner) ||
      !guest_IsPointerRange(event, 0x74) || !guest_IsPointerRange(nameObject, 9))
    return;
  if ((*guest_HostAddress(nameObject) & 1) != 0) return;
  const uint32_t name = nameObject + 8;
  uint16_t k = 0;
  std::memcpy(&k, guest_HostAddress(event + 0x56), 2);
  const bool combat = k == 42 && GuestTextIs(name, "combat");
  auto newSound = [](const UpgradeBankRow& r) {
    // The copy's count includes the new sound, so one less is that sound's index, and newCue + 1
    // cue records stand before the sounds. It reads through r.patched, so the tests for zero below
    // must come before the call.
    const uint32_t sounds = U16(guest_HostAddress(r.patched) + kSoundBankSoundCount) - 1;
    return r.patched + kSoundBankCues + kSoundBankRecordBytes * (r.newCue + 1u + sounds);
  };
  const UpgradeBankRow& autoca = banks[0];
  const UpgradeBankRow& dragun = banks[1];
  int slot = -1;
  // For the two copies the event must belong to the added sound's record. The option is asked only
  // for "w_20cann", which has no such record.
  if (dragun.patched != 0 && bank == dragun.patched && soundRecord == newSound(dragun)) {
    if (event == owner + 0x198 && k == 0 && GuestTextIs(name, "w_dragun"))
      slot = 0;
    else if (event == owner + 0x110 && combat)
      slot = 1;
  } else if (autoca.patched != 0 && bank == autoca.patched && soundRecord == newSound(autoca)) {
    if (combat) slot = 1;
  } else if (options_Ps2Upgrades() && combat && GuestTextIs(bank + kSoundBankName, "w_20cann")) {
    slot = 1;
  }
  if (slot < 0 || !options_UpgradeLoadSound(slot)) return;
  const UpgradeSoundSlot& s = slots[slot];
  // The rate goes in from bit 5 up: 22050 gives 0x800AC444. options_UpgradeFindSound rebuilds this
  // word to recognise the sound, so the two expressions must stay alike.
  guest_WriteU32(event + kSoundEventFormat, (s.rate << 5) | 0x80000004u);
  guest_WriteU32(event + kSoundEventData, s.address);
  guest_WriteU32(event + kSoundEventLength, s.length);
  guest_WriteU32(event + 0x6C, 0);
  guest_WriteU32(event + 0x70, 0);
  host_PreviewLogEvery("ps2-wave", "sound=%08X event=%08X asset=%d bytes=%u rate=%u", sound, event,
                       static_cast<int>(kWaveFirstResource) + slot, s.length, s.rate);
}

uint32_t options_UpgradeFindSound(uint32_t record) {
  if (!guest_IsPointerRange(record, 16)) return 0;
  const uint32_t format = guest_ReadU32(record + 4);
  const uint32_t address = guest_ReadU32(record + 8);
  const uint32_t length = guest_ReadU32(record + 12);
  for (int slot = 0; slot < kUpgradeTextureSlot; ++slot) {
    const UpgradeSoundSlot& s = slots[slot];
    // All three values must match what options_UpgradeAttachSound stored. The loop ends before the
    // texture slot, whose fields mean something else.
    if (s.address != 0 && s.address == address && s.length == length &&
        ((s.rate << 5) | 0x80000004u) == format)
      return s.address;
  }
  return 0;
}

uint32_t options_UpgradeReplaceTexture(uint32_t texture) {
  if (!options_Ps2Upgrades() || !guest_IsPointerRange(texture, 100) ||
      guest_ReadU32(texture + 0x24) != kUpgradeTextureId)
    return texture;
  // In this slot the address is the finished clone, and a nonzero length marks a failed callback
  // instead of giving a size.
  UpgradeSoundSlot& made = slots[kUpgradeTextureSlot];
  if (made.address != 0) return made.address;
  if (made.length != 0) return texture;  // an earlier attempt failed
  const uint32_t format = guest_ReadU32(texture + 0x44);
  DWORD size = 0;
  const uint8_t* pixels = ProgramResource(kTextureResource, &size);
  // These failures are not recorded, so a later call tries again.
  if (!guest_IsPointerRange(format, 20) || pixels == nullptr ||
      size != kUpgradeTextureSide * kUpgradeTextureSide * 4 || textureReplacement == nullptr)
    return texture;
  const uint32_t clone = xbox_ArenaAllocLocked(512);
  if (clone == 0 || !guest_IsPointerRange(clone, 512)) return texture;
  uint8_t* c = guest_HostAddress(clone);
  std::memcpy(c, guest_HostAddress(texture), 100);
  std::memcpy(c + 112, guest_HostAddress(format), 20);
  // The clone must point at its own format copy; otherwise the data address stored at byte 116,
  // the second word of that copy, would not be the one used.
  PutU32(c + 0x44, clone + 112);
  // Rounds to a 128-byte boundary at least 256 bytes into the block, behind the two copies, which
  // end at byte 132. A clone at 0x1010 gives 0x1180.
  const uint32_t data = (clone + 0x17F) & ~0x7Fu;
  PutU32(c + 116, data);
  if (!textureReplacement(data, kUpgradeTextureSide, kUpgradeTextureSide, pixels)) {
    made.length = 1;
    // The slot holds only the failure mark and not this address, so the block can be given back.
    xbox_ArenaFreeLocked(clone);
    return texture;
  }
  made.address = clone;
  host_PreviewLogEvery("ps2-texture", "M1 replacement=%08X original=%08X", clone, texture);
  return clone;
}
