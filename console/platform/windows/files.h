// The Windows side of files.h: how the system's error codes become the programs' own, and how
// the programs' names (code page 437 bytes, as the command line gives them) become Unicode.
#pragma once

#include <optional>
#include <string>

#include "../../files.h"

namespace tw::files {

// The programs' error number for a Windows error code (the table in files.h, by meaning).
int code_for_windows_error(unsigned long windows_error);

// A name in code page 437 (ASCII as itself) as UTF-16, and back; nothing when a character of
// the name is not in code page 437.
std::wstring wide_name(const std::string& cp437_name);
std::optional<std::string> cp437_name(const std::wstring& wide);

}  // namespace tw::files
