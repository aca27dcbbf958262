// Dumps of the game's recent history and loading state to standard error: the recent-function
// ring, the call history, recent asset requests, a loader's pending list and the stream manager.
// Guest pointers are followed only inside guest memory with room for the fields read.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/core/diagnostics_internal.h"

namespace {

// Prints snapshots of game structures and call rings as text. A structure dump starts from a guest
// address, checks that the block is readable up to the last field it uses, and then reads words by
// offset through one small helper, which adds no check of its own. Ring dumps go from oldest to
// newest. What cannot be followed is shown as a placeholder, skipped, or ends the walk, so a
// damaged structure can still give partial output.
uint32_t Word(uint32_t base, uint32_t offset) {
  return host_GuestWord(static_cast<uint32_t>(base + offset));
}

// The loader object of a pending node, as the game lays it out (state byte at +32, request at
// +16; the fields of the detailed "MODEL" lines after them).
constexpr uint32_t kObjectName = 4;
constexpr uint32_t kObjectRequest = 16;
constexpr uint32_t kObjectLoaded = 20;
constexpr uint32_t kObjectDesired = 24;
constexpr uint32_t kObjectState = 32;         // byte
constexpr uint32_t kObjectDesiredState = 33;  // byte
constexpr uint32_t kObjectList = 34;          // byte
constexpr uint32_t kObjectTicks = 36;         // four signed words
// The last tick word starts at 36 + 12 = 48, so a detail line needs 52 bytes.
constexpr uint32_t kObjectBytes = 52;
constexpr uint32_t kObjectCountedBytes = 36;  // enough for the counts
constexpr uint32_t kModelDetailLines = 12;
// Bounds the walk when damaged links form a cycle that never reaches a self-link.
constexpr uint32_t kPendingNodeLimit = 4096;

// Asset request: name +0, type +4, read node +20, state +24; read node state +32.
constexpr uint32_t kRequestBytes = 28;
constexpr uint32_t kReadNodeBytes = 36;

// The stream manager (its address is the guest word at 0x85BF18). Two rings of 64 entries with
// read and write indices and a full flag, the active request, the unused lists and the files.
constexpr uint32_t kStreamManagerPointer = 0x85BF18;
constexpr uint32_t kStreamNeedRead = 0x00;
constexpr uint32_t kStreamNeedWrite = 0x04;
constexpr uint32_t kStreamNeedFull = 0x08;
constexpr uint32_t kStreamPendingRead = 0x0C;
constexpr uint32_t kStreamPendingWrite = 0x10;
constexpr uint32_t kStreamPendingFull = 0x14;
constexpr uint32_t kStreamActive = 0x18;
constexpr uint32_t kStreamUnusedReads = 0x1C;
constexpr uint32_t kStreamUnusedIo = 0x20;
constexpr uint32_t kStreamFileCount = 0x24;
constexpr uint32_t kStreamFiles = 0x28;  // 16 file pointers
// 40 bytes of leading words and 64 of file pointers, 104 in all, checked once before the manager's
// fields are read.
constexpr uint32_t kStreamManagerBytes = kStreamFiles + 16 * 4;
constexpr uint32_t kStreamFileLimit = 16;
// I/O request: buffer, length, type, transfer, first and last sector, file, use, state, owner.
constexpr uint32_t kIoRequestBytes = 40;
// Stream file: lsn, hash, handle, size, read node, I/O node; a node's request at +8.
constexpr uint32_t kStreamFileBytes = 24;
constexpr uint32_t kNodeRequest = 8;
// Read request: file id, first and last sector, offset, length, status, data, I/O, owner.
constexpr uint32_t kReadRequestBytes = 36;

// Equal indices mean either empty or full, so the flag decides. The unsigned difference survives
// the wrap: read 60 and write 4 give 2^32 - 56, which modulo 64 is 8 entries.
uint32_t RingFill(uint32_t read, uint32_t write, uint32_t full) {
  return full != 0 ? 64 : (write - read) % 64;
}

// The caller must have checked all kIoRequestBytes at `request`, since the last word read is at
// +36.
void PrintIoRequest(const char* prefix, uint32_t request) {
  std::fprintf(stderr,
               "%s buffer=%08X length=%u type=%u transfer=%u sectors=%u..%u file=%08X use=%u "
               "state=%u owner=%08X\n",
               prefix, Word(request, 0), Word(request, 4), Word(request, 8), Word(request, 12),
               Word(request, 16), Word(request, 20), Word(request, 24), Word(request, 28),
               Word(request, 32), Word(request, 36));
}

}  // namespace

