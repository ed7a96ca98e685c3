// The programs' files: the few operations twreader and twtxted need from the operating system,
// with every failure given as one of the programs' own error numbers. Each platform implements
// this header in its own file (platform/posix/files.cpp; a Windows one beside it), so the
// programs and the DOS-style name search (core/dos_names.h) never see a system call.
//
// Error numbers (the old system's codes, which twreader shows in its error report):
//   53  no such file                     57  device I/O error
//   68  device not available             70  file in use (locked or held by another program)
//   71  no medium in the drive           72  wrong medium
//   75  permission denied, and every other refusal of the file system
//   76  a directory of the path is missing or is not a directory
//   14  out of memory
// POSIX:   ENOENT 53 (76 when the path's directory is missing), ENOTDIR 76, EIO 57,
//          ENXIO/ENODEV 68, EBUSY/ETXTBSY/EAGAIN 70, ENOMEDIUM 71, EMEDIUMTYPE 72, ENOMEM 14,
//          everything else 75.
// Windows: ERROR_FILE_NOT_FOUND/ERROR_INVALID_NAME/ERROR_FILENAME_EXCED_RANGE 53,
//          ERROR_PATH_NOT_FOUND/ERROR_BAD_PATHNAME/ERROR_DIRECTORY/ERROR_INVALID_DRIVE 76,
//          ERROR_SHARING_VIOLATION/ERROR_LOCK_VIOLATION/ERROR_BUSY/ERROR_DRIVE_LOCKED 70,
//          ERROR_CRC/ERROR_SEEK/ERROR_READ_FAULT/ERROR_WRITE_FAULT/ERROR_GEN_FAILURE/
//          ERROR_IO_DEVICE/ERROR_SECTOR_NOT_FOUND 57, ERROR_BAD_UNIT/ERROR_DEV_NOT_EXIST/
//          ERROR_BAD_NETPATH/ERROR_BAD_NET_NAME/ERROR_DEVICE_NOT_CONNECTED 68,
//          ERROR_NOT_READY/ERROR_NO_MEDIA_IN_DRIVE 71, ERROR_WRONG_DISK/ERROR_UNRECOGNIZED_MEDIA 72,
//          ERROR_NOT_ENOUGH_MEMORY/ERROR_OUTOFMEMORY 14, everything else (ERROR_ACCESS_DENIED
//          among them) 75.
//
// The Windows implementation (platform/windows/files.cpp) keeps a HANDLE in `file` (closed is
// INVALID_HANDLE_VALUE, which is -1), opens for reading with every sharing mode, takes the
// editor's lock as a share mode that lets others read but not write, reads and writes with
// ReadFile/WriteFile (an OVERLAPPED offset for the *_at calls), flushes with FlushFileBuffers,
// and lists directories with FindFirstFileW/FindNextFileW. Names there are code page 437 bytes,
// as the command line gives them (a listed name with a character code page 437 lacks is left
// out), and "\\" separates a path's parts as well as "/". `interrupted` never arises there: no
// open waits for a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dos_names.h"

namespace tw::files {

// The outcome of an operation: code 0 for success, else one of the error numbers above.
struct error {
  int code = 0;
  std::string reason;        // the system's own words for it ("No space left on device")
  // Ctrl-C (Ctrl-Break) cut a wait short (an open of a FIFO waiting for its writer): the
  // console's next key wait acts on it. Other signals (a resize, a stop) never end a wait.
  bool interrupted = false;
  explicit operator bool() const { return code != 0; }
};

// An open file. Closed when destroyed; movable, not copyable.
class file {
 public:
  file() = default;
  ~file() { close(); }
  file(file&& other) noexcept : handle_(other.handle_) { other.handle_ = closed; }
  file& operator=(file&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = closed;
    }
    return *this;
  }
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool is_open() const { return handle_ != closed; }
  void close();

  // The system's own handle (a descriptor on POSIX, a HANDLE on Windows), and taking one over.
  std::intptr_t native() const { return handle_; }
  static file adopt(std::intptr_t native_handle) {
    file f;
    f.handle_ = native_handle;
    return f;
  }

 private:
  static constexpr std::intptr_t closed = -1;
  std::intptr_t handle_ = closed;
};

// Opens an existing file for reading only, shared with every other program and never locked.
// A FIFO waits for its writer; Ctrl-C during that wait gives `interrupted`.
error open_read(const std::string& path, file& f);

// Opens an existing file (never creating it) for reading and writing, and takes an exclusive
// lock on it for as long as it stays open. When another program holds the lock the result is
// code 70 and `holder` says who: "process 4711 (twtxted)" where the system tells, else "another
// program"; `holder` stays empty on every other path.
error open_read_write_locked(const std::string& path, file& f, std::string& holder);

// The failure of open_read_write_locked() when `holder` (see there) holds the file: code 70, and
// the reason that names the holder. For the platforms' implementations.
inline error locked_by(const std::string& holder) {
  error r;
  r.code = 70;
  r.reason = "the file is locked by " + holder;
  return r;
}

// Reads up to `size` bytes from where the last read ended (a pipe or FIFO works too); `got` is
// 0 only at the end of the file. A signal's interruption is retried, never reported.
error read_next(file& f, void* buffer, std::size_t size, std::size_t& got);

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
error read_at(file& f, std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got);

// Writes all `size` bytes at `offset`, then waits until they are on the disk.
error write_at_synced(file& f, std::uint64_t offset, const void* data, std::size_t size);

// The file's length in bytes.
error length(file& f, std::uint64_t& bytes);

// The file system as the DOS-style name search sees it: the kind of an entry (links followed)
// and a directory's names. The search's logic lives in core/dos_names.h.
class system_directories final : public dos_names::directory_view {
 public:
  dos_names::entry look(const std::string& path) override;
  int list(const std::string& directory, std::vector<std::string>& names) override;
  std::size_t longest_path() const override;
#ifdef _WIN32
  bool is_separator(char c) const override;  // "\\" as well as "/"
#endif
};

// The DOS-style search on this file system (see dos_names::find).
inline dos_names::found find(std::string_view name, dos_names::want what) {
  system_directories d;
  return dos_names::find(name, d, what);
}

}  // namespace tw::files
