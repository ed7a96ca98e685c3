// FossComm's device calls on POSIX: COMn is a terminal device, opened without becoming the
// controlling terminal and locked with flock for the whole run.
#include "fosscomm.h"
#include "fosscomm_device.h"
#include "fosscomm_shared.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fosscomm::device {
namespace {

using shared::com_name;
using shared::ms_since;
using steady = std::chrono::steady_clock;

int fd_of(native_handle h) { return static_cast<int>(h); }

// Who may use a device the user may not open: the group that may read and write it (a serial
// port's is dialout), with how to join it; else the device's owner and mode.
std::string permission_hint(const std::string& device) {
  struct stat st{};
  if (::stat(device.c_str(), &st) != 0) return "";
  const group* g = ::getgrgid(st.st_gid);
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && g != nullptr && st.st_gid != 0)
    return std::string(" (the group ") + g->gr_name +
           " may use it: add the user to it, for instance with \"sudo usermod -a -G " +
           g->gr_name + " $USER\", then log in again)";
  const passwd* owner = ::getpwuid(st.st_uid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(" (owner ") +
         (owner != nullptr ? owner->pw_name : std::to_string(st.st_uid)) + ", group " +
         (g != nullptr ? g->gr_name : std::to_string(st.st_gid)) + ", mode " + mode +
         ": its owner or root can give access)";
}

std::string open_failure(int16_t port, const std::string& device, int error) {
  const std::string where = com_name(port) + ": " + device;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return shared::no_such_device(port, device);
    case EACCES:
    case EPERM:
      return where + ": permission denied" + permission_hint(device);
    case EBUSY:
      return where + " is busy: another program holds it for its own use";
    case EIO:
    case ENXIO:
    case ENODEV:
      return where + ": no serial port answers there (" + std::strerror(error) + ")";
    default:
      return where + ": " + std::strerror(error);
  }
}

speed_t speed_for_code(unsigned code) {
  switch (code & 0xE0u) {
    case 0x40: return B300;
    case 0x60: return B600;
    case 0x80: return B1200;
    case 0xA0: return B2400;
    case 0xC0: return B4800;
    case 0xE0: return B9600;
    case 0x00: return B19200;
    default: return B38400;
  }
}

// As a FOSSIL driver would: bytes pass unchanged in both directions, no carrier needed, the
// flow control the device had.
bool set_line(int fd, uint8_t line_control, bool keep_rate) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return false;
  const tcflag_t software_flow = settings.c_iflag & (IXON | IXOFF | IXANY);
  ::cfmakeraw(&settings);
  settings.c_iflag = (settings.c_iflag & ~(IXON | IXOFF | IXANY | INPCK)) | software_flow;

  tcflag_t control = settings.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
  control &= ~CMSPAR;
#endif
  constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  control |= sizes[line_control & 0x03u];
  if (line_control & 0x04u) control |= CSTOPB;
  switch ((line_control >> 3) & 0x03u) {
    case 1: control |= PARENB | PARODD; break;  // odd
    case 3: control |= PARENB; break;           // even
    default: break;                             // 0 and 2: none
  }
  if (control & PARENB) settings.c_iflag |= INPCK;
  settings.c_cflag = control | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (!keep_rate && ::cfsetspeed(&settings, speed_for_code(line_control)) != 0) return false;
  return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

std::string default_device(int16_t port) { return "/dev/ttyS" + std::to_string(port); }

opened open(int16_t port, const std::string& device) {
  opened result;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    result.note = open_failure(port, device, error);
    result.why = std::strerror(error);
    return result;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    result.note = shared::not_a_serial_device(port, device);
    result.why = "not a terminal";
    return result;
  }
  // An exclusive lock for the whole run keeps two senders from mixing their bytes on one line;
  // a second sender waits for the first to finish.
  const auto start = steady::now();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // locks not supported here: go on without one
    if (ms_since(start) >= lock_wait_limit_ms) {
      ::close(fd);
      result.note = shared::busy_after_the_wait(port, device);
      result.why = "busy";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.handle = fd;
  return result;
}

std::string apply_line_control(native_handle h, uint8_t line_control, bool keep_rate) {
  if (set_line(fd_of(h), line_control, keep_rate)) return "";
  return std::strerror(errno);
}

void purge_input(native_handle h) { ::tcflush(fd_of(h), TCIFLUSH); }

void purge_output(native_handle h) { ::tcflush(fd_of(h), TCOFLUSH); }

std::string set_dtr(native_handle h, bool up) {
  int lines = TIOCM_DTR;
  if (::ioctl(fd_of(h), up ? TIOCMBIS : TIOCMBIC, &lines) == 0) return "";
  // A pty has no modem lines: nothing to raise.
  if (errno == ENOTTY || errno == EINVAL) return " (no modem lines)";
  return std::string(" (") + std::strerror(errno) + ")";
}

std::size_t write_some(native_handle h, const char* data, std::size_t size, int wait_ms,
                       std::string& error) {
  // The device is non-blocking: when its buffer is full, wait for room (up to wait_ms) and try
  // once more.
  bool waited = false;
  for (;;) {
    const ssize_t n = ::write(fd_of(h), data, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::strerror(errno);
      return 0;
    }
    if (waited) return 0;
    pollfd room{fd_of(h), POLLOUT, 0};
    ::poll(&room, 1, wait_ms);
    waited = true;
  }
}

void writes_done(native_handle) {}

long queued_output(native_handle h) {
  int queued = 0;
  if (::ioctl(fd_of(h), TIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// Where the device can say (a UART's line status), until the transmitter has sent its last
// byte. The queue in the system is empty by then. No thread and no tcdrain, which a line held
// by flow control could keep waiting for ever.
bool drained_within(native_handle h, int limit_ms) {
  const auto start = steady::now();
  for (;;) {
    unsigned status = 0;
    if (::ioctl(fd_of(h), TIOCSERGETLSR, &status) != 0) return true;  // a pty, an adapter
    if (status & TIOCSER_TEMT) return true;
    if (ms_since(start) >= limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void close(native_handle h) {
  const int fd = fd_of(h);
  // Without HUPCL the close leaves DTR up, as the driver would.
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0 && (settings.c_cflag & HUPCL)) {
    settings.c_cflag &= ~HUPCL;
    ::tcsetattr(fd, TCSANOW, &settings);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace fosscomm::device