void host_DumpRecentFunctions() {
  const uint32_t count = guest_Context.recentFunctionCount;
  // `count` is a running total, not an index. With 70 recorded, the first slot shown is 70 - 64 =
  // 6 and the last is 69 % 64 = 5; with 10 recorded, the dump starts at slot 0.
  const uint32_t shown = count < 64 ? count : 64;
  std::fprintf(stderr, "[RECENT FUNCS] count=%u\n", count);
  for (uint32_t i = 0; i < shown; ++i) {
    std::fprintf(stderr, "  [%02u] 0x%08X\n", i,
                 guest_Context.recentFunctions[(count - shown + i) % 64]);
  }
  std::fflush(stderr);
}

void host_DumpRecentGameFunctions() {
  // The count is read after this hook returns, so the dump shows the history as the hook left it.
  guest_HookCalls.frontendPostLuaDump();
  const uint32_t count = guest_Context.callHistoryCount;
  const uint32_t shown = count < 256 ? count : 256;
  std::fprintf(stderr, "[RECENT GAME FUNCS] count=%u\n", count);
  for (uint32_t i = 0; i < shown; ++i) {
    std::fprintf(stderr, "  [%03u] 0x%08X\n", i,
                 guest_Context.callHistory[(count - shown + i) % 256]);
  }
  std::fflush(stderr);
}

void host_DumpRecentAssets() {
  const WatchState& watch = host_WatchState;
  const uint32_t count = watch.recentAssetCount.load();
  const uint32_t samples = count < kRecentAssetRingSize ? count : kRecentAssetRingSize;
  static uint32_t unique[kRecentAssetRingSize];  // diagnostics run one at a time
  uint32_t uniqueCount = 0;
  // Keeps the first occurrence of each address, so the list runs in order of the oldest remaining
  // sighting.
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t request = watch.recentAssets[(count - samples + i) % kRecentAssetRingSize];
    bool seen = false;
    for (uint32_t j = 0; j < uniqueCount && !seen; ++j) seen = unique[j] == request;
    if (!seen) unique[uniqueCount++] = request;
  }
  std::fprintf(stderr, "[RECENT ASSET REQUESTS] unique=%u samples=%u\n", uniqueCount, samples);
  uint32_t states[8] = {};
  for (uint32_t i = 0; i < uniqueCount; ++i) {
    // Every unique request is listed; a field that cannot be read shows 0, a read node that
    // cannot be followed shows read_state -1, and only readable states are counted.
    const uint32_t request = unique[i];
    const bool readable = host_GuestRangeReadable(request, kRequestBytes);
    const uint32_t state = readable ? Word(request, 24) : 0;
    const uint32_t readNode = readable ? Word(request, 20) : 0;
    // The marker is printed with %u, so it appears in the output as 4294967295.
    const uint32_t readState =
        host_GuestRangeReadable(readNode, kReadNodeBytes) ? Word(readNode, 32) : 0xFFFFFFFFu;
    // A state of 8 or more is listed but falls into no counter, so the totals can add up to less
    // than `unique`.
    if (readable && state < 8) ++states[state];
    std::fprintf(stderr, "  req=%08X name=%08X type=%08X state=%u read=%08X read_state=%u\n",
                 request, readable ? Word(request, 0) : 0, readable ? Word(request, 4) : 0, state,
                 readNode, readState);
  }
  std::fprintf(stderr, "[RECENT ASSET STATES] 0=%u 1=%u 2=%u 3=%u 4=%u 5=%u 6=%u 7=%u\n", states[0],
               states[1], states[2], states[3], states[4], states[5], states[6], states[7]);
  std::fflush(stderr);
}

