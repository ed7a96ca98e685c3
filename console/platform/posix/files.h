// The POSIX side of files.h: how the system's error numbers become the programs' own.
#pragma once

#include "../../files.h"

namespace tw::files {

// The programs' error number for an errno value from an open, a read or a write (the table in
// files.h). directory_missing tells an ENOENT that came from the path's directory part.
int code_for_errno(int errno_value, bool directory_missing = false);

}  // namespace tw::files
