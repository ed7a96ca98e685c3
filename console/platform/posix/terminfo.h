// What a terminal type's terminfo entry says (terminfo_keys.cpp, where <term.h> is included).
#pragma once

#include "internal.h"

namespace tw::detail {

// Fills caps from the entry of the terminal type term (cursor addressing, erases, short moves,
// scroll region, late wrap, cursor shapes); false when there is no entry.
bool read_terminfo_caps(const char* term, terminal_caps& caps);

}  // namespace tw::detail
