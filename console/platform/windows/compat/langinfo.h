// The one nl_langinfo question the console asks, answered for Windows: its console is given the
// UTF-8 code page for output, and keys arrive as Unicode, so the character set is UTF-8.
#pragma once

#define CODESET 0

inline const char* nl_langinfo(int) { return "UTF-8"; }
