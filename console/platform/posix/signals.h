// Signals and job control: the handlers that give the terminal back on every way out, the stop
// and continue of Ctrl-Z / fg / bg, and the flags that tell the main loop what a signal asked for.
//
// Everything a handler touches is in signals.cpp: lock-free atomics and data written before the
// handlers can see it, and only async-signal-safe calls (write, tcsetattr, tcgetpgrp, getpgrp,
// sigaction, sigprocmask, raise).
#pragma once

#include <termios.h>

#include <cstddef>

#include "console.h"

namespace tw::posix {

// Writes all n bytes; false (with errno set) when a write fails or a descriptor in non-blocking
// mode takes nothing for a second. Async-signal-safe.
bool write_all(int fd, const char* p, size_t n);

// The terminal that the handlers give back: the keyboard's descriptor with its modes as found
// (saved) and as the program needs them (raw), and the display's descriptor (-1: none). The
// modes are applied here; false when the keyboard's modes could not be set.
bool hold_terminal(int keyboard_fd, bool apply_modes, const termios& saved, const termios& raw,
                   int display_fd);
// xterm's "Alt sends ESC" mode was switched on (and must be switched back on every way out).
void alt_escape_was_set(bool set);
// Bracketed paste was switched on (the stream console's editing) and must be switched off on every
// way out, and on again after a continue.
void paste_mode_was_set(bool set);
// Gives the keyboard's modes back now and forgets the descriptor (a read from it failed, so no
// later restore can reach it any more). The display is left to the end.
void let_go_of_keyboard();

// Installs every handler and the wake pipe. The screen console takes Ctrl-C as a break; the
// stream console leaves it to end the program.
void install_signals(console_kind kind);
// The descriptor that becomes readable when a handler has set a flag; drain it before reading the
// flags.
int wake_fd();
void drain_wake();

bool take_break();
bool break_requested();
bool take_repaint();
bool take_resize();

// The restore bytes and the saved modes, unless a stop has given them back already. Async-signal-
// safe.
void give_terminal_back();
// After the end's give-back: later stops and continues leave the terminal alone.
void terminal_given_back_for_good();
// True from a stop until a continue finds the program in the foreground again.
bool given_back_for_stop();

}  // namespace tw::posix
