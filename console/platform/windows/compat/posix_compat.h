// The few POSIX calls and names the programs' file code uses that the Windows C library spells
// otherwise or lacks. Included before every source of the Windows build.
#pragma once

#if defined(__cplusplus) && defined(_WIN32)
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/types.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // a Windows handle is not inherited unless asked for
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
// Errors only some systems have; Windows never gives them.
#ifndef ENOMEDIUM
#define ENOMEDIUM 1123
#endif
#ifndef EMEDIUMTYPE
#define EMEDIUMTYPE 1124
#endif

// Reads or writes at a position (the file position moves, which none of the callers minds).
inline long long pread(int fd, void* buffer, size_t count, long long offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buffer, static_cast<unsigned>(count));
}
inline long long pwrite(int fd, const void* buffer, size_t count, long long offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _write(fd, buffer, static_cast<unsigned>(count));
}
// _commit is FlushFileBuffers on the file's handle.
inline int fdatasync(int fd) { return _commit(fd); }
#endif
