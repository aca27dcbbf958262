// What the diagnostics tests share: a child's output lines, files the captures wrote, and the
// hash of a small synthetic vertex program.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/testbench.h"
#include "runtime/nv2a/nv2a_internal.h"

namespace kvdiag {

// A child's streams pass through the C runtime's text mode: its line ends become "\r\n".
inline std::string Lines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// How many times `what` occurs in text (overlapping occurrences count).
inline uint32_t CountOf(const std::string& text, const std::string& what) {
  uint32_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

inline std::string ReadAll(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

inline bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The FNV-1a hash of a small synthetic vertex program, as the translator hashes its programs.
inline uint32_t ProgramHash(uint32_t seed) {
  const uint32_t words[4] = {seed, 0x0020001Bu, 0x0836106Cu, 0x2F0007F8u};
  return nv2a_HashRowsFnv(reinterpret_cast<const uint8_t*>(words), 0, 16, 16, 1);
}

// A fresh translator at 640 x 480 with empty surface caches, its registers naming a 640 x 480
// 32-bit colour target over a 24-bit zeta: the main colour buffer, or another target when
// KVTEST_OTHER_TARGET is set. The clear children run their clears on it.
inline void ClearScene() {
  nv2a_TranslatorShutdown();
  nv2a_SetInternalResolution(640, 480);
  nv2a_TranslatorInit();
  nv2a_Surfaces = PgraphSurfaces{{}, {}, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0};
  PgraphState& g = nv2a_Pgraph;
  g.colorOffset = std::getenv("KVTEST_OTHER_TARGET") != nullptr ? 0x1000000 : kMainColorBuffer;
  g.zetaOffset = 0x600000;
  g.surfaceClipHorizontal = 640u << 16;
  g.surfaceClipVertical = 480u << 16;
  g.surfacePitch = 2560 | (2560u << 16);
  g.surfaceFormat = 8 | (2u << 4);
}

// The 18-byte header of the TGA dumps: uncompressed, 32 bits, top-left origin.
inline std::string TgaHeader(uint16_t width, uint16_t height) {
  const uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
                              static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8),
                              32, 0x28};
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

// Runs a child case with the `cleared` switches unset and then `set` applied; the child must
// start and end with 0.
inline kvtest::ChildResult RunSwitched(const char* name, std::initializer_list<const char*> cleared,
                                       const std::vector<kvtest::EnvChange>& set) {
  std::vector<kvtest::EnvChange> env;
  for (const char* variable : cleared) env.push_back({variable, std::nullopt});
  env.insert(env.end(), set.begin(), set.end());
  kvtest::ChildResult child = kvtest::RunChild(name, env);
  EXPECT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0u) << child.standardError;
  return child;
}

}  // namespace kvdiag
