// The main window's messages as the input side needs them: keyboard and mouse use for the
// last-device choice, focus loss, F9 before the tools window, the free camera's time keys,
// Backspace and the wheel of a rebind, the controls timer, F10, the hidden cursor, raw mouse
// motion and the wheel's notches. Everything else is left to the window.
#include "runtime/devtools/devtools.h"
#include "runtime/input/input_internal.h"

namespace {

constexpr LPARAM kRepeatBit = LPARAM(1) << 30;

bool KeyDownMessage(UINT message) {
  return message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
}

bool MarksMouseOrKeyUse(UINT message, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      return (lParam & kRepeatBit) == 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_MOUSEWHEEL:
    case WM_XBUTTONDOWN:
      return true;
    default:
      return false;
  }
}

constexpr InputFilterResult kNotHandled{false, 0};
constexpr InputFilterResult kHandled{true, 0};

InputFilterResult Wheel(WPARAM wParam) {
  if (input_Context.mainWindow == nullptr) return kNotHandled;
  if (!input_GameWindowActive() || input_IsolateInputEnabled()) return kNotHandled;
  const int32_t delta = static_cast<int16_t>(HIWORD(wParam));
  const RebindStatus rebind = input_RebindStatus();
  if (rebind.pending == 0) {
    if (rebind.listShown != 0) {
      input_ControlsPageWheel(delta);
    } else if (!devtools_WindowVisible()) {
      input_AddWheelDelta(delta);
    }
  } else if (rebind.shownDevice == 0 && rebind.captureArmed != 0 && delta != 0) {
    input_AssignBinding(delta > 0 ? kBindingWheelUp : kBindingWheelDown);
  }
  return kHandled;
}

InputFilterResult RawInput(LPARAM lParam) {
  alignas(8) unsigned char record[48];
  UINT size = sizeof record;
  const UINT got = GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, record, &size,
                                   sizeof(RAWINPUTHEADER));
  if (got == sizeof record) input_TakeRawInputRecord(record, got);
  return kNotHandled;  // the default processing still runs
}

}  // namespace

InputFilterResult input_WindowMessageFilter(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  const bool keyRepeat = (lParam & kRepeatBit) != 0;
  if (MarksMouseOrKeyUse(message, lParam) && input_GameWindowActive() &&
      !input_IsolateInputEnabled()) {
    input_MarkKeyboardMouseUsed();
  }
  if ((message == WM_ACTIVATEAPP && wParam == 0) || message == WM_KILLFOCUS ||
      message == WM_DESTROY) {
    input_ForgetMouseOnFocusLoss();
  }
  if (message == WM_KEYDOWN && wParam == VK_F9) {
    if (devtools_MenuEnabled()) {
      input_ReleaseMouseCapture();
      input_CancelRebind();
    }
    return kNotHandled;  // the window procedure opens the tools window
  }
  const bool keyMessage = message == WM_KEYDOWN || message == WM_KEYUP;
  if (keyMessage && (wParam == '1' || wParam == '2') && devtools_FreeCamEnabled() &&
      input_Context.gameplayInput != 0 && input_Context.overlayMenu == 0 &&
      !input_ControlsPageOpen()) {
    if (!input_GameWindowActive()) return kNotHandled;
    if (message == WM_KEYDOWN && !keyRepeat) devtools_FreeCamTimeKey(static_cast<int>(wParam));
    return kHandled;
  }
  if (message == WM_KEYDOWN && wParam == VK_BACK) {
    if (input_RebindStatus().pending == 0) return kNotHandled;
    input_AssignBinding(kBindingUnbound);
    return kHandled;
  }
  if (message == WM_TIMER && wParam == kControlsTimerId) {
    input_MouseCaptureTick();
    return kHandled;
  }
  if (wParam == VK_F10 && (KeyDownMessage(message) || message == WM_KEYUP ||
                           message == WM_SYSKEYUP)) {
    // Every F10 message is taken, so F10 never opens the window menu.
    if (KeyDownMessage(message) && !keyRepeat && input_GameWindowActive() &&
        !input_IsolateInputEnabled()) {
      input_HudToggleKey();
    }
    return kHandled;
  }
  if (message == WM_SETCURSOR && LOWORD(lParam) == HTCLIENT && input_Mouse.captured != 0) {
    SetCursor(nullptr);
    return InputFilterResult{true, 1};
  }
  if (message == WM_INPUT) return RawInput(lParam);
  if (message == WM_MOUSEWHEEL) return Wheel(wParam);
  return kNotHandled;
}
