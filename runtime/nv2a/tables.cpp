// The GPU's blend factors and stencil operations in the host device's numbering: one row per
// guest value; anything the rows do not name takes the row's default.
#include "runtime/nv2a/nv2a.h"

namespace {

struct TranslationRow {
  uint32_t guest;
  uint32_t host;
};

constexpr TranslationRow kBlendFactors[] = {
    {0x0000, 1},   // zero
    {0x0300, 3},   // source colour
    {0x0301, 4},   // one minus source colour
    {0x0302, 5},   // source alpha
    {0x0303, 6},   // one minus source alpha
    {0x0304, 7},   // destination alpha
    {0x0305, 8},   // one minus destination alpha
    {0x0306, 9},   // destination colour
    {0x0307, 10},  // one minus destination colour
    {0x0308, 11},  // source alpha saturated
};
constexpr uint32_t kBlendOne = 2;

constexpr TranslationRow kStencilOperations[] = {
    {0x0000, 2},  // zero
    {0x150A, 6},  // invert
    {0x1E01, 3},  // replace
    {0x1E02, 4},  // increment, clamped at 255
    {0x1E03, 5},  // decrement, clamped at 0
    {0x8507, 7},  // increment, wrapping
    {0x8508, 8},  // decrement, wrapping
};
constexpr uint32_t kStencilKeep = 1;

template <size_t N>
uint32_t Translate(const TranslationRow (&rows)[N], uint32_t guest, uint32_t fallback) {
  for (const TranslationRow& row : rows) {
    if (row.guest == guest) return row.host;
  }
  return fallback;
}

}  // namespace

uint32_t nv2a_BlendFactorToHost(uint32_t guestFactor) {
  return Translate(kBlendFactors, guestFactor, kBlendOne);
}

uint32_t nv2a_StencilOpToHost(uint32_t guestOperation) {
  return Translate(kStencilOperations, guestOperation, kStencilKeep);
}
