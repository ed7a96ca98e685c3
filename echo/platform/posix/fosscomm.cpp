#include "fosscomm.h"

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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fosscomm {
namespace {

using steady = std::chrono::steady_clock;

using shared::com_name;
using shared::hex_byte;
using shared::port_word;
using shared::trace;
using shared::valid;

struct port_state {
  int fd = -1;
  std::string device;
  uint8_t line_control = 0;
  std::vector<std::string> notes;
};
port_state ports[4];

port_state* open_port(int16_t port) {
  if (!valid(port) || ports[port].fd < 0) return nullptr;
  return &ports[port];
}

}  // namespace

std::string fossil_device(int16_t port) {
  std::string named = shared::device_setting(port);
  if (!named.empty()) return named;
  return "/dev/ttyS" + std::to_string(port);
}

namespace {

int ms_since(steady::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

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

// Puts the device into the state the line-control byte asks for, as a FOSSIL driver would:
// bytes pass unchanged in both directions, no carrier needed, the flow control the device had.
// With keep_rate the device keeps the rate it runs at (a rate the table does not have).
bool apply_line_control(int fd, uint8_t line_control, bool keep_rate = false) {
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

// Waits, within the limit, until the port's transmitter has sent its last byte, where the
// device can say (a UART's line status); true when it has or the device cannot say. The queue
// in the system is empty by then. No thread and no tcdrain, which a line held by flow control
// could keep waiting for ever.
bool transmitter_empty_within(int fd, int limit_ms) {
  const auto start = steady::now();
  for (;;) {
    unsigned status = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &status) != 0) return true;  // a pty, an adapter: nothing to ask
    if (status & TIOCSER_TEMT) return true;
    if (ms_since(start) >= limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int queued_output(int fd) {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace

void fossil_init(int16_t port, int16_t& status) {
  status = -1;
  if (!valid(port)) {
    trace("fossil_init " + port_word(port) + " status=-1 (no such port)");
    return;
  }
  port_state& p = ports[port];
  if (p.fd >= 0) {
    status = 0;
    trace("fossil_init " + port_word(port) + " status=0 (already open)");
    return;
  }
  p.device = fossil_device(port);
  const int fd = ::open(p.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    p.notes.push_back(open_failure(port, p.device, error));
    trace("fossil_init " + port_word(port) + " device=" + p.device + " status=-1 (" +
          std::strerror(error) + ")");
    return;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    p.notes.push_back(shared::not_a_serial_device(port, p.device));
    trace("fossil_init " + port_word(port) + " device=" + p.device +
          " status=-1 (not a terminal)");
    return;
  }
  // An exclusive lock for the whole run keeps two senders from mixing their bytes on one line;
  // a second sender waits for the first to finish.
  const auto start = steady::now();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // locks not supported here: go on without one
    if (ms_since(start) >= lock_wait_limit_ms) {
      ::close(fd);
      p.notes.push_back(shared::busy_after_the_wait(port, p.device));
      trace("fossil_init " + port_word(port) + " device=" + p.device + " status=-1 (busy)");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p.fd = fd;
  status = 0;
  trace("fossil_init " + port_word(port) + " device=" + p.device + " status=0");
}

void fossil_set_line(int16_t port, int32_t& baud_rate, uint16_t& parity, uint16_t& word_length,
                     uint16_t& stop_bits) {
  const std::string call = "fossil_set_line " + port_word(port) +
                           " rate=" + std::to_string(baud_rate) +
                           " parity=" + std::to_string(parity) +
                           " word_length=" + std::to_string(word_length) +
                           " stop_bits=" + std::to_string(stop_bits);
  const auto wanted = static_cast<uint16_t>(static_cast<uint32_t>(baud_rate) & 0xFFFFu);
  const int code = shared::rate_code(wanted);
  if (code < 0) {
    if (valid(port)) ports[port].notes.push_back(shared::rate_refused(port, baud_rate));
    baud_rate = 0xFFFF;
    // The rate stays as the port had it, but the line is raw with the codes asked for (8N1
    // for twecho): no byte is ever added or changed on the way out.
    if (port_state* p = open_port(port)) {
      const auto codes = static_cast<uint8_t>(((parity & 3u) << 3) | ((stop_bits & 1u) << 2) |
                                              (word_length & 3u));
      if (!apply_line_control(p->fd, codes, true)) {
        const int error = errno;
        p->notes.push_back(com_name(port) + ": " + p->device +
                           ": the line settings could not be made (" + std::strerror(error) +
                           ")");
      }
    }
    trace(call + " (rate not in the table, rate=65535)");
    return;
  }
  const uint8_t line_control = shared::line_control_for(code, parity, word_length, stop_bits);
  port_state* p = open_port(port);
  if (p == nullptr) {
    trace(call + " line_control=" + hex_byte(line_control) + " (port not open)");
    return;
  }
  p->line_control = line_control;
  if (!apply_line_control(p->fd, line_control)) {
    const int error = errno;
    p->notes.push_back(com_name(port) + ": " + p->device +
                       ": the line settings could not be made (" + std::strerror(error) + ")");
    trace(call + " line_control=" + hex_byte(line_control) + " (" + std::strerror(error) + ")");
    return;
  }
  trace(call + " line_control=" + hex_byte(line_control));
}

void fossil_purge_input(int16_t port) {
  if (port_state* p = open_port(port)) ::tcflush(p->fd, TCIFLUSH);
  trace("fossil_purge_input " + port_word(port));
}

void fossil_purge_output(int16_t port) {
  if (port_state* p = open_port(port)) ::tcflush(p->fd, TCOFLUSH);
  trace("fossil_purge_output " + port_word(port));
}

void fossil_set_dtr(int16_t port, uint16_t& dtr_state) {
  std::string outcome;
  if (port_state* p = open_port(port)) {
    int lines = TIOCM_DTR;
    if (::ioctl(p->fd, dtr_state != 0 ? TIOCMBIS : TIOCMBIC, &lines) != 0) {
      // A pty has no modem lines: nothing to raise.
      outcome = (errno == ENOTTY || errno == EINVAL) ? " (no modem lines)"
                                                     : std::string(" (") + std::strerror(errno) + ")";
    }
  } else {
    outcome = " (port not open)";
  }
  trace("fossil_set_dtr " + port_word(port) + " state=" + std::to_string(dtr_state) + outcome);
}

void fossil_write_block(int16_t port, std::size_t& count, const std::string& data) {
  const std::size_t wanted = std::min(count, data.size());
  port_state* p = open_port(port);
  std::size_t taken = 0;
  int error = 0;
  if (p != nullptr) {
    auto last_progress = steady::now();
    while (taken < wanted) {
      const ssize_t n = ::write(p->fd, data.data() + taken, wanted - taken);
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
        last_progress = steady::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        error = errno;
        break;
      }
      // The device's buffer is full: wait for room, but not for ever on a dead line.
      const int left_ms = write_stall_limit_ms - ms_since(last_progress);
      if (left_ms <= 0) break;
      pollfd room{p->fd, POLLOUT, 0};
      ::poll(&room, 1, left_ms);
    }
    if (taken < wanted) {
      const std::string why = error != 0 ? std::string(std::strerror(error))
                                         : "the line took nothing for " +
                                               std::to_string(write_stall_limit_ms / 1000) +
                                               " seconds";
      p->notes.push_back(com_name(port) + ": " + p->device + ": " +
                         std::to_string(wanted - taken) + " of " + std::to_string(wanted) +
                         " bytes were not sent (" + why + ")");
    }
  }
  trace("fossil_write_block " + port_word(port) + " count=" + std::to_string(count) +
        " taken=" + std::to_string(taken));
  count = taken;
}

void fossil_flush_output(int16_t port) {
  port_state* p = open_port(port);
  if (p == nullptr) {
    trace("fossil_flush_output " + port_word(port) + " (port not open)");
    return;
  }
  // Watch the driver's queue empty while it makes progress; then let tcdrain wait for the last
  // bytes in the hardware, again with a limit.
  bool stalled = false;
  int last_queued = -1;
  auto last_progress = steady::now();
  for (;;) {
    const int queued = queued_output(p->fd);
    if (queued <= 0) break;
    if (queued != last_queued) {
      last_queued = queued;
      last_progress = steady::now();
    } else if (ms_since(last_progress) >= write_stall_limit_ms) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!stalled && transmitter_empty_within(p->fd, write_stall_limit_ms)) {
    trace("fossil_flush_output " + port_word(port));
    return;
  }
  const int left = queued_output(p->fd);
  ::tcflush(p->fd, TCOFLUSH);
  p->notes.push_back(com_name(port) + ": " + p->device + ": " +
                     (left > 0 ? std::to_string(left) + " bytes" : std::string("the last bytes")) +
                     " could not be sent (the line stopped sending) and were dropped");
  trace("fossil_flush_output " + port_word(port) + " (stalled, " + std::to_string(left) +
        " bytes dropped)");
}

void fossil_deinit(int16_t port) {
  if (port_state* p = open_port(port)) {
    // Without HUPCL the close leaves DTR up, as the driver would.
    termios settings{};
    if (::tcgetattr(p->fd, &settings) == 0 && (settings.c_cflag & HUPCL)) {
      settings.c_cflag &= ~HUPCL;
      ::tcsetattr(p->fd, TCSANOW, &settings);
    }
    ::flock(p->fd, LOCK_UN);
    ::close(p->fd);
    p->fd = -1;
  }
  trace("fossil_deinit " + port_word(port));
}

uint8_t fossil_line_control(int16_t port) { return valid(port) ? ports[port].line_control : 0; }

std::vector<std::string> fossil_take_notes(int16_t port) {
  if (!valid(port)) return {};
  std::vector<std::string> notes;
  notes.swap(ports[port].notes);
  return notes;
}

}  // namespace fosscomm