// Walks the manager's linked list from the head at +36 and tallies states by value. The 52 bytes
// checked reach to the pending count at +48, which is printed beside the number of nodes walked: a
// difference between the two shows that the walk stopped early or that the list and its count
// disagree.
void host_DumpModelPending(const char* name, uint32_t manager) {
  if (name == nullptr) name = "";
  if (!host_GuestRangeReadable(manager, 52)) return;
  const bool model = std::strcmp(name, "MODEL") == 0;
  uint32_t objects = 0, nullRequests = 0;
  uint32_t requestStates[3] = {}, readStates[3] = {}, objectStates[8] = {};
  uint32_t node = Word(manager, 36);
  for (uint32_t walked = 0; walked < kPendingNodeLimit; ++walked) {
    // The next link is at +0 and the object at +8, so 12 bytes are needed. A link that fails
    // either test ends the walk.
    if (!guest_IsPointerRange(node, 1) || !host_GuestRangeReadable(node, 12)) break;
    const uint32_t object = Word(node, 8);
    // Leaves before the node is counted and before its link is followed, so the nodes after it are
    // missing from the summary too.
    if (!guest_IsPointerRange(object, 1) || !host_GuestRangeReadable(object, kObjectCountedBytes))
      break;
    const uint8_t state = host_GuestByte(object + kObjectState);
    if (state < 8) ++objectStates[state];
    const uint32_t request = Word(object, kObjectRequest);
    // `nullRequests` counts each request that cannot be followed, not just zero ones; the object
    // itself is still counted.
    if (!guest_IsPointerRange(request, 1) || !host_GuestRangeReadable(request, kRequestBytes)) {
      ++nullRequests;
    } else {
      const uint32_t requestState = Word(request, 24);
      // Values outside the table are dropped, which keeps the index in bounds; the state groups of
      // the summary need not add up to `objects`.
      if (requestState < 3) ++requestStates[requestState];
      const uint32_t readNode = Word(request, 20);
      if (guest_IsPointerRange(readNode, 1) && host_GuestRangeReadable(readNode, kReadNodeBytes)) {
        const uint32_t readState = Word(readNode, 32);
        if (readState < 3) ++readStates[readState];
      }
    }
    // `objects` is both the running number and the limit, so detail covers at most the first 12
    // nodes. An object readable for 36 bytes but not 52 uses up a number without a line.
    if (model && objects < kModelDetailLines && host_GuestRangeReadable(object, kObjectBytes)) {
      std::fprintf(stderr,
                   "  [MODEL PENDING %u] object=%08X name=%08X request=%08X loaded=%d desired=%d "
                   "state=%u desired_state=%u list=%u ticks=%d/%d/%d/%d\n",
                   objects, object, Word(object, kObjectName), request,
                   static_cast<int32_t>(Word(object, kObjectLoaded)),
                   static_cast<int32_t>(Word(object, kObjectDesired)), state,
                   host_GuestByte(object + kObjectDesiredState),
                   host_GuestByte(object + kObjectList),
                   static_cast<int32_t>(Word(object, kObjectTicks)),
                   static_cast<int32_t>(Word(object, kObjectTicks + 4)),
                   static_cast<int32_t>(Word(object, kObjectTicks + 8)),
                   static_cast<int32_t>(Word(object, kObjectTicks + 12)));
    }
    ++objects;
    const uint32_t next = Word(node, 0);
    if (next == node) break;  // self-link
    node = next;
  }
  std::fprintf(stderr,
               "[%s SUMMARY] pending=%u objects=%u null_requests=%u request_states=%u/%u/%u "
               "read_states=%u/%u/%u object_states=%u/%u/%u/%u/%u/%u/%u/%u\n",
               name, Word(manager, 48), objects, nullRequests, requestStates[0], requestStates[1],
               requestStates[2], readStates[0], readStates[1], readStates[2], objectStates[0],
               objectStates[1], objectStates[2], objectStates[3], objectStates[4], objectStates[5],
               objectStates[6], objectStates[7]);
  std::fflush(stderr);
}

