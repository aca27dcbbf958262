// Method dispatch: objects bound to subchannels through the RAMHT hash table in RAMIN, the 2D
// and semaphore state kept here, the 3D class handed to its handler and the blit class to the
// image blit, and the statistics and traces of every method.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"

namespace {

// The built-in handlers, which fill in wherever an installed table leaves a member null.
constexpr Nv2aMethodHandlers kTranslatorHandlers{sizeof(Nv2aMethodHandlers), 1, &nv2a_KelvinMethod,
                                                 &nv2a_PushMethodBatch, &nv2a_ImageBlit};
Nv2aMethodHandlers g_handlers = kTranslatorHandlers;

Nv2aDispatchStatistics g_statistics{};
uint32_t g_ramhtLines = 0;
uint32_t g_traceLines = 0;
uint32_t g_drawTraceLines = 0;
uint32_t g_semaphoreLines = 0;
// True from a 0x17FC method with a non-zero parameter until one with zero, as seen by
// CountUnhandled; 0x1818 methods count as inline vertices only in between.
bool g_countingInline = false;

struct PgraphTrace {
  bool read = false;
  bool on = false;
  uint64_t delay = 0;
  uint64_t firstMethodTick = 0;
};
PgraphTrace g_trace;

// Reads both switches once and keeps the result, so later changes to them have no effect until the
// test reset. The delay's clock starts at this first read, which may come from nv2a_TracePgraphOn
// before any method has arrived.
void ReadTraceSwitch() {
  if (g_trace.read) return;
  g_trace.read = true;
  // On when set and not starting with '0' (an empty value counts as on).
  const char* trace = nv2a_EnvSwitch("KESTRION_TRACE_PGRAPH");
  g_trace.on = trace != nullptr && trace[0] != '0';
  const char* delay = nv2a_EnvSwitch("KESTRION_TRACE_PGRAPH_DELAY_MS");
  g_trace.delay = delay != nullptr ? std::strtoull(delay, nullptr, 0) : 0;
  g_trace.firstMethodTick = nv2a_ClockTickCount();
}

bool TraceNow() {
  ReadTraceSwitch();
  return g_trace.on && nv2a_ClockTickCount() - g_trace.firstMethodTick >= g_trace.delay;
}

// These methods have a line budget of their own, so they still show up after the general trace has
// used its 1200 lines.
bool IsDrawTraceMethod(uint32_t method) {
  switch (method) {
    case 0x12C:
    case 0x130:
    case 0x17FC:
    case 0x1800:
    case 0x1808:
    case 0x1810:
    case 0x1818:
      return true;
    default:
      return false;
  }
}

// The methods a class keeps in the GPU state itself; true when the method was one of them.
bool ClassState(Nv2aState* s, uint32_t objectClass, uint32_t method, uint32_t parameter) {
  switch (objectClass) {
    case 0x62:
      switch (method) {
        case 0x000:
          s->surfaces2dObject = parameter;
          return true;
        case 0x184:
          s->surfaces2dSourceDma = parameter;
          return true;
        case 0x188:
          s->surfaces2dDestinationDma = parameter;
          return true;
        case 0x300:
          s->surfaces2dColorFormat = parameter;
          return true;
        case 0x304:
          // One word carries both pitches: 0x0A000500 gives a source pitch of 0x500 (1280) and a
          // destination pitch of 0xA00 (2560).
          s->surfaces2dSourcePitch = parameter & 0xFFFF;
          s->surfaces2dDestinationPitch = parameter >> 16;
          return true;
        case 0x308:
          s->surfaces2dSourceOffset = parameter & 0x7FFFFFF;
          return true;
        case 0x30C:
          s->surfaces2dDestinationOffset = parameter & 0x7FFFFFF;
          return true;
        default:
          return false;
      }
    case 0x9F:
      switch (method) {
        case 0x19C:
          s->blitSurfacesObject = parameter;
          return true;
        case 0x2FC:
          s->blitOperation = parameter;
          return true;
        case 0x300:
          s->blitPointIn = parameter;
          return true;
        case 0x304:
          s->blitPointOut = parameter;
          return true;
        case 0x308:
          s->blitSize = parameter;
          // Writing the size starts the blit. The handler takes no arguments, so the surfaces,
          // operation and points must have been set by earlier methods, and the size must be
          // stored before the call.
          g_handlers.imageBlit();
          return true;
        default:
          return false;
      }
    case 0x44:
      if (method != 0x310) return false;
      s->pgraph[0xB10] = parameter;
      return true;
    case 0x97:
      switch (method) {
        case 0x1A4:
          s->semaphoreObject = parameter;
          return true;
        case 0x1D6C:
          // Only remembers the offset; the write happens when 0x1D70 arrives with the value.
          s->pgraph[0x19A0] = parameter;
          return true;
        case 0x1D70: {
          uint64_t limit = 0;
          uint8_t* base = nv2a_MapDmaObject(s, s->semaphoreObject, &limit);
          // Held in 64 bits so that adding 4 to an offset near 0xFFFFFFFF cannot wrap and slip
          // under the limit. With a limit of 0x1000 the last offset accepted is 0xFFC.
          const uint64_t offset = s->pgraph[0x19A0];
          if (base != nullptr && offset + 4 <= limit) {
            std::memcpy(base + offset, &parameter, sizeof parameter);
          } else if (g_semaphoreLines < 32) {
            ++g_semaphoreLines;
            std::fprintf(stderr,
                         "[PGRAPH] semaphore release outside its DMA object: object=%08X "
                         "offset=%08X limit=%08llX\n",
                         s->semaphoreObject, s->pgraph[0x19A0],
                         static_cast<unsigned long long>(limit));
          }
          // Also true when the release was refused, so a bad offset is reported by its own line
          // and not as an unhandled method.
          return true;
        }
        default:
          return false;
      }
    default:
      return false;
  }
}

// Runs only for methods that neither the binding code, ClassState nor the 3D handler accepted, so
// the frame, clear, draw and vertex counts cover just those.
void CountUnhandled(uint32_t subchannel, uint32_t objectClass, uint32_t method, uint32_t parameter,
                    bool trace) {
  Nv2aDispatchStatistics& st = g_statistics;
  if (trace) {
    bool known = false;
    for (uint32_t i = 0; i < st.unhandledUniqueCount; ++i) {
      known = known || st.unhandledUnique[i] == method;
    }
    // A method is known by its number alone, so the same number under another class is not printed
    // again. After 128 entries new methods are neither stored nor printed.
    if (!known && st.unhandledUniqueCount < 128) {
      st.unhandledUnique[st.unhandledUniqueCount++] = static_cast<uint16_t>(method);
      std::fprintf(stderr,
                   "[PGRAPH-UNHANDLED-UNIQUE] #%u sub=%u class=0x%02X method=0x%04X "
                   "param=0x%08X\n",
                   st.methods, subchannel, objectClass, method, parameter);
    }
  }
  switch (method) {
    case 0x12C:
      ++st.frames;
      // Prints frames 1 to 5 and then each 300th, starting with 300 and 600.
      if (trace && (st.frames <= 5 || st.frames % 300 == 0)) {
        std::fprintf(stderr,
                     "[PGRAPH] Frame %u: %u methods, %u draws, %u clears, %u inline verts\n",
                     st.frames, st.methods, st.draws, st.clears, st.inlineVertices);
      }
      break;
    case 0x1D0:
      ++st.clears;
      break;
    case 0x17FC:
      if (parameter != 0) ++st.draws;
      g_countingInline = parameter != 0;
      break;
    case 0x1818:
      if (g_countingInline) ++st.inlineVertices;
      break;
    default:
      break;
  }
}

}  // namespace

