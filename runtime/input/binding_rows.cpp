// The binding rows: which row a control context selects and which actions each row offers. Rows
// 5..10 are never selected; their contexts map onto the rows of the same vehicle or view.
#include <initializer_list>

#include "runtime/input/input_internal.h"

namespace {

constexpr uint32_t Bits(std::initializer_list<int> actions) {
  uint32_t mask = 0;
  for (int action : actions) mask |= 1u << action;
  return mask;
}
constexpr uint32_t kPadActions = (1u << 24) - 1;  // actions 0..23

struct BindingRowInfo {
  const char* name;
  uint32_t offered;  // bit n: action n
};
constexpr BindingRowInfo kRows[kBindingRowCount] = {
    {"HELICOPTER", kPadActions & ~Bits({6, 7})},
    {"CAR", kPadActions & ~Bits({0, 1, 6, 7, 18, 19})},
    {"TANK", kPadActions & ~Bits({0, 1, 6, 7, 8, 10})},
    {"ON FOOT", kPadActions},
    {"SNIPER ZOOM", Bits({2, 3, 4, 5, 6, 7, 8, 12, 13, 15, 20, 21, 22, 23, 24, 25})},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {"PDA", kPadActions},
    {"MENUS", kPadActions},
};

}  // namespace

int32_t input_BindingRow(int32_t context) {
  if (context == 4 || context == 9) return kRowSniperZoom;
  if (context >= 5 && context <= 8) return kRowOnFoot;
  if (context == 10) return kRowTank;
  return context;
}

int input_RowOffersAction(int32_t context, int32_t action) {
  const int32_t row = input_BindingRow(context);
  if (row < 0 || row >= kBindingRowCount || action < 0 || action >= kBindingActionCount) return 0;
  return (kRows[row].offered >> action) & 1u;
}

const char* input_BindingRowName(int32_t row) {
  return row >= 0 && row < kBindingRowCount ? kRows[row].name : nullptr;
}
