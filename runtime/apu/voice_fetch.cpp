// Sample fetch: a voice's frames from its buffer (through the scatter-gather table) or its
// stream segments, in every container and sample size, with IMA ADPCM blocks; and the per-voice
// linear resampler that plays them at the voice's pitch.
#include <cstring>

#include "runtime/apu/apu_internal.h"

namespace {

// IMA ADPCM step sizes and index changes.
constexpr int16_t kAdpcmSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int8_t kAdpcmIndexChange[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Running state of one channel. DecodeNibble uses `index` to look up the step before any check, so
// it must be filled with 0..88; DecodeNibble clamps both fields again on the way out.
struct AdpcmChannel {
  int32_t predictor;
  int32_t index;
};

// Each magnitude bit adds its own shifted step, rounded down by itself, so the sum must not be
// folded into one multiplication. With index 0 (step 7), nibble 7 gives 0 + 1 + 3 + 7 = 11 and
// moves the index to 8; nibble 15 gives -11 and the same index.
int16_t DecodeNibble(AdpcmChannel* channel, uint32_t nibble) {
  const int32_t step = kAdpcmSteps[channel->index];
  int32_t diff = step >> 3;
  if (nibble & 1) diff += step >> 2;
  if (nibble & 2) diff += step >> 1;
  if (nibble & 4) diff += step;
  if (nibble & 8) diff = -diff;
  int32_t predictor = channel->predictor + diff;
  predictor = predictor < -32768 ? -32768 : predictor > 32767 ? 32767 : predictor;
  channel->predictor = predictor;
  int32_t index = channel->index + kAdpcmIndexChange[nibble & 7];
  channel->index = index < 0 ? 0 : index > 88 ? 88 : index;
  return static_cast<int16_t>(predictor);
}

// `unit` is one channel's sample in bytes; `blockBytes` is the distance between frames, or between
// whole ADPCM blocks.
struct VoiceFormat {
  uint32_t fmt;
  int32_t channels;
  uint32_t container;
  uint32_t sample;
  uint32_t unit;
  uint32_t blockBytes;
};

// The container is a parameter since a stream segment carries its own, while a buffer voice uses
// the top two bits of `fmt`. Container 2 is ADPCM and has no unit per sample.
VoiceFormat FormatOf(uint32_t fmt, uint32_t container) {
  VoiceFormat format;
  format.fmt = fmt;
  format.channels = (fmt >> 27) & 1 ? 2 : 1;
  format.container = container;
  format.sample = (fmt >> 28) & 3;
  static constexpr uint32_t kUnits[4] = {1, 2, 0, 4};
  format.unit = kUnits[container];
  const uint32_t spb = ((fmt >> 16) & 31) + 1;
  // 36 bytes are a 4-byte header and 32 bytes of nibbles for one channel, so stereo needs 72; both
  // sizes decode to 1 + 8 * 8 = 65 frames.
  format.blockBytes = container == 2 ? 36 * spb : format.unit * spb;
  return format;
}

float ReadSample(MCPXAPUState* state, uint32_t address, uint32_t sample) {
  switch (sample) {
    case 0:
      return (static_cast<float>(apu_GuestRead8(state, address)) - 128.0f) / 128.0f;
    case 1: {
      const uint32_t low = apu_GuestRead8(state, address);
      const uint32_t high = apu_GuestRead8(state, address + 1);
      return static_cast<float>(static_cast<int16_t>(low | (high << 8))) / 32768.0f;
    }
    // 24 bits at the low end of a 32-bit word: the shift throws the top byte away and brings bit
    // 23 to the sign position, so 0x800000 becomes -1.0.
    case 2:
      return static_cast<float>(
          static_cast<double>(static_cast<int32_t>(apu_GuestRead32(state, address) << 8)) /
          2147483648.0);
    default:
      return static_cast<float>(
          static_cast<double>(static_cast<int32_t>(apu_GuestRead32(state, address))) /
          2147483648.0);
  }
}

// The same conversions from host bytes already checked to lie in guest memory, for a run of
// frames `stride` bytes apart. The guest may write its samples while they play: a copy is the
// read the hardware would make.
template <uint32_t kSample>
float HostSample(const uint8_t* host) {
  if constexpr (kSample == 0) {
    return (static_cast<float>(host[0]) - 128.0f) / 128.0f;
  } else if constexpr (kSample == 1) {
    int16_t value;
    memcpy(&value, host, 2);
    return static_cast<float>(value) / 32768.0f;
  } else if constexpr (kSample == 2) {
    uint32_t value;
    memcpy(&value, host, 4);
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(value << 8)) /
                              2147483648.0);
  } else {
    int32_t value;
    memcpy(&value, host, 4);
    return static_cast<float>(static_cast<double>(value) / 2147483648.0);
  }
}