// Installed handlers stay in place; a test that replaced them must also call
// nv2a_SetMethodHandlers with null.
void nv2a_ResetDispatchForTest() {
  g_statistics = Nv2aDispatchStatistics{};
  g_ramhtLines = g_traceLines = g_drawTraceLines = g_semaphoreLines = 0;
  g_countingInline = false;
  g_trace = PgraphTrace{};
}

void nv2a_SetMethodHandlers(const Nv2aMethodHandlers* handlers) {
  // Starting from the defaults means tables do not add up: installing only imageBlit puts the
  // other two back to the built-in ones. Null or a table smaller than this struct leaves all
  // defaults, and the size is checked first so that no member past the end of a shorter table is
  // read.
  g_handlers = kTranslatorHandlers;
  if (handlers == nullptr || handlers->size < sizeof(Nv2aMethodHandlers)) return;
  if (handlers->kelvinMethod != nullptr) g_handlers.kelvinMethod = handlers->kelvinMethod;
  if (handlers->pushMethodBatch != nullptr) g_handlers.pushMethodBatch = handlers->pushMethodBatch;
  if (handlers->imageBlit != nullptr) g_handlers.imageBlit = handlers->imageBlit;
}

const Nv2aDispatchStatistics& nv2a_GetDispatchStatistics() {
  return g_statistics;
}

