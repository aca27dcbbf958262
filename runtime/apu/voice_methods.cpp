// Voice methods: the game's writes into the voice window change the records in its memory, the
// voice lists, the HRTF table, the stream and scatter-gather tables and the mixing headroom.
// They run on the writing thread without the APU lock; the voice lock is the hand-shake.
#include <atomic>

#include "runtime/apu/apu_internal.h"

namespace {

uint32_t Reg(MCPXAPUState* state, uint32_t offset) {
  return state->regs[offset].load(std::memory_order_relaxed);
}

void SetReg(MCPXAPUState* state, uint32_t offset, uint32_t value) {
  state->regs[offset].store(value, std::memory_order_relaxed);
}

// Takes the voice's lock unless the game holds it; true when this call must give it back.
bool LockForChange(MCPXAPUState* state, uint32_t voice) {
  // A lock the game took with method 0x2FC must outlive this change, so the caller gives back only
  // what was taken here.
  if (apu_VoiceLocked(state, voice)) return false;
  apu_SetVoiceLock(state, voice, true);
  return true;
}

// Only the low half is the link; the upper half is set by method 0x37C and must be kept.
void SetLink(MCPXAPUState* state, uint32_t voice, uint32_t link) {
  const uint32_t word = apu_VoiceField(state, voice, kVoiceLink);
  apu_SetVoiceField(state, voice, kVoiceLink, (word & 0xFFFF0000) | (link & 0xFFFF));
}

// The count an envelope starts with in a state set by voice-on; false keeps the old count.
bool StartCount(uint32_t envelopeState, uint32_t word0, uint32_t word1, uint32_t* count) {
  // The 12-bit length times 16 is at most 65520, so it fits the 16 bits VoiceOn gives each count.
  if (envelopeState == 1) {
    *count = 16 * ((word0 >> 12) & 0xFFF);
  } else if (envelopeState == 2) {
    *count = 0;
  } else if (envelopeState == 3) {
    *count = 16 * ((word1 >> 12) & 0xFFF);
  } else {
    return false;
  }
  return true;
}

// Puts the voice in a list, rewinds it and clears what its last sound left behind. Method 0x120
// must have named the place first: list 1..3 means the top of that list, list 0 means after the
// voice in the low half. A predecessor out of range leaves everything untouched.
void VoiceOn(MCPXAPUState* state, uint32_t voice, uint32_t argument) {
  const uint32_t antecedent = Reg(state, kApuAntecedentVoice);
  const uint32_t list = (antecedent >> 16) & 3;
  const uint32_t after = antecedent & 0xFFFF;
  if (list == 0 && after >= kApuVoices) return;
  const bool unlock = LockForChange(state, voice);

  uint32_t status = apu_VoiceField(state, voice, kVoiceState);
  const uint32_t previousLink = apu_VoiceField(state, voice, kVoiceLink) & 0xFFFF;
  const uint32_t previousActive = (status >> 21) & 1;
  // The new voice takes over the old link before anything points to it, or the rest of the chain
  // would be lost. Inserting 7 between 5 and 9 links 7 to 9 first, then 5 to 7.
  if (list != 0) {
    const uint32_t top = kApuListTop0 + 12 * (list - 1);
    SetLink(state, voice, Reg(state, top));
    SetReg(state, top, voice);
  } else {
    SetLink(state, voice, apu_VoiceField(state, after, kVoiceLink));
    SetLink(state, after, voice);
  }

  apu_SetVoiceField(state, voice, kVoiceCbo,
                    apu_VoiceField(state, voice, kVoiceCbo) & 0xFF000000);
  state->voice_ssl[voice].current_segment = 0;
  state->voice_ssl[voice].current_list = 0;

  uint32_t counters = apu_VoiceField(state, voice, kVoiceCounters);
  // The argument's top byte holds both starting envelope states; the count of the first lives in
  // the low half of the counter word, that of the second in the high half.
  const uint32_t ea = argument >> 28;
  const uint32_t ef = (argument >> 24) & 0xF;
  uint32_t count;
  if (StartCount(ea, apu_VoiceField(state, voice, kVoiceEa0),
                 apu_VoiceField(state, voice, kVoiceEa1), &count)) {
    counters = (counters & 0xFFFF0000) | (count & 0xFFFF);
  }
  if (StartCount(ef, apu_VoiceField(state, voice, kVoiceEf0),
                 apu_VoiceField(state, voice, kVoiceEf1), &count)) {
    counters = (counters & 0xFFFF) | (count << 16);
  }
  apu_SetVoiceField(state, voice, kVoiceCounters, counters);
  status = apu_VoiceField(state, voice, kVoiceState);
  status = (status & 0x00FFFFFF) | (ea << 28) | (ef << 24);

  ApuVoice& host = state->voices[voice];
  for (VoiceFilterState& filter : host.filters) {
    filter = VoiceFilterState{};
    // Points into the record just overwritten, so it is set again after the reset.
    filter.output = &filter.low;
  }
  // The old delay line would be heard in the new sound. The current taps and delay stay, so the
  // filter glides on from the last response.
  host.binaural.ring_index = 0;
  for (VoiceBinauralChannel& channel : host.binaural.channels) {
    for (float& sample : channel.delay_line) sample = 0.0f;
  }
  host.source_ended = 0;
  // Frames buffered from the last sound are forgotten, and -1 marks that no end is known yet.
  if (host.resampler != nullptr) {
    host.resampler->position = 0.0;
    host.resampler->buffered = 0;
    host.resampler->source_end = -1;
  }
  // apu_ResamplerFill fetches only while bit 21 is set, so it goes up after the resets.
  apu_SetVoiceField(state, voice, kVoiceState, status | (1u << 21));
  apu_TraceVoiceOn(state, voice, argument, antecedent, previousLink, previousActive);
  if (unlock) apu_SetVoiceLock(state, voice, false);
}

// Puts both envelopes in state 6, each with a count of 16 times its release length. The voice
// stays active and in its list.
void Release(MCPXAPUState* state, uint32_t voice) {
  apu_TraceEnvelope(state, "release", voice);
  const bool unlock = LockForChange(state, voice);
  const uint32_t eaRelease = apu_VoiceField(state, voice, kVoiceEaRelease) & 0xFFF;
  const uint32_t efRelease = apu_VoiceField(state, voice, kVoiceMisc) & 0xFFF;
  apu_SetVoiceField(state, voice, kVoiceCounters, ((16 * efRelease) << 16) | (16 * eaRelease));
  const uint32_t status = apu_VoiceField(state, voice, kVoiceState);
  apu_SetVoiceField(state, voice, kVoiceState, (status & 0x00FFFFFF) | 0x66000000);
  if (unlock) apu_SetVoiceLock(state, voice, false);
}

// A signed byte as a fraction: 0x40 is 0.5 and 0x80 is -1.0.
float TapOf(uint32_t argument, uint32_t shift) {
  return static_cast<float>(static_cast<int8_t>(argument >> shift)) / 128.0f;
}

// The stored HRTF entry selected by method 0x160; null when it names none of the 128.
HrtfEntry* CurrentHrtfEntry(MCPXAPUState* state) {
  return state->current_hrtf_entry < 128 ? &state->hrtf_table[state->current_hrtf_entry]
                                         : nullptr;
}

// The current voice's record words the methods set whole.
int32_t WholeWordField(uint32_t method) {
  // The field offset in the record is the method less 0x300, so 0x360 sets offset 0x60. Methods
  // that change only part of a word, such as 0x31C, are left to the caller's switch.
  if (method >= 0x300 && method <= 0x318) return static_cast<int32_t>(method - 0x300);
  if (method >= 0x360 && method <= 0x36C) return static_cast<int32_t>(method - 0x300);
  if (method == 0x374 || method == 0x378) return static_cast<int32_t>(method - 0x300);
  return -1;
}

// Methods that change the current voice (0x2FC..0x3DC).
void CurrentVoiceMethod(MCPXAPUState* state, uint32_t method, uint32_t argument) {
  const uint32_t voice = Reg(state, kApuCurrentVoice) & 0xFFFF;
  if (voice >= kApuVoices) return;
  const int32_t whole = WholeWordField(method);
  if (whole >= 0) {
    apu_SetVoiceField(state, voice, static_cast<uint32_t>(whole), argument);
    return;
  }
  switch (method) {
    case 0x2FC:
      apu_SetVoiceLock(state, voice, argument & 1);
      break;
    case 0x31C: {
      const uint32_t word = apu_VoiceField(state, voice, kVoiceHrtf);
      const uint32_t previous = word & 0xFFFF;
      const uint32_t entry = argument & 0xFFFF;
      apu_SetVoiceField(state, voice, kVoiceHrtf, (word & 0xFFFF0000) | entry);
      if (entry != previous && (entry == kVoiceNone || previous == kVoiceNone)) {
        apu_TraceHrtfTarget(voice, previous, entry);
      }
      // The entry is copied into the voice's target here, so later writes to the table do not
      // reach the voice until the entry is selected again.
      if (voice < 64 && entry < 128) {
        const HrtfEntry& target = state->hrtf_table[entry];
        apu_HrtfSetTarget(&state->voices[voice].binaural, target.left, target.right,
                          target.itd);
      }
      break;
    }
    case 0x320:
    case 0x35C: {
      // Argument 0x1203 means base 0x12 and 3 segments. The play position is not touched, so one
      // list can be refilled while the other plays.
      VoiceSslState& ssl = state->voice_ssl[voice];
      const int32_t base = static_cast<int32_t>(argument >> 8);
      const uint8_t count = static_cast<uint8_t>(argument);
      const int32_t which = method == 0x320 ? 0 : 1;
      if (which == 0) {
        ssl.base_a = base;
        ssl.count_a = count;
      } else {
        ssl.base_b = base;
        ssl.count_b = count;
      }
      apu_TraceSsl(state, "set-list", voice, which, ssl.current_segment,
                   static_cast<uint32_t>(base), count, 0, argument);
      break;
    }
    case 0x37C: {
      const uint32_t word = apu_VoiceField(state, voice, kVoiceLink);
      apu_SetVoiceField(state, voice, kVoiceLink, (argument & 0xFFFF0000) | (word & 0xFFFF));
      apu_TracePitch(state, voice, argument);
      break;
    }
    case 0x3A0:
    case 0x3A4:
    case 0x3D8:
    case 0x3DC: {
      const uint32_t field = method == 0x3A0   ? kVoiceBa
                             : method == 0x3A4 ? kVoiceLbo
                             : method == 0x3D8 ? kVoiceCbo
                                               : kVoiceEbo;
      // These fields are 24 bits wide; the word's top byte is not part of them and is kept.
      const uint32_t word = apu_VoiceField(state, voice, field);
      apu_SetVoiceField(state, voice, field, (word & 0xFF000000) | (argument & 0xFFFFFF));
      break;
    }
    default:
      break;
  }
}

// Entries are 8 bytes and only the first word is written, with the address cut to its 4 KB page:
// index 3 and 0x12345678 store 0x12345000 at table + 24.
void SetSgePage(MCPXAPUState* state, uint32_t index, uint32_t argument) {
  apu_GuestWrite32(state, Reg(state, kApuSgeTable) + 8 * index, argument & ~0xFFFu);
}

}  // namespace

