#include "console_modes.h"

#include <atomic>

namespace tw::windows_console {
namespace {

struct saved_state {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD input_mode = 0, output_mode = 0;
  bool input_mode_saved = false, output_mode_saved = false;
  UINT input_code_page = 0, output_code_page = 0;
};
saved_state saved;
std::atomic<bool> taken{false};
break_action the_break_action = nullptr;
end_action the_end_action = nullptr;

void end_from_the_handler() {
  if (the_end_action != nullptr) the_end_action();
  give_console_back();
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (the_break_action != nullptr && the_break_action()) return TRUE;
      end_from_the_handler();
      return FALSE;
    default:  // the window closes, the user logs off, the system shuts down
      end_from_the_handler();
      return FALSE;
  }
}

}  // namespace

console_handles take_console(HANDLE input, HANDLE output) {
  console_handles h;
  saved = saved_state{};
  saved.input_code_page = GetConsoleCP();
  saved.output_code_page = GetConsoleOutputCP();
  DWORD mode = 0;
  if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
    saved.input = input;
    saved.input_mode = mode;
    saved.input_mode_saved = true;
    h.input = input;
    // Keys one by one as events, window-size changes as events, Ctrl-C as a break; the mouse
    // and the selection stay as the user had them.
    DWORD wanted = ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT;
    if (mode & ENABLE_QUICK_EDIT_MODE) wanted |= ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
    SetConsoleMode(input, wanted);
  }
  if (output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode)) {
    saved.output = output;
    saved.output_mode = mode;
    saved.output_mode_saved = true;
    h.output = output;
    // A line feed also returns the carriage, as on the terminal; the last column wraps.
    const DWORD base = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    h.virtual_terminal = SetConsoleMode(output, base | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (!h.virtual_terminal) SetConsoleMode(output, base);
  }
  if (h.output != INVALID_HANDLE_VALUE) SetConsoleOutputCP(CP_UTF8);
  taken = true;
  return h;
}

void give_console_back() {
  if (!taken.exchange(false)) return;
  if (saved.input_mode_saved) SetConsoleMode(saved.input, saved.input_mode);
  if (saved.output_mode_saved) SetConsoleMode(saved.output, saved.output_mode);
  if (saved.output_code_page != 0) SetConsoleOutputCP(saved.output_code_page);
  if (saved.input_code_page != 0) SetConsoleCP(saved.input_code_page);
}

void install_control_handler(break_action on_break, end_action on_end) {
  the_break_action = on_break;
  the_end_action = on_end;
  SetConsoleCtrlHandler(on_control, TRUE);
}

}  // namespace tw::windows_console
