// The PFIFO pusher: run synchronously inside the trapped put store, it walks the command buffer
// from get to put, decodes headers, jumps, the one-level call and return, and hands each method
// to dispatch. Long non-increasing runs of indices and inline vertices go to the bulk path in one
// call. Every error ends the run with get = put.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/core.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace {

// The run is a small state machine whose state lives in the PFIFO registers, so a packet may be
// split between two runs. The pusher state word holds the parameters still due (bits 18 to 28),
// the subchannel (13 to 15), the method (2 to 12) and the non-increasing flag (bit 0). While the
// count is not zero a word is a parameter for nv2a_DispatchMethod; at zero it is decoded as a
// command. Stopping at the flip limit leaves get short of put, and nv2a_ResumePusher continues
// from there.
constexpr uint32_t kWordBudget = 0x100000;
constexpr uint32_t kSubmitLines = 12;
// A run presents at most this many frames: a buffer that loops over a flip would otherwise hold
// the guest inside one put store for its whole word budget (a present or more each). The rest
// waits for the next put store or host tick, so the guest's own loop keeps its frame rate.
constexpr uint32_t kFlipsPerRun = 4;
bool g_stoppedAtFlips = false;  // the last run left words before put at its flip limit

uint32_t g_submissions = 0;
uint32_t g_submitLines = 0;

// The switch is read once, on the first call. Base 0 lets the number be decimal or 0x-prefixed
// hex; an unset switch or one without a number gives 0, which turns the trace off.
uint32_t TracedSubmission() {
  static const uint32_t traced = [] {
    const char* value = nv2a_EnvSwitch("KESTRION_TRACE_PFIFO_SUBMISSION");
    return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0)) : 0u;
  }();
  return traced;
}

bool ProgressLines() {
  static const bool on = [] {
    const char* value = nv2a_EnvSwitch("KESTRION_TRACE_PFIFO_PROGRESS");
    return value != nullptr && value[0] != '0';
  }();
  return on;
}

bool IsBulkMethod(uint32_t method) {
  return method == 0x1800 || method == 0x1808 || method == 0x1818;
}

// Relaxed order makes each field whole by itself but ties none to another: a reader on another
// thread may see the get of one word beside the method of the previous one.
void Progress(std::atomic<uint32_t>& field, uint32_t value) {
  field.store(value, std::memory_order_relaxed);
}

// The copy puts no alignment demand on the position. There is no range check here, so the caller
// must know that four bytes at this position lie inside the buffer.
uint32_t ReadWord(const uint8_t* buffer, uint64_t at) {
  uint32_t word;
  std::memcpy(&word, buffer + at, sizeof word);
  return word;
}

// Stops the run: the rest of the buffer is lost, the next put starts from here.
void Abandon(Nv2aState* s, uint32_t put, uint32_t* get) {
  *get = put;
  s->pfifo[kPfifoGet] = put;
}

// The push buffer's range errors: the object, its mapped length and the two positions.
void ReportRange(const char* what, uint32_t instance, uint64_t base, uint64_t limit, uint32_t get,
                 uint32_t put) {
  std::fprintf(stderr, "[PFIFO] %s instance=%08X base=%08X len=%08llX get=%08X put=%08X\n", what,
               instance, static_cast<uint32_t>(base & 0x7FFFFFF),
               static_cast<unsigned long long>(limit), get, put);
}

}  // namespace

