// Developer tools: guest calls from developer hooks and the template, group, attribute and ray
// helpers built on the retail game's own functions. Every guest pointer is tested before use.
#include "runtime/devtools/devtools.h"
#include "runtime/devtools/devtools_internal.h"

#include <cstring>

namespace {

// A null value here stands for the default, guest_FunctionTableLookup; each use resolves it
// afresh, so the default needs no start-up step.
DevGuestFunctionLookup functionLookup = nullptr;

constexpr uint32_t kLoadedCount = 0x6438A8;
constexpr uint32_t kLoadedObjects = 0x6438B0;
constexpr uint32_t kLoadedHashes = 0x6438B4;
// A count above this is taken as unreadable data and the search gives up, instead of walking a
// huge range.
constexpr uint32_t kLoadedLimit = 8192;
constexpr uint32_t kTextLimit = 80;  // key and value room in the pair buffer
// The first 16 bytes belong to the pair object, the key text sits at 16 to 95 and the value text
// at 96 to 175, which makes 176 bytes.
constexpr uint32_t kPairBytes = 96 + kTextLimit;
constexpr uint32_t kAttributeListBytes = 16;  // the list head the append touches
constexpr uint32_t kRayQueryBytes = 160;
// The start point is at 0, the end point at 16 and the query at 32, so the block takes 192 bytes.
constexpr uint32_t kRayBlockBytes = 32 + kRayQueryBytes;

// Marks a spawn as active while the guest loader runs, then puts back the earlier value rather
// than 0, so a load made inside an active spawn does not end it.
void RunGroupLoad(uint32_t scratch, uint32_t groupHash) {
  const int32_t saved = devtools_SpawnActive();
  devtools_SetSpawnActive(1);
  devtools_GuestCall(scratch, kDevGroupLoader, 0, {groupHash});
  if (guest_HostAddress(kDevPendingLoadsByte)[0] != 0) {
    devtools_GuestCall(scratch, kDevCompleteLoads, 0, {});
  }
  devtools_SetSpawnActive(saved);
}

}  // namespace

// Returns the lookup that was in force, with the default in place of null, so a caller can install
// its own and later hand the result back to restore it. Passing null returns to the default.
DevGuestFunctionLookup devtools_SetFunctionLookup(DevGuestFunctionLookup lookup) {
  const DevGuestFunctionLookup previous =
      functionLookup != nullptr ? functionLookup : &guest_FunctionTableLookup;
  functionLookup = lookup;
  return previous;
}

bool devtools_HasGuestFunction(uint32_t guestAddress) {
  const DevGuestFunctionLookup lookup =
      functionLookup != nullptr ? functionLookup : &guest_FunctionTableLookup;
  return lookup(guestAddress) != nullptr;
}

// A missing function gives 0, just as a guest function that returns 0 does. Callers that must tell
// the two apart ask devtools_HasGuestFunction first.
uint32_t devtools_GuestCall(uint32_t scratch, uint32_t guestAddress, uint32_t ecx,
                            std::initializer_list<uint32_t> arguments) {
  if (!devtools_HasGuestFunction(guestAddress)) return 0;
  return guest_CallWithArgs(scratch, guestAddress, ecx, static_cast<uint32_t>(arguments.size()),
                            arguments.begin());
}

// Finds a virtual method: the object's first word is its table and offset counts bytes into it, so
// offset 372 is entry 93. It returns 0 unless the object, the table entry and the function all
// check out.
uint32_t devtools_GuestMethod(uint32_t object, uint32_t offset) {
  if (!guest_IsPointerRange(object, 4)) return 0;
  const uint32_t table = guest_ReadU32(object);
  // The sum is made in 64 bits because a large offset plus 4 could wrap to a small number in 32
  // bits and pass the test.
  if (!guest_IsPointerRange(table, uint64_t{offset} + 4)) return 0;
  const uint32_t method = guest_ReadU32(table + offset);
  return devtools_HasGuestFunction(method) ? method : 0;
}

// Copies the bytes instead of casting the pointer, which keeps clear of alignment and aliasing
// trouble. The caller must have checked the range beforehand.
float devtools_ReadFloat(uint32_t address) {
  float value;
  std::memcpy(&value, guest_HostAddress(address), 4);
  return value;
}
void devtools_WriteFloat(uint32_t address, float value) {
  std::memcpy(guest_HostAddress(address), &value, 4);
}
// Guest arguments are passed as 32-bit words, so a float travels as its bit pattern: 10.0f becomes
// 0x41200000.
uint32_t devtools_FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}
// Copies the terminator too, so the target needs one byte more than the text's length.
void devtools_WriteText(uint32_t address, const char* text) {
  std::memcpy(guest_HostAddress(address), text, std::strlen(text) + 1);
}

void devtools_ClearNodeHiddenBits(uint32_t node) {
  if (!guest_IsPointerRange(node, 0x34)) return;
  uint16_t flags;
  std::memcpy(&flags, guest_HostAddress(node + 48), 2);
  // Clears bits 9, 10 and 11 and keeps the rest: 0x0F12 becomes 0x0112.
  flags = static_cast<uint16_t>(flags & ~0x0E00u);
  std::memcpy(guest_HostAddress(node + 48), &flags, 2);
}