// The right sample lies one container after the left, whatever the sample size. Mono goes to both
// outputs, so the result is interleaved pairs either way.
template <uint32_t kSample>
void HostRun(const uint8_t* host, uint32_t stride, uint32_t unit, bool stereo, uint32_t frames,
             float* out) {
  for (uint32_t i = 0; i < frames; ++i, host += stride, out += 2) {
    out[0] = HostSample<kSample>(host);
    out[1] = stereo ? HostSample<kSample>(host + unit) : out[0];
  }
}

void ReadHostRun(const uint8_t* host, uint32_t sample, uint32_t stride, uint32_t unit,
                 bool stereo, uint32_t frames, float* out) {
  switch (sample) {
    case 0:
      HostRun<0>(host, stride, unit, stereo, frames, out);
      break;
    case 1:
      HostRun<1>(host, stride, unit, stereo, frames, out);
      break;
    case 2:
      HostRun<2>(host, stride, unit, stereo, frames, out);
      break;
    default:
      HostRun<3>(host, stride, unit, stereo, frames, out);
      break;
  }
}

// One fetch call's decoded ADPCM block: decoded once per call, reused for its frames. A
// rejected or short block leaves silence, never the previous block's samples.
struct AdpcmCache {
  // Wider than a block number, so -1 matches none and the first frame forces a decode.
  int64_t block = -1;
  int32_t frames = 0;
  int16_t samples[kAdpcmMaxFrames * 2];
};

// Stream offsets are used as they are, while buffer addresses go through the scatter-gather table.
// Each word is translated by itself because a block may cross a page: from a page-aligned start,
// block 113 of 36 bytes covers 4068..4103, its last two words in the next page.
void LoadAdpcmBlock(MCPXAPUState* state, AdpcmCache* cache, const VoiceFormat& format,
                    bool stream, uint32_t offset, uint32_t ba, uint32_t block) {
  uint8_t bytes[kAdpcmMaxBlockBytes];
  const uint32_t start = (stream ? offset : ba) + block * format.blockBytes;
  for (uint32_t k = 0; k < format.blockBytes; k += 4) {
    const uint32_t address = stream ? start + k : apu_SgeTranslate(state, start + k);
    const uint32_t word = apu_GuestRead32(state, address);
    memcpy(bytes + k, &word, 4);
  }
  // Noted even when the decode is rejected, so a bad block is read once and not again for each of
  // its frames.
  cache->block = block;
  cache->frames = apu_DecodeAdpcmBlock(cache->samples, bytes,
                                       static_cast<int32_t>(format.blockBytes), format.channels);
}

// The stream segment the voice plays, moving past segments of no frames. False when the list
// it is on has no segments (the caller ends or pads the voice).
bool CurrentSegment(MCPXAPUState* state, uint32_t voice, uint32_t* offset, uint32_t* length) {
  VoiceSslState& ssl = state->voice_ssl[voice];
  // Every segment of both lists empty: one lap over them is enough to see it.
  for (int guard = 0; guard <= 2 * 256 + 2; ++guard) {
    const int32_t list = ssl.current_list & 1;
    const uint32_t count = list == 0 ? ssl.count_a : ssl.count_b;
    // The list index stays on the empty list, so a persistent voice goes on there once method
    // 0x320 or 0x35C gives it segments.
    if (count == 0) return false;
    const uint32_t base = static_cast<uint32_t>(list == 0 ? ssl.base_a : ssl.base_b);
    const uint32_t index = base + static_cast<uint32_t>(ssl.current_segment);
    // Table entries are 8 bytes: an offset word, then a length word with the frame count in bits
    // 0..15 and the container in bits 16..17.
    const uint32_t address = state->regs[kApuVpssl].load(std::memory_order_relaxed) + 8 * index;
    *offset = apu_GuestRead32(state, address);
    *length = apu_GuestRead32(state, address + 4);
    apu_TraceSsl(state, "consume", voice, list, ssl.current_segment, base, count, *offset,
                 *length);
    if ((*length & 0xFFFF) != 0) return true;
    // Past the last segment, play moves to the start of the other list and the notice names the
    // list just finished. With three segments in list 0, an empty segment 2 leads to list 1,
    // segment 0, and a notice for list 0.
    if (static_cast<uint32_t>(++ssl.current_segment) >= count) {
      ssl.current_list = (list + 1) % 2;
      ssl.current_segment = 0;
      apu_TraceSsl(state, "advance-list", voice, list, 0, base, count, *offset, *length);
      apu_VoiceNotify(state, voice, static_cast<uint32_t>(list), 1);
    }
  }
  return false;
}

}  // namespace