void nv2a_RunPusher(Nv2aState* s, uint32_t put) {
  // The register's low 16 bits count units of 16 bytes: 0x1234 names the object at 0x12340.
  const uint32_t instance = (s->pfifo[kPfifoPushBufferInstance] & 0xFFFF) * 16;
  uint64_t limit = 0;
  const uint8_t* buffer = nv2a_MapDmaObject(s, instance, &limit);
  const Nv2aDmaObject object = nv2a_ReadDmaObject(s, instance);
  // The object's limit is its last byte: a buffer filled to the end has put = limit + 1. Reads
  // stay inside what the map gives (VRAM clamps it).
  uint64_t bytes = 0;
  if (buffer != nullptr) {
    const uint64_t vramLeft = *s->vramSizeCopy - (object.base & 0x7FFFFFF);
    // The sum is made in 64 bits so that a limit of 0xFFFFFFFF does not wrap to a size of 0. A
    // limit of 0xFFFF gives 0x10000 bytes, and put = 0x10000 is then still accepted.
    bytes = uint64_t{object.limit} + 1 < vramLeft ? uint64_t{object.limit} + 1 : vramLeft;
  }
  const uint32_t startGet = s->pfifo[kPfifoGet];
  const uint32_t startCount = (s->pfifo[kPfifoPusherState] >> 18) & 0x7FF;
  uint32_t get = startGet;

  const uint32_t submission = ++g_submissions;
  Progress(nv2a_PfifoProgress.stage, 1);
  Progress(nv2a_PfifoProgress.submission, submission);
  Progress(nv2a_PfifoProgress.get, get);
  Progress(nv2a_PfifoProgress.put, put);
  const bool traced = TracedSubmission() != 0 && TracedSubmission() == submission;
  const bool progressLines = ProgressLines();
  if (traced) {
    std::fprintf(stderr,
                 "[PFIFO-TRACE] begin submission=%u get=%08X put=%08X state=%08X "
                 "subroutine=%08X\n",
                 submission, get, put, s->pfifo[kPfifoPusherState], s->pfifo[kPfifoSubroutine]);
  }

  uint32_t methods = 0;
  uint32_t flips = 0;
  g_stoppedAtFlips = false;
  // Only put is checked up front. Jumps, calls and returns can move get anywhere, so its range is
  // tested again for each word read in the loop.
  if (buffer == nullptr || uint64_t{put} > bytes) {
    ReportRange("invalid DMA range", instance, object.base, limit, get, put);
    Abandon(s, put, &get);
  } else {
    // Bulk words skip the per-word dispatch and its trace lines, so any of these traces forces the
    // word-by-word path.
    const bool bulkAllowed = !nv2a_TracePgraphOn() && !traced && !progressLines;
    const uint64_t startTick = progressLines ? nv2a_ClockTickCount() : 0;
    uint64_t lastProgressTick = startTick;
    uint32_t methodsSinceLine = 0;
    uint32_t budget = kWordBudget;
    // A reference, so each change lands in the register at once and a run that stops inside a
    // packet leaves the next one its method and remaining count.
    uint32_t& state = s->pfifo[kPfifoPusherState];
    // The test is for inequality, not order: put may lie below get when the buffer jumps back to
    // its start.
    while (get != put) {
      // This bounds a buffer that jumps in a circle without meeting put. Commands cost one word
      // each, just as parameters do.
      if (budget == 0) {
        std::fprintf(stderr,
                     "[PFIFO] synchronous processing budget exhausted (get=%08X put=%08X)\n", get,
                     put);
        Abandon(s, put, &get);
        break;
      }
      --budget;
      if (uint64_t{get} + 4 > bytes) {
        ReportRange("GET outside DMA object:", instance, object.base, limit, get, put);
        Abandon(s, put, &get);
        break;
      }
      const uint32_t word = ReadWord(buffer, get);
      uint32_t position = get + 4;
      Progress(nv2a_PfifoProgress.get, get);
      Progress(nv2a_PfifoProgress.word, word);
      if (traced) {
        std::fprintf(stderr, "[PFIFO-TRACE] word submission=%u at=%08X value=%08X state=%08X\n",
                     submission, get, word, state);
      }

      uint32_t count = (state >> 18) & 0x7FF;
      if (count != 0) {
        const uint32_t method = (state >> 2) & 0x7FF;
        const uint32_t methodOffset = method << 2;
        const uint32_t subchannel = (state >> 13) & 7;
        const bool nonIncreasing = (state & 1) != 0;
        Progress(nv2a_PfifoProgress.stage, 2);
        Progress(nv2a_PfifoProgress.subchannel, subchannel);
        Progress(nv2a_PfifoProgress.method, methodOffset);
        if (progressLines) {
          const uint64_t now = nv2a_ClockTickCount();
          if (now - lastProgressTick >= 1000) {
            std::fprintf(stderr,
                         "[PFIFO-PROGRESS] submission=%u get=%08X put=%08X methods=%u "
                         "next=%04X/%08X\n",
                         submission, get, put, methodsSinceLine, methodOffset, word);
            std::fflush(stderr);
            lastProgressTick = now;
            methodsSinceLine = 0;
          }
        }
        if (traced) {
          std::fprintf(stderr,
                       "[PFIFO-TRACE] method-enter submission=%u sub=%u method=%04X param=%08X\n",
                       submission, subchannel, methodOffset, word);
        }
        // The register still describes this word while the method runs; method and count are
        // advanced only afterwards, from the local copies.
        nv2a_DispatchMethod(s, subchannel, methodOffset, word);
        ++methods;
        ++methodsSinceLine;
        Progress(nv2a_PfifoProgress.stage, 1);
        if (traced) {
          std::fprintf(stderr, "[PFIFO-TRACE] method-exit submission=%u sub=%u method=%04X\n",
                       submission, subchannel, methodOffset);
        }
        if (!nonIncreasing) {
          // The method number wraps within its 11 bits, so stepping past 0x7FF gives 0 and does
          // not carry into the subchannel field.
          state = (state & ~(0x7FFu << 2)) | (((method + 1) & 0x7FF) << 2);
        } else if (bulkAllowed && count >= 2 && position < put && position < bytes && budget != 0 &&
                   s->subchannelClass[subchannel] == 0x97 && IsBulkMethod(methodOffset)) {
          // The batch is cut to the buffer's end, to put, to the parameters due after the word
          // just dispatched, and to the budget. With count = 10 and five words left before put, n
          // is 5; if all are taken, count falls to 5 and then to 4 below, and those four are due
          // in the next run. The position < put test above keeps the subtraction from wrapping.
          uint64_t n = (bytes - position) / 4;
          n = n < (put - position) / 4 ? n : (put - position) / 4;
          n = n < count - 1 ? n : count - 1;
          n = n < budget ? n : budget;
          const uint32_t consumed =
              nv2a_PushBulk(methodOffset, reinterpret_cast<const uint32_t*>(buffer + position),
                            static_cast<uint32_t>(n));
          // Zero means the bulk path declined; nothing has moved, and the following words go
          // through dispatch one at a time.
          if (consumed != 0) {
            Progress(nv2a_PfifoProgress.word, ReadWord(buffer, position + 4ull * (consumed - 1)));
            position += 4 * consumed;
            budget -= consumed;
            count -= consumed;
            methods += consumed;
            methodsSinceLine += consumed;
            nv2a_CountBulkMethods(consumed);
          }
        }
        count -= 1;
        state = (state & ~(0x7FFu << 18)) | (count << 18);
        get = position;
        // Get and state have already moved past the flip, so a resumed run does not repeat it. A
        // fourth flip on the last word before put is no early stop, since nothing is left to
        // resume.
        if (methodOffset == 0x130 && s->subchannelClass[subchannel] == 0x97 &&
            ++flips == kFlipsPerRun && get != put) {
          g_stoppedAtFlips = true;
          break;
        }
        continue;
      }

      // Two jump encodings: this one keeps its tag in the top three bits, the next in the low two.
      // Both 0x20001000 and 0x00001001 go to 0x1000.
      if ((word & 0xE0000003) == 0x20000000) {
        s->pfifo[kPfifoJumpOrigin] = position;
        get = word & 0x1FFFFFFF;
      } else if ((word & 3) == 1) {
        s->pfifo[kPfifoJumpOrigin] = position;
        get = word & ~3u;
      } else if ((word & 3) == 2) {
        if ((s->pfifo[kPfifoSubroutine] & 1) != 0) {
          std::fprintf(stderr, "[PFIFO] nested push-buffer CALL\n");
          Abandon(s, put, &get);
          break;
        }
        // Bit 0 marks a call in progress beside the word-aligned return address. A call at 0x100
        // stores 0x105; the return goes to 0x104 and clears the bit, which permits the next call.
        s->pfifo[kPfifoSubroutine] = position | 1;
        get = word & ~3u;
      } else if (word == 0x00020000) {
        if ((s->pfifo[kPfifoSubroutine] & 1) == 0) {
          std::fprintf(stderr, "[PFIFO] push-buffer RETURN without CALL\n");
          Abandon(s, put, &get);
          break;
        }
        get = s->pfifo[kPfifoSubroutine] & ~3u;
        s->pfifo[kPfifoSubroutine] &= ~1u;
      } else if ((word & 0xE0030003) == 0 || (word & 0xE0030003) == 0x40000000) {
        // Bits 16 and 17 must be clear in a header. For example, 0x40081818 is non-increasing,
        // method 0x1818, subchannel 0, with two parameters. A count of 0 is accepted, and the next
        // word is then read as another command.
        const uint32_t nonIncreasing = (word & 0xE0030003) == 0x40000000 ? 1 : 0;
        const uint32_t method = (word & 0x1FFC) >> 2;
        const uint32_t subchannel = (word >> 13) & 7;
        const uint32_t headerCount = (word >> 18) & 0x7FF;
        state = (state & ~((0x7FFu << 2) | (7u << 13) | (0x7FFu << 18) | 1u)) | (method << 2) |
                (subchannel << 13) | (headerCount << 18) | nonIncreasing;
        get = position;
      } else {
        std::fprintf(stderr, "[PFIFO] reserved command %08X at %08X (put=%08X)\n", word, get, put);
        Abandon(s, put, &get);
        break;
      }
    }
  }
  // The loop moves only its local get and the progress copy, so the register catches up here.
  s->pfifo[kPfifoGet] = get;
  Progress(nv2a_PfifoProgress.stage, 0);

  if (g_submitLines < kSubmitLines) {
    ++g_submitLines;
    std::fprintf(stderr, "[PFIFO] submit get=%08X put=%08X methods=%u state=%u->%u patt=%08X\n",
                 startGet, put, methods, startCount, (s->pfifo[kPfifoPusherState] >> 18) & 0x7FF,
                 s->pgraph[0xB10]);
    // The dump needs six words inside the buffer, not before put, so a short submission also shows
    // words that lie beyond put.
    if (buffer != nullptr && startGet < put && uint64_t{startGet} + 24 <= bytes) {
      uint32_t w[6];
      std::memcpy(w, buffer + startGet, sizeof w);
      std::fprintf(stderr, "[PFIFO-RAW] %08X: %08X %08X %08X %08X %08X %08X\n", startGet, w[0],
                   w[1], w[2], w[3], w[4], w[5]);
    }
  }
}