bool nv2a_TracePgraphOn() {
  ReadTraceSwitch();
  return g_trace.on;
}

uint32_t nv2a_PushBulk(uint32_t method, const uint32_t* words, uint32_t count) {
  return g_handlers.pushMethodBatch(method, words, count);
}

// Bulk methods go into both counters, so methods minus bulkMethods is the number that came through
// nv2a_DispatchMethod.
void nv2a_CountBulkMethods(uint32_t count) {
  g_statistics.methods += count;
  g_statistics.bulkMethods += count;
}

// Finds a handle's object in the hash table in RAMIN. The config word gives a table of 4 KB to 32
// KB and a base in 4 KB steps: 0x03000100 means 4 KB at 0x10000. There is one probe and no search
// onward, so a slot held by another handle means not found. Check valid before using instance,
// which may be non-zero even when the entry was rejected.
Nv2aRamhtEntry nv2a_RamhtLookup(const Nv2aState* s, uint32_t handle) {
  const uint32_t config = s->pfifo[kPfifoRamhtConfig];
  const uint32_t bits = ((config >> 16) & 3) + 12;
  const uint64_t tableBytes = uint64_t{1} << bits;
  const uint64_t base = uint64_t{(config >> 4) & 0x1F} * 4096;
  uint32_t hash = 0;
  // Folds the handle by XOR in pieces of bits - 1 bits. For a 4 KB table the pieces are 11 bits
  // wide, so handle 0x801 splits into 1 and 1 and folds to 0 before the channel is mixed in.
  for (uint32_t rest = handle; rest != 0; rest >>= (bits - 1)) {
    hash ^= rest & ((1u << (bits - 1)) - 1);
  }
  hash ^= (s->pfifo[kPfifoChannel] & 0x1F) << (bits - 5);
  const uint64_t entryOffset = uint64_t{hash} * 8;
  // The hash can exceed the table: 4 KB holds 512 entries of 8 bytes, so hash 512 gives offset
  // 4096 and is refused. Both checks must come before the copy from RAMIN.
  if (entryOffset >= tableBytes || base + entryOffset + 8 > s->raminSize) return {0, false};
  uint32_t entry[2];
  std::memcpy(entry, s->raminBase + base + entryOffset, sizeof entry);
  // The low 16 bits count 16-byte units, so 0x1234 means RAMIN offset 0x12340.
  const uint32_t instance = (entry[1] & 0xFFFF) * 16;
  const bool valid =
      entry[0] == handle && (entry[1] & 0x80000000u) != 0 && uint64_t{instance} + 4 <= s->raminSize;
  if (g_ramhtLines < 16) {
    ++g_ramhtLines;
    std::fprintf(stderr,
                 "[RAMHT] handle=%08X cfg=%08X hash=%08X addr=%08X entry_handle=%08X "
                 "context=%08X instance=%08X valid=%u\n",
                 handle, config, hash, static_cast<uint32_t>(base + entryOffset), entry[0],
                 entry[1], instance, valid ? 1u : 0u);
  }
  return {instance, valid};
}