// Returns the frames per channel, or 0 for a rejected block. After one 4-byte header per channel
// come groups of four bytes per channel in turn, two samples a byte. `out` needs room for channels
// * (1 + 8 * groups) samples, the 1 being the header's predictor, which is itself the first frame.
int32_t apu_DecodeAdpcmBlock(int16_t* out, const uint8_t* bytes, int32_t byteCount,
                             int32_t channels) {
  if (channels < 1 || channels > 2 || byteCount < 4 * channels) return 0;
  AdpcmChannel state[2];
  for (int32_t c = 0; c < channels; ++c) {
    const uint8_t* header = bytes + 4 * c;
    state[c].predictor = static_cast<int16_t>(header[0] | (header[1] << 8));
    state[c].index = header[2];
    // An index over 88 would read past the 89 step sizes. A bad second header may leave out[0]
    // written; the zero return tells the caller to use nothing.
    if (header[2] > 88 || header[3] != 0) return 0;
    out[c] = static_cast<int16_t>(state[c].predictor);
  }
  const int32_t groups = (byteCount - 4 * channels) / (4 * channels);
  const uint8_t* data = bytes + 4 * channels;
  for (int32_t group = 0; group < groups; ++group) {
    for (int32_t c = 0; c < channels; ++c) {
      const uint8_t* word = data + 4 * (group * channels + c);
      // In stereo, group 1 of channel 1 starts at (1 + 8) * 2 + 1 = 19, the right sample of frame
      // 9.
      int16_t* frame = out + (1 + 8 * group) * channels + c;
      for (int32_t b = 0; b < 4; ++b) {
        // The low nibble comes first in time, and each call builds on the predictor the one before
        // left.
        frame[(2 * b) * channels] = DecodeNibble(&state[c], word[b] & 0xF);
        frame[(2 * b + 1) * channels] = DecodeNibble(&state[c], word[b] >> 4);
      }
    }
  }
  return 1 + 8 * groups;
}

