// The Windows console's own settings around a run: the modes and code pages saved at the start
// and given back on every way out, virtual-terminal output where the console has it, and the
// handler for Ctrl-C, Ctrl-Break and the closing of the window.
#pragma once

#include <windows.h>

namespace tw::windows_console {

// What a run found and changed. Handles are INVALID_HANDLE_VALUE where there is no console.
struct console_handles {
  HANDLE input = INVALID_HANDLE_VALUE;   // the console's input (keys), standard input or CONIN$
  HANDLE output = INVALID_HANDLE_VALUE;  // the console's screen when standard output is it
  bool virtual_terminal = false;         // the output takes escape sequences
};

// Saves the modes and code pages and sets the run's own: keys as events (Ctrl-C still a break),
// window-size events, output through virtual-terminal processing in UTF-8.
console_handles take_console(HANDLE input, HANDLE output);

// Gives back what take_console saved. Safe to call twice, and from the control handler's thread.
void give_console_back();

// What a break does: called on the control handler's thread for Ctrl-C and Ctrl-Break. When it
// returns false the system's own handling follows (the program ends).
using break_action = bool (*)();
// What puts the screen back (colours, cursor shown) when the program ends from the handler.
using end_action = void (*)();
// Installs the handler: breaks go to the break action; when the program ends from the handler
// (a break it does not take, the closing of the window, a log-off or a shutdown) the end action
// runs and the console is given back first.
void install_control_handler(break_action on_break, end_action on_end);

}  // namespace tw::windows_console