// The range tests come first and return; the switch takes the single methods. Some methods only
// store a selection that later ones use, so order matters: 0x2F8 before 0x2FC..0x3DC, 0x160 before
// 0x400..0x43C, 0x190 before 0x600..0x803, 0x804 before 0x808.
void apu_VoiceMethod(MCPXAPUState* state, uint32_t method, uint32_t argument) {
  SetReg(state, kApuLastMethod, method);
  SetReg(state, kApuLastArgument, argument);
  const uint32_t handle = argument & 0xFFFF;
  if (method >= 0x2FC && method <= 0x3DC) {
    CurrentVoiceMethod(state, method, argument);
    return;
  }
  if (method >= 0x200 && method <= 0x27C && method % 4 == 0) {
    state->submix_headroom[(method - 0x200) / 4] = argument & 7;
    apu_TraceHeadroom(method, argument);
    return;
  }
  if (method >= 0x400 && method <= 0x43C && method % 4 == 0) {
    HrtfEntry* entry = CurrentHrtfEntry(state);
    if (entry == nullptr) return;
    // Fifteen methods carry two taps per ear; the sixteenth carries tap 30 and the delay, 31 taps
    // in all. 0x404 sets taps 2 and 3, and a delay of 0x5400 is 21504 / 512 = 42.
    const uint32_t k = (method - 0x400) / 4;
    if (k < 15) {
      entry->left[2 * k] = TapOf(argument, 0);
      entry->right[2 * k] = TapOf(argument, 8);
      entry->left[2 * k + 1] = TapOf(argument, 16);
      entry->right[2 * k + 1] = TapOf(argument, 24);
    } else {
      entry->left[30] = TapOf(argument, 0);
      entry->right[30] = TapOf(argument, 8);
      entry->itd = static_cast<float>(static_cast<int16_t>(argument >> 16)) / 512.0f;
      apu_TraceHrtfTable(state, state->current_hrtf_entry);
    }
    return;
  }
  if (method >= 0x600 && method <= 0x803) {
    // Writes the entries CurrentSegment reads. With index 10, method 0x60C lands at 80 + 12 = 92,
    // the length word of entry 11.
    const uint32_t address =
        Reg(state, kApuVpssl) + 8 * state->current_ssl_index + ((method - 0x600) & ~3u);
    apu_GuestWrite32(state, address, argument);
    apu_TraceSsl(state, (method & 4) ? "set-length" : "set-offset",
                 Reg(state, kApuCurrentVoice), -1, static_cast<int32_t>((method - 0x600) / 8),
                 state->current_ssl_index, 0, address, argument);
    return;
  }
  switch (method) {
    case 0x120:
      SetReg(state, kApuAntecedentVoice, argument);
      break;
    case 0x124:
      if (handle < kApuVoices) VoiceOn(state, handle, argument);
      break;
    case 0x128:
      if (handle < kApuVoices) apu_VoiceOff(state, handle);
      break;
    case 0x12C:
      if (handle < kApuVoices) Release(state, handle);
      break;
    case 0x140:
      if (handle < kApuVoices) {
        // Only bit 18 is taken from the argument. While it is set, apu_FetchVoiceSamples returns
        // -1 and leaves the position alone.
        const uint32_t status = apu_VoiceField(state, handle, kVoiceState);
        apu_SetVoiceField(state, handle, kVoiceState,
                          (status & ~(1u << 18)) | (argument & (1u << 18)));
      }
      break;
    case 0x160:
      state->current_hrtf_entry = handle;
      break;
    case 0x190:
      state->current_ssl_index = argument;
      break;
    case 0x280:
      state->hrtf_headroom = argument & 7;
      apu_TraceHeadroom(method, argument);
      break;
    case 0x2C0:
      // One 5-bit bin per byte, lowest first: 0x03020100 gives 0, 1, 2, 3.
      for (int i = 0; i < 4; ++i) state->hrtf_submix_bins[i] = (argument >> (8 * i)) & 31;
      apu_TraceHeadroom(method, argument);
      break;
    case 0x2F8:
      SetReg(state, kApuCurrentVoice, argument);
      break;
    case 0x804:
      state->current_input_sge = argument;
      break;
    case 0x808:
      SetSgePage(state, state->current_input_sge, argument);
      break;
    case 0x1800:
      state->current_output_sge = argument;
      break;
    case 0x1808:
      SetSgePage(state, state->current_output_sge, argument);
      break;
    case 0x8000:
      if ((Reg(state, kApuFeTrapControl) >> 15) & 1) {
        // An atomic OR, so bits another thread changes at the same moment are not lost. The
        // interrupt update is only requested here, through the flag.
        state->regs[kApuFectl].fetch_or(0xFE0, std::memory_order_relaxed);
        state->irq_update_requested.store(1, std::memory_order_relaxed);
      }
      break;
    default:
      break;
  }
}