// Writes up to `count` stereo pairs and stores the new position. One call stops at the end of the
// segment or buffer, so a short count is normal and the caller asks again. -1 means the voice
// gives nothing now; 0 means its source has ended or its position began past the end.
int32_t apu_FetchVoiceSamples(MCPXAPUState* state, uint32_t voice, float* frames,
                              int32_t count) {
  if (voice >= kApuVoices) return -1;
  const uint32_t fmt = apu_VoiceField(state, voice, kVoiceFmt);
  uint32_t cbo = apu_VoiceField(state, voice, kVoiceCbo) & 0xFFFFFF;
  const uint32_t ebo = apu_VoiceField(state, voice, kVoiceEbo) & 0xFFFFFF;
  const uint32_t lbo = apu_VoiceField(state, voice, kVoiceLbo) & 0xFFFFFF;
  const uint32_t ba = apu_VoiceField(state, voice, kVoiceBa) & 0xFFFFFF;
  const uint32_t status = apu_VoiceField(state, voice, kVoiceState) & ~(1u << 20);
  apu_SetVoiceField(state, voice, kVoiceState, status);
  if ((status >> 18) & 1) return -1;
  if (state->voices[voice].source_ended != 0) return 0;

  VoiceSslState& ssl = state->voice_ssl[voice];
  const bool stream = (fmt >> 24) & 1;
  const bool persist = (fmt >> 23) & 1;
  uint32_t offset = 0;
  uint32_t end = ebo;
  uint32_t container = fmt >> 30;
  if (stream) {
    if (!persist && (status >> 28) < 6) {
      apu_VoiceOff(state, voice);
      return -1;
    }
    uint32_t length = 0;
    // Nothing to play on this list: the position goes back to frame 0 of segment 0. A persistent
    // voice stays on, keeps its list and sends the notice again on each such fetch; any other
    // returns to list 0 and is switched off.
    if (!CurrentSegment(state, voice, &offset, &length)) {
      const uint32_t list = static_cast<uint32_t>(ssl.current_list) & 1;
      const uint32_t word = apu_VoiceField(state, voice, kVoiceCbo);
      apu_SetVoiceField(state, voice, kVoiceCbo, word & 0xFF000000);
      ssl.current_segment = 0;
      if (persist) {
        apu_VoiceNotify(state, voice, list, 1);
      } else {
        ssl.current_list = 0;
        apu_VoiceOff(state, voice);
      }
      return -1;
    }
    container = (length >> 16) & 3;
    // `end` is the last frame played, not one past it. CurrentSegment passed only a nonzero count,
    // so the subtraction cannot wrap.
    end = (length & 0xFFFF) - 1;
  }
  const VoiceFormat format = FormatOf(fmt, container);

  AdpcmCache adpcm;
  // The scatter-gather entry of the page the last frame came from, read once per page, and
  // the host bytes of that page when they lie wholly in guest memory.
  uint32_t sgePage = 0xFFFFFFFF;
  uint32_t sgeBase = 0;
  const uint8_t* pageHost = nullptr;
  const uint32_t frameBytes = format.unit * static_cast<uint32_t>(format.channels);
  int32_t written = 0;
  while (written < count && cbo <= end) {
    float* frame = frames + 2 * written;
    if (format.container == 2) {
      // Positions count 64 frames to a block, although a 36-byte mono block decodes to 65; the
      // last one is not played. Frame 130 is block 2, position 2.
      const uint32_t block = cbo / 64;
      if (adpcm.block != block) LoadAdpcmBlock(state, &adpcm, format, stream, offset, ba, block);
      const int32_t position = static_cast<int32_t>(cbo % 64);
      if (position < adpcm.frames) {
        const int16_t* samples = adpcm.samples + position * format.channels;
        frame[0] = samples[0] / 32768.0f;
        frame[1] = format.channels == 2 ? samples[1] / 32768.0f : frame[0];
      } else {
        frame[0] = frame[1] = 0.0f;
      }
      ++written;
      ++cbo;
      continue;
    }
    uint32_t address = offset + cbo * format.blockBytes;
    if (!stream) {
      const uint32_t linear = ba + cbo * format.blockBytes;
      if (linear / 4096 != sgePage) {
        sgePage = linear / 4096;
        sgeBase = apu_SgeTranslate(state, sgePage * 4096);
        pageHost = apu_GuestSpan(state, sgeBase, 4096);
      }
      const uint32_t within = linear % 4096;
      address = sgeBase + within;
      if (pageHost != nullptr && within + frameBytes <= 4096) {
        // Every frame from here that lies wholly in this page, at once.
        const uint32_t inPage = (4096 - within - frameBytes) / format.blockBytes + 1;
        const uint32_t toEnd = end - cbo + 1;  // cbo <= end, so at least 1 (0 when end is 2^32-1)
        // Every bound is at least 1 here, so each pass moves on. At 144 bytes into the page with
        // 4-byte frames, the page still holds (4096 - 144 - 4) / 4 + 1 = 988 frames.
        uint32_t run = static_cast<uint32_t>(count - written);
        if (inPage < run) run = inPage;
        if (toEnd != 0 && toEnd < run) run = toEnd;
        ReadHostRun(pageHost + within, format.sample, format.blockBytes, format.unit,
                    format.channels == 2, run, frame);
        written += static_cast<int32_t>(run);
        cbo += run;
        continue;
      }
    }
    frame[0] = ReadSample(state, address, format.sample);
    frame[1] = format.channels == 2 ? ReadSample(state, address + format.unit, format.sample)
                                    : frame[0];
    ++written;
    ++cbo;
  }

  // Frame `end` itself has been played once cbo is past it.
  if (cbo > end) {
    // A finished segment hands over to the next one, or to the other list with a notice. The next
    // call looks the new segment up, since its container may differ.
    if (stream) {
      const uint32_t list = static_cast<uint32_t>(ssl.current_list) & 1;
      const uint32_t listCount = list == 0 ? ssl.count_a : ssl.count_b;
      if (static_cast<uint32_t>(++ssl.current_segment) >= listCount) {
        ssl.current_list = static_cast<int32_t>((list + 1) % 2);
        ssl.current_segment = 0;
        apu_TraceSsl(state, "advance-list", voice, static_cast<int32_t>(list), 0,
                     static_cast<uint32_t>(list == 0 ? ssl.base_a : ssl.base_b), listCount,
                     offset, 0);
        apu_VoiceNotify(state, voice, list, 1);
      }
      cbo = 0;
    } else if ((fmt >> 25) & 1) {
      cbo = lbo;
    } else {
      // Later fetches return 0 until VoiceOn clears this. The active bit in the state word is left
      // alone, and the position rests on the last frame.
      state->voices[voice].source_ended = 1;
      cbo = end;
    }
  }
  const uint32_t word = apu_VoiceField(state, voice, kVoiceCbo);
  apu_SetVoiceField(state, voice, kVoiceCbo, (word & 0xFF000000) | (cbo & 0xFFFFFF));
  return written;
}

