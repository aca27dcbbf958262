// The controls page's names of the actions, per binding row, as data: one line an action with
// the ON FOOT, HELICOPTER, CAR, TANK and PDA names side by side.
#include "runtime/input/input_internal.h"

namespace {

// Turns a binding row and an action number into the fixed text shown for it. A query first passes
// the row's offer check, then the row picks one column of the table; SNIPER ZOOM has no column and
// borrows the ON FOOT one with a few replacements. The results are string literals, so callers
// never free them.
struct ActionNames {
  const char* onFoot;
  const char* helicopter;
  const char* car;
  const char* tank;
  const char* pda;
};
// The index is the action number, so the order must match the offer masks and default keys. Some
// cells are never returned: CAR does not offer action 19, so its "THROTTLE" stays unseen.
constexpr ActionNames kActionNames[24] = {
    {"SUPPORT ITEM UP", "RETRACT WINCH", "SUPPORT ITEM UP", "SUPPORT ITEM UP", "UP"},
    {"SUPPORT ITEM DOWN", "DEPLOY WINCH", "SUPPORT ITEM DOWN", "SUPPORT ITEM DOWN", "DOWN"},
    {"TOGGLE FLAGS", "TOGGLE FLAGS", "TOGGLE FLAGS", "TOGGLE FLAGS", "LEFT"},
    {"OPEN SHOP", "OPEN SHOP", "OPEN SHOP", "OPEN SHOP", "RIGHT"},
    {"PAUSE", "PAUSE", "PAUSE", "PAUSE", "START"},
    {"OPEN PDA", "OPEN PDA", "OPEN PDA", "OPEN PDA", "CLOSE PDA"},
    {"CROUCH", "L3", "L3", "L3", "L3"},
    {"AIM / SCOPE", "R3", "R3", "R3", "R3"},
    {"RELOAD", "ASCEND", "ACCELERATE", "A", "CONFIRM"},
    {"JUMP", "HORN", "HORN", "HORN", "B"},
    {"MELEE", "DESCEND", "BRAKE / REVERSE", "X", "X"},
    {"USE / ENTER / CANCEL", "EXIT / DISEMBARK", "EXIT / DISEMBARK", "EXIT / DISEMBARK", "BACK"},
    {"SWITCH WEAPON", "SWITCH WEAPON / RIDER FIRE", "RIDER FIRE", "SWITCH WEAPON", "RB / BLACK"},
    {"SWITCH GRENADE", "EJECT PASSENGERS", "EJECT PASSENGERS", "EJECT PASSENGERS", "LB / WHITE"},
    {"THROW GRENADE", "SECONDARY FIRE / EXIT", "PLAYER EXIT", "PLAYER EXIT", "PREVIOUS TAB"},
    {"FIRE", "FIRE", "HANDBRAKE", "FIRE", "NEXT TAB"},
    {"WALK LEFT", "BANK LEFT", "STEER LEFT", "STEER LEFT", "PAN LEFT"},
    {"WALK RIGHT", "BANK RIGHT", "STEER RIGHT", "STEER RIGHT", "PAN RIGHT"},
    {"WALK BACK", "PITCH BACK", "REVERSE", "REVERSE", "PAN DOWN"},
    {"WALK FORWARD", "PITCH FORWARD", "THROTTLE", "DRIVE FORWARD", "PAN UP"},
    {"AIM LEFT", "TURN LEFT", "LOOK LEFT", "TURRET LEFT", "RS LEFT"},
    {"AIM RIGHT", "TURN RIGHT", "LOOK RIGHT", "TURRET RIGHT", "RS RIGHT"},
    {"AIM DOWN", "LOOK DOWN", "LOOK DOWN", "TURRET DOWN", "RS DOWN"},
    {"AIM UP", "LOOK UP", "LOOK UP", "TURRET UP", "RS UP"},
};

const char* SniperZoomName(uint32_t action) {
  switch (action) {
    case 7: return "EXIT SCOPE";
    case 13: return "SWITCH GRENADE (SNIPER ONLY)";
    // Actions 24 and 25 lie past the 24 table entries and must be caught before the default case
    // indexes the table.
    case 24: return "ZOOM IN";
    case 25: return "ZOOM OUT";
    default: return kActionNames[action].onFoot;
  }
}

}  // namespace

const char* input_BindingActionName(int row, uint32_t action) {
  // Also the bounds check for the table: outside SNIPER ZOOM no row offers an action above 23, and
  // negative rows and rows 5 to 10 stop here with null.
  if (!input_BindingRowOffers(row, action)) return nullptr;
  switch (row) {
    case kRowHelicopter: return kActionNames[action].helicopter;
    case kRowCar: return kActionNames[action].car;
    case kRowTank: return kActionNames[action].tank;
    case kRowOnFoot: return kActionNames[action].onFoot;
    case kRowSniperZoom: return SniperZoomName(action);
    case kRowPda: return kActionNames[action].pda;
    default: return nullptr;  // MENUS' names belong to the controls page
  }
}