void host_DumpStreamManager() {
  // The fixed address holds a pointer to the manager, which is tested before use; with no usable
  // manager the dump prints nothing.
  const uint32_t manager = host_GuestWord(kStreamManagerPointer);
  if (!guest_IsPointerRange(manager, 1) || !host_GuestRangeReadable(manager, kStreamManagerBytes))
    return;
  const uint32_t needRead = Word(manager, kStreamNeedRead);
  const uint32_t needWrite = Word(manager, kStreamNeedWrite);
  const uint32_t pendingRead = Word(manager, kStreamPendingRead);
  const uint32_t pendingWrite = Word(manager, kStreamPendingWrite);
  const uint32_t active = Word(manager, kStreamActive);
  const uint32_t fileCount = Word(manager, kStreamFileCount);
  std::fprintf(stderr,
               "[STREAM MANAGER] needs=%u indices=%u/%u pending=%u indices=%u/%u active=%08X "
               "unused_reads=%u unused_io=%u files=%u\n",
               RingFill(needRead, needWrite, Word(manager, kStreamNeedFull)), needRead, needWrite,
               RingFill(pendingRead, pendingWrite, Word(manager, kStreamPendingFull)), pendingRead,
               pendingWrite, active, Word(manager, kStreamUnusedReads),
               Word(manager, kStreamUnusedIo), fileCount);
  if (guest_IsPointerRange(active, 1) && host_GuestRangeReadable(active, kIoRequestBytes)) {
    PrintIoRequest("[STREAM ACTIVE]", active);
  }
  // The pointer array has 16 slots. With a larger count the whole file section is skipped, while
  // the summary above has already shown the raw value.
  if (fileCount <= kStreamFileLimit) {
    for (uint32_t i = 0; i < fileCount; ++i) {
      const uint32_t file = Word(manager, kStreamFiles + 4 * i);
      if (!guest_IsPointerRange(file, 1) || !host_GuestRangeReadable(file, kStreamFileBytes))
        continue;
      const uint32_t readNode = Word(file, 16);
      const uint32_t ioNode = Word(file, 20);
      // An unreadable node gives 0 here; the file line is still printed, and the request behind
      // the node gets its own test before its fields are read.
      const uint32_t read =
          host_GuestRangeReadable(readNode, 12) ? Word(readNode, kNodeRequest) : 0;
      const uint32_t io = host_GuestRangeReadable(ioNode, 12) ? Word(ioNode, kNodeRequest) : 0;
      std::fprintf(stderr,
                   "[STREAM FILE %u] file=%08X lsn=%u hash=%08X handle=%08X size=%u read_node=%08X "
                   "read=%08X io_node=%08X io=%08X\n",
                   i, file, Word(file, 0), Word(file, 4), Word(file, 8), Word(file, 12), readNode,
                   read, ioNode, io);
      if (guest_IsPointerRange(read, 1) && host_GuestRangeReadable(read, kReadRequestBytes)) {
        std::fprintf(stderr,
                     "[STREAM READ %u] request=%08X file_id=%08X sectors=%u..%u offset=%u "
                     "length=%u status=%u data=%08X io=%08X owner=%08X\n",
                     i, read, Word(read, 0), Word(read, 4), Word(read, 8), Word(read, 12),
                     Word(read, 16), Word(read, 20), Word(read, 24), Word(read, 28),
                     Word(read, 32));
      }
      if (guest_IsPointerRange(io, 1) && host_GuestRangeReadable(io, kIoRequestBytes)) {
        // Fits exactly at index 15: 13 characters through the number, 1 for the bracket, 9 for "
        // request=" and 8 digits make 31, plus the terminator. A three-digit index would cut the
        // address.
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "[STREAM IO %u] request=%08X", i, io);
        PrintIoRequest(prefix, io);
      }
    }
  }
  std::fflush(stderr);
}