// The run clears the flag and sets it again if it meets the limit once more, so a long buffer
// takes several calls: ten flips go as 4, 4 and 2. True means that a run was made, not that get
// reached put.
bool nv2a_ResumePusher() {
  Nv2aState* s = nv2a_GetState();
  if (!g_stoppedAtFlips || s == nullptr || s->pfifo[kPfifoGet] == s->pfifo[kPfifoPut]) {
    g_stoppedAtFlips = false;
    return false;
  }
  nv2a_RunPusher(s, s->pfifo[kPfifoPut]);
  return true;
}

// A return of 0 refuses the batch and the caller must send the words singly. Otherwise the whole
// count is reported as consumed, even for words that are discarded because no block is open or the
// list is full.
uint32_t nv2a_PushMethodBatch(uint32_t method, const uint32_t* words, uint32_t count) {
  PgraphState& g = nv2a_Pgraph;
  if (g.initialized == 0 || words == nullptr || count == 0 || !IsBulkMethod(method)) return 0;
  // Pending draw-arrays ranges become indices on the per-word path first.
  if (g.beginEndOpen != 0 && g.drawArraysCount != 0 && method != 0x1818) return 0;
  g.counters.methods += count;
  if (g.beginEndOpen == 0) return count;
  if (method == 0x1818) {
    // Words beyond the free room are dropped: with 3 places left and 5 words given, 3 are copied
    // and 5 are returned.
    const uint32_t room = kInlineBufferWords - g.inlineWordCount;
    const uint32_t take = count < room ? count : room;
    std::memcpy(g.inlineBuffer + g.inlineWordCount, words, take * sizeof(uint32_t));
    g.inlineWordCount += take;
    g.inlineData = 1;
  } else if (method == 0x1808) {
    const uint32_t room = kElementListEntries - g.elementCount;
    const uint32_t take = count < room ? count : room;
    std::memcpy(g.elements + g.elementCount, words, take * sizeof(uint32_t));
    g.elementCount += take;
  } else {
    // Each word holds two 16-bit indices, low half first: 0x00020001 adds 1 and then 2. A word is
    // stored whole or not at all, so a single free entry stays unused.
    for (uint32_t i = 0; i < count && g.elementCount + 2 <= kElementListEntries; ++i) {
      g.elements[g.elementCount++] = words[i] & 0xFFFF;
      g.elements[g.elementCount++] = words[i] >> 16;
    }
  }
  return count;
}
