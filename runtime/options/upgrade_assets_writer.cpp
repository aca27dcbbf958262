// Writes the program's own PS2 UPGRADES assets into a folder at build time: two firing sounds
// (mono 16-bit PCM WAVE files, RCDATA 201 and 202) and the replacement texture (256 x 256
// pixels as little-endian 0xAARRGGBB words, RCDATA 205). Everything is synthesised from fixed
// seeds, so every build writes the same bytes. Runs on the build machine.
//
//   upgrade_assets_writer <folder>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Noise {
  uint32_t state;
  double Next() {  // -1 .. 1
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  }
};

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutTag(std::vector<uint8_t>& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
}

// A shot: filtered noise with a sharp attack and an exponential tail over a low thump.
std::vector<int16_t> Shot(uint32_t rate, double seconds, double decay, double thumpHz,
                          double brightness, uint32_t seed) {
  Noise noise{seed};
  const auto count = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> samples(count);
  double filtered = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double attack = std::fmin(1.0, t / 0.002);
    const double envelope = attack * std::exp(-t / decay);
    filtered += brightness * (noise.Next() - filtered);
    const double thump = std::sin(2.0 * kPi * thumpHz * t * (1.0 - 0.4 * t)) * std::exp(-t / (decay * 0.6));
    const double value = 0.7 * envelope * filtered + 0.45 * thump;
    samples[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, value)) * 32000.0));
  }
  return samples;
}

std::vector<uint8_t> Wave(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<uint8_t> out;
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  PutTag(out, "RIFF");
  Put32(out, 36 + bytes);
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, 16);
  Put16(out, 1);         // PCM
  Put16(out, 1);         // mono
  Put32(out, rate);
  Put32(out, rate * 2);  // bytes a second
  Put16(out, 2);         // block alignment
  Put16(out, 16);        // bits
  PutTag(out, "data");
  Put32(out, bytes);
  for (int16_t sample : samples) Put16(out, static_cast<uint16_t>(sample));
  return out;
}

// A worn metal plate: brushed grain over a cool gradient, a darker border and four rivets.
std::vector<uint8_t> Texture() {
  constexpr int kSide = 256;
  Noise noise{0x5EED7E47u};
  std::vector<double> grain(kSide);
  for (double& g : grain) g = noise.Next();
  std::vector<uint8_t> out;
  out.reserve(kSide * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double light = 0.55 + 0.25 * (1.0 - static_cast<double>(y) / kSide) + 0.06 * grain[(x + 3 * y) % kSide];
      const int edge = std::min(std::min(x, y), std::min(kSide - 1 - x, kSide - 1 - y));
      if (edge < 10) light *= 0.6 + 0.04 * edge;
      for (int cx : {28, kSide - 29})
        for (int cy : {28, kSide - 29}) {
          const double d = std::hypot(x - cx, y - cy);
          if (d < 9.0) light = 0.35 + 0.5 * (1.0 - d / 9.0) * (x < cx ? 1.0 : 0.6);
        }
      light = std::fmax(0.0, std::fmin(1.0, light));
      const auto r = static_cast<uint32_t>(std::lround(light * 170.0));
      const auto g = static_cast<uint32_t>(std::lround(light * 182.0));
      const auto b = static_cast<uint32_t>(std::lround(light * 196.0));
      Put32(out, 0xFF000000u | (r << 16) | (g << 8) | b);
    }
  }
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: upgrade_assets_writer <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const bool ok =
      WriteFile(folder + "/upgrade-fire.wav", Wave(Shot(22050, 0.35, 0.06, 70.0, 0.55, 0x0F17E001u), 22050)) &&
      WriteFile(folder + "/upgrade-combat.wav", Wave(Shot(22050, 0.5, 0.09, 48.0, 0.35, 0x0C0BA702u), 22050)) &&
      WriteFile(folder + "/upgrade-texture.argb", Texture());
  if (!ok) std::fprintf(stderr, "upgrade_assets_writer: could not write into %s\n", folder.c_str());
  return ok ? 0 : 1;
}