// Walks two parallel arrays: the position of the hash in one is the position of its object in the
// other.
uint32_t devtools_FindLoadedTemplate(uint32_t modelHash) {
  if (modelHash == 0 || !devtools_GuestMemoryExists()) return 0;
  const uint32_t count = guest_ReadU32(kLoadedCount);
  const uint32_t hashes = guest_ReadU32(kLoadedHashes);
  const uint32_t objects = guest_ReadU32(kLoadedObjects);
  if (count > kLoadedLimit || hashes <= 0xFFFF || objects <= 0xFFFF) return 0;
  const uint64_t bytes = uint64_t{count} * 4;
  if (!guest_IsPointerRange(hashes, bytes) || !guest_IsPointerRange(objects, bytes)) return 0;
  const uint8_t* hashBytes = guest_HostAddress(hashes);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t hash;
    std::memcpy(&hash, hashBytes + uint64_t{i} * 4, 4);
    if (hash != modelHash) continue;
    const uint32_t object = guest_ReadU32(objects + i * 4);
    // The first matching hash decides. If its object address is out of bounds the answer is 0 and
    // later entries are not tried.
    return object > 0xFFFF && object <= 0x3FFFFF0 ? object : 0;
  }
  return 0;
}

// Works in two steps: the template's name hash is turned into its geometry hash by a guest call,
// then that geometry is looked for among the loaded objects. A known template whose geometry is
// not loaded therefore gives 0.
int devtools_FindTemplate(uint32_t scratch, const char* templateName) {
  if (templateName == nullptr) return 0;
  const uint32_t geometry =
      devtools_GuestCall(scratch, kDevTemplateAttribute, 0,
                         {devtools_TemplateNameHash(templateName), kDevGeometryFileHash});
  return geometry != 0 && devtools_FindLoadedTemplate(geometry) != 0 ? 1 : 0;
}

// A result of 1 means the load was run, not that the guest loader succeeded, since its return
// value is not looked at.
int devtools_LoadTemplateGroup(uint32_t scratch, const char* groupName) {
  const uint32_t groupHash = devtools_TemplateGroupHash(groupName);
  if (groupHash == 0 || !devtools_HasGuestFunction(kDevGroupLoader) ||
      !devtools_HasGuestFunction(kDevCompleteLoads)) {
    return 0;
  }
  RunGroupLoad(scratch, groupHash);
  return 1;
}

// Loads a group that is not one of the seven (the boids' "template_misc") the same way.
void devtools_LoadAnyTemplateGroup(uint32_t scratch, const char* groupName) {
  RunGroupLoad(scratch, devtools_TemplateNameHash(groupName));
}

int devtools_SetSpawnAttribute(uint32_t scratch, uint32_t pair, uint32_t list, const char* key,
                               const char* value) {
  // A length below 80 leaves room for the terminator, so the longest key ends just before the
  // value at 96.
  if (key == nullptr || value == nullptr || std::strlen(key) >= kTextLimit ||
      std::strlen(value) >= kTextLimit || !guest_IsPointerRange(pair, kPairBytes) ||
      !guest_IsPointerRange(list, kAttributeListBytes) ||
      !devtools_HasGuestFunction(kDevAttributeConstruct) ||
      !devtools_HasGuestFunction(kDevAttributeAppend)) {
    return 0;
  }
  devtools_WriteText(pair + 16, key);
  devtools_WriteText(pair + 96, value);
  devtools_GuestCall(scratch, kDevAttributeConstruct, pair, {pair + 16, pair + 96});
  devtools_GuestCall(scratch, kDevAttributeAppend, list, {pair});
  return 1;
}

int devtools_GuestRayCast(uint32_t scratch, uint32_t block, const float from[3], const float to[3],
                          float hit[3]) {
  if (!guest_IsPointerRange(block, kRayBlockBytes) || !devtools_HasGuestFunction(kDevRaySetup) ||
      !devtools_HasGuestFunction(kDevRayRun)) {
    return 0;
  }
  const uint32_t query = block + 32;
  for (int i = 0; i < 3; ++i) {
    devtools_WriteFloat(block + 4 * i, from[i]);
    devtools_WriteFloat(block + 16 + 4 * i, to[i]);
  }
  // The query is zeroed before setup so that resource words nobody fills stay 0 and are skipped by
  // the release loop below.
  std::memset(guest_HostAddress(query), 0, kRayQueryBytes);
  devtools_GuestCall(scratch, kDevRaySetup, query, {block, block + 16});
  const uint32_t hitFlag = devtools_GuestCall(scratch, kDevRayRun, 0, {query, 2, 0x12F, 1, 1});
  // On a miss hit keeps its old contents, so callers must go by the return value.
  if (hitFlag != 0 && hit != nullptr) {
    for (int i = 0; i < 3; ++i) hit[i] = devtools_ReadFloat(query + 24 + 4 * i);
  }
  // The four words at 4, 8, 12 and 16 are released on a hit and on a miss alike, after the hit
  // point has been read out of the query.
  for (uint32_t offset = 4; offset <= 16; offset += 4) {
    const uint32_t resource = guest_ReadU32(query + offset);
    if (resource != 0) devtools_GuestCall(scratch, kDevRayRelease, resource, {});
  }
  return hitFlag != 0 ? 1 : 0;
}

uint32_t devtools_ActorObject(uint32_t object) {
  // 0x99C is 2456 + 4, just enough for the pointer read below.
  if (!devtools_GuestMemoryExists() || !guest_IsPointerRange(object, 0x99C)) return 0;
  const uint32_t actor = guest_ReadU32(object + 2456);
  // 0x76C reaches through the word at 0x768, which the boarding test reads from the result.
  return guest_IsPointerRange(actor, 0x76C) ? actor : 0;
}