// Takes one method through binding, state kept here, counting, tracing and the 3D handler, in that
// order. Handles are turned into RAMIN offsets first, so later steps see the offset as parameter.
// A subchannel of 8 or more skips all the state work, keeps class 0 and ends up as unhandled.
void nv2a_DispatchMethod(Nv2aState* s, uint32_t subchannel, uint32_t method, uint32_t parameter) {
  bool handled = false;
  uint32_t objectClass = 0;
  if (subchannel < 8) {
    if (method == 0) {
      const Nv2aRamhtEntry entry = nv2a_RamhtLookup(s, parameter);
      // The lookup vouches for only 4 bytes at the instance, while four words are copied here, so
      // the end is checked again for 16.
      if (entry.valid && uint64_t{entry.instance} + 16 <= s->raminSize) {
        uint32_t words[4];
        std::memcpy(words, s->raminBase + entry.instance, sizeof words);
        for (uint32_t i = 0; i < 4; ++i) s->pgraph[0x160 + 0x20 * i + 4 * subchannel] = words[i];
        s->pgraph[0x1E0 + 4 * subchannel] = entry.instance;
        s->subchannelObject[subchannel] = entry.instance;
        s->subchannelClass[subchannel] = static_cast<uint8_t>(words[0]);
        parameter = entry.instance;
        handled = true;
      }
    } else if (method >= 0x180 && method <= 0x1FC) {
      const Nv2aRamhtEntry entry = nv2a_RamhtLookup(s, parameter);
      if (entry.valid) {
        // Method 0x1A4 lands in slot 9. When the lookup fails, the old binding stays and the
        // parameter remains the raw handle.
        s->dmaBindings[subchannel][(method - 0x180) / 4] = entry.instance;
        parameter = entry.instance;
        handled = true;
      }
    }
    // Copies the subchannel's five context words, the last being the instance at 0x1E0, to the
    // current context. It must follow the binding above, so that a method 0 is already handled
    // under the class it just bound.
    for (uint32_t i = 0; i < 5; ++i)
      s->pgraph[0x14C + 4 * i] = s->pgraph[0x160 + 0x20 * i + 4 * subchannel];
    objectClass = s->pgraph[0x14C] & 0xFF;
    // The call stands left of the || so that it runs even when the binding already set handled;
    // swapped, a DMA method such as 0x1A4 would never store its object.
    handled = ClassState(s, objectClass, method, parameter) || handled;
  }

  ++g_statistics.methods;
  const bool trace = TraceNow();
  if (trace && g_traceLines < 1200) {
    ++g_traceLines;
    std::fprintf(stderr, "[PGRAPH-TRACE] #%u sub=%u class=0x%02X method=0x%04X param=0x%08X\n",
                 g_statistics.methods, subchannel, objectClass, method, parameter);
  }
  if (trace && IsDrawTraceMethod(method) && g_drawTraceLines < 400) {
    ++g_drawTraceLines;
    std::fprintf(stderr, "[PGRAPH-DRAW-TRACE] #%u sub=%u class=0x%02X method=0x%04X param=0x%08X\n",
                 g_statistics.methods, subchannel, objectClass, method, parameter);
  }
  if (objectClass == 0x97) {
    // Class 0x97 methods go to the handler even if ClassState took them, and again the call stands
    // first so it is not skipped.
    handled = g_handlers.kelvinMethod(subchannel, method, parameter) || handled;
  }
  if (!handled) CountUnhandled(subchannel, objectClass, method, parameter, trace);
}