// Reads at a fractional position in the buffer, moving 1 / period source frames per output frame:
// period 0.5 takes every second frame. Returns fewer than `count` only when the source runs dry.
int32_t apu_ResamplerRead(VoiceResampler* resampler, double period, int32_t count,
                          float* frames) {
  // A zero, negative or NaN period fails the test and plays at step 1.
  double step = period > 1e-9 ? 1.0 / period : 1.0;
  if (step > kResamplerMaxStep) step = kResamplerMaxStep;
  for (int32_t n = 0; n < count;) {
    while (static_cast<int32_t>(resampler->position) + 1 >= resampler->buffered) {
      const int32_t whole = static_cast<int32_t>(resampler->position);
      // A large step can carry the position past the buffer; then everything held is dropped and
      // the rest of the jump is kept. Position 34.5 with 33 buffered becomes 1.5 with none.
      const int32_t drop = whole < resampler->buffered ? whole : resampler->buffered;
      if (drop > 0) {
        memmove(resampler->buffer[0], resampler->buffer[drop],
                sizeof(resampler->buffer[0]) * static_cast<size_t>(resampler->buffered - drop));
        resampler->buffered -= drop;
        resampler->position -= drop;
        // source_end is an index into the buffer, so it moves down with the frames and stops at 0;
        // a negative value means no end is known.
        if (resampler->source_end >= 0) {
          resampler->source_end = resampler->source_end > drop ? resampler->source_end - drop : 0;
        }
      }
      const int32_t room = 128 - resampler->buffered;
      if (room <= 0) break;
      float* given = nullptr;
      const int32_t got = resampler->source(resampler->user, &given);
      if (got <= 0 || given == nullptr) break;
      // After the drop above at most one frame is held, so a 32-frame fill fits whole.
      const int32_t take = got < room ? got : room;
      memcpy(resampler->buffer[resampler->buffered], given, sizeof(float) * 2 * take);
      resampler->buffered += take;
    }
    const int32_t i0 = static_cast<int32_t>(resampler->position);
    if (i0 >= resampler->buffered) return n;
    if (i0 + 1 >= resampler->buffered) {
      // The source gave out: the last frame held, alone.
      frames[2 * n] = resampler->buffer[i0][0];
      frames[2 * n + 1] = resampler->buffer[i0][1];
      resampler->position += step;
      ++n;
      continue;
    }
    // Every frame the buffer covers without a refill, in one run.
    double position = resampler->position;
    const int32_t buffered = resampler->buffered;
    const float(*buffer)[2] = resampler->buffer;
    // The tests above give the first pass both its frames; the loop condition does so for the
    // later ones. At position 2.25 the output is 0.75 of frame 2 plus 0.25 of frame 3.
    do {
      const int32_t at = static_cast<int32_t>(position);
      const float t = static_cast<float>(position - at);
      const float left = buffer[at][0];
      const float right = buffer[at][1];
      frames[2 * n] = (buffer[at + 1][0] - left) * t + left;
      frames[2 * n + 1] = (buffer[at + 1][1] - right) * t + right;
      position += step;
      ++n;
    } while (n < count && static_cast<int32_t>(position) + 1 < buffered);
    resampler->position = position;
  }
  return count;
}

// A source for the resampler that delivers 32 frames each time, padded with silence. The end of
// the sound therefore shows in source_end, not in a short count.
int32_t apu_ResamplerFill(void* user, float** frames) {
  ApuVoice* voice = static_cast<ApuVoice*>(user);
  MCPXAPUState* state = apu_VoiceOwner(voice);
  // Taken before the fetches, so only the fill in which the source ends records where.
  const bool endedBefore = voice->source_ended != 0;
  int32_t produced = 0;
  // A fetch stops at each segment or loop end, hence the repeat; the active bit is read again each
  // time because a fetch may switch the voice off.
  while (produced < 32 &&
         ((apu_VoiceField(state, voice->handle, kVoiceState) >> 21) & 1)) {
    const int32_t n = apu_FetchVoiceSamples(state, voice->handle,
                                            voice->fetch_buffer[produced], 32 - produced);
    // No frame at all (a loop start past the end, an ended source) would repeat for ever: the
    // rest is silence.
    if (n <= 0) break;
    produced += n;
  }
  // The resampler appends this fill after what it holds: its real frames end `produced` in.
  if (!endedBefore && voice->source_ended != 0 && voice->resampler != nullptr) {
    voice->resampler->source_end = voice->resampler->buffered + produced;
  }
  apu_TraceStarvation(state, voice->handle, 32 - produced);
  for (int32_t i = produced; i < 32; ++i) voice->fetch_buffer[i][0] = voice->fetch_buffer[i][1] = 0;
  *frames = voice->fetch_buffer[0];
  return 32;
}
