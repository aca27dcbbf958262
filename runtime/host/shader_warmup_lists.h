// The shader warm-up's built-in program lists: CombinerProgram and VshProgram records laid out
// back to back, generated at build time from the lists' data files (empty without them).
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t ShaderWarmupPixelList[];
extern const size_t ShaderWarmupPixelListBytes;
extern const uint8_t ShaderWarmupVertexList[];
extern const size_t ShaderWarmupVertexListBytes;
