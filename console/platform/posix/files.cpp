// The programs' files on a POSIX system: descriptors, pread/pwrite, fdatasync, a whole-file
// fcntl lock for the editor, and directory listings for the DOS-style name search.
#include "platform/posix/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "signals.h"

namespace tw::files {

namespace {

error failure(int e, bool directory_missing = false) {
  error r;
  r.code = code_for_errno(e, directory_missing);
  r.reason = std::strerror(e);
  r.interrupted = e == EINTR;
  return r;
}

int fd_of(const file& f) { return static_cast<int>(f.native()); }

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An ENOENT from an open is 76 when the directory part of the path is not there (it vanished
// between the search and the open), 53 when only the file is missing.
bool directory_part_missing(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == path.npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  return !is_directory(directory);
}

// Who holds a lock, as far as the system tells: "process 4711 (twtxted)".
std::string describe_process(pid_t pid) {
  if (pid <= 0) return "";
  std::string name;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0) name.assign(buffer, static_cast<size_t>(n));
    if (const size_t end = name.find('\n'); end != name.npos) name.resize(end);
  }
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

int code_for_errno(int e, bool directory_missing) {
  switch (e) {
    case ENOENT:
      return directory_missing ? 76 : 53;
    case ENOTDIR:
      return 76;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return 70;  // held by someone else
    case EIO:
      return 57;
    case ENXIO:
    case ENODEV:
      return 68;  // the device is not there
    case ENOMEDIUM:
      return 71;  // no medium in the drive
    case EMEDIUMTYPE:
      return 72;
    case ENOMEM:
      return 14;
    default:
      return 75;  // permission (EACCES, EPERM) and every other refusal
  }
}

void file::close() {
  if (handle_ != closed) ::close(static_cast<int>(handle_));
  handle_ = closed;
}

error open_read(const std::string& path, file& f) {
  f.close();
  int fd;
  // An open that waits (a FIFO with no writer yet) is cut short by every signal the console
  // handles: a resize or a stop and continue only go on waiting; Ctrl-C is told to the caller.
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR &&
         !posix::break_requested()) {
  }
  if (fd < 0) {
    const int e = errno;
    return failure(e, e == ENOENT && directory_part_missing(path));
  }
  f = file::adopt(fd);
  return {};
}

error open_read_write_locked(const std::string& path, file& f, std::string& holder) {
  f.close();
  holder.clear();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    return failure(e, e == ENOENT && directory_part_missing(path));
  }
  // A record lock on the whole file, so that the system can say which process holds it. It is
  // released when the descriptor is closed, and by the system when the process ends however it
  // ends. A file system that keeps no locks (ENOLCK) is edited without one.
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLK, &whole) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EACCES || e == EAGAIN) {
      struct flock probe{};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        holder = describe_process(probe.l_pid);
      if (holder.empty()) holder = "another program";
      ::close(fd);
      return locked_by(holder);
    }
    if (e == ENOLCK) break;
    ::close(fd);
    return failure(e);
  }
  f = file::adopt(fd);
  return {};
}

error read_next(file& f, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd_of(f), buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return failure(errno);
  }
}

error read_at(file& f, std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (got < size) {
    const ssize_t n = ::pread(fd_of(f), bytes + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;  // the end of the file
    got += static_cast<std::size_t>(n);
  }
  return {};
}

error write_at_synced(file& f, std::uint64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(fd_of(f), bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) return failure(EIO);
    done += static_cast<std::size_t>(n);
  }
  while (::fdatasync(fd_of(f)) != 0)
    if (errno != EINTR) return failure(errno);
  return {};
}

error length(file& f, std::uint64_t& bytes) {
  struct stat st{};
  if (::fstat(fd_of(f), &st) != 0) return failure(errno);
  bytes = static_cast<std::uint64_t>(st.st_size);
  return {};
}

dos_names::entry system_directories::look(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENAMETOOLONG) return {};
    return {dos_names::entry::refused, code_for_errno(e)};
  }
  if (S_ISDIR(st.st_mode)) return {dos_names::entry::directory, 0};
  if (S_ISREG(st.st_mode)) return {dos_names::entry::regular_file, 0};
  return {dos_names::entry::other_file, 0};
}

int system_directories::list(const std::string& directory, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(directory.empty() ? "." : directory.c_str());
  if (d == nullptr) return code_for_errno(errno);
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return 0;
}

std::size_t system_directories::longest_path() const { return PATH_MAX; }

}  // namespace tw::files
