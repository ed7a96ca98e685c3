// A pty pair standing in for a serial line: the program under test opens the slave by its path
// (through TIDEWIRE_COMn); the test reads what arrives on the master and looks at the line's
// settings, which both ends share.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace echotest {

class line_pair {
 public:
  line_pair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pty");
    path_ = ::ptsname(master_);
    // The test keeps its own end open, so the line stays up between the program's runs.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("no pty slave");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~line_pair() {
    stop_reading();
    ::close(slave_);
    ::close(master_);
  }
  line_pair(const line_pair&) = delete;
  line_pair& operator=(const line_pair&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  void set(const termios& t) { ::tcsetattr(slave_, TCSANOW, &t); }
  // A defined starting point that differs from what twecho sets: raw, 9600, two stop bits (a pty
  // keeps CS8 without parity whatever it is asked).
  void set_other_line() {
    termios t = settings();
    ::cfmakeraw(&t);
    t.c_cflag |= CSTOPB;
    ::cfsetspeed(&t, B9600);
    set(t);
  }

  // Collects what arrives on the master in a thread, so that a writer never finds the line full.
  // In packet mode the control packets (flushes, flow changes) are noted apart from the data.
  // A slow reader takes little at a time, like a slow line, so that writers find it full.
  void start_reading(bool packet_mode = false, bool slow = false) {
    slow_ = slow;
    if (packet_mode) {
      int on = 1;
      ::ioctl(master_, TIOCPKT, &on);
    }
    packet_ = packet_mode;
    running_ = true;
    reader_ = std::thread([this] { read_loop(); });
  }
  // Call once every writer on the line has finished. A mark written from the test's own end of
  // the line comes after everything written before it, so once the mark is in, so is the rest,
  // however late the kernel or the reader thread passes it on.
  void stop_reading() {
    if (!running_) return;
    std::string_view mark = end_mark;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!mark.empty() && std::chrono::steady_clock::now() < give_up) {
      const ssize_t n = ::write(slave_, mark.data(), mark.size());
      if (n > 0) {
        mark.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      pollfd room{slave_, POLLOUT, 0};
      ::poll(&room, 1, 20);
    }
    while (!mark_seen() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running_ = false;
    reader_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t at = received_.rfind(end_mark);
    if (at != std::string::npos) received_.erase(at);
    else received_ += "[the end mark never arrived]";
  }
  std::string received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  // How many data bytes the reader has taken so far.
  std::size_t received_size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_.size();
  }
  // Waits until the bytes written on the master have reached the slave's input queue (the
  // kernel hands them over in a worker of its own), for a slave in non-canonical mode.
  bool wait_input_queued(int bytes) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      int queued = 0;
      if (::ioctl(slave_, FIONREAD, &queued) == 0 && queued >= bytes) return true;
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Packet mode: the status bits of every control packet that came before the first data byte.
  int control_before_data() {
    std::lock_guard<std::mutex> hold(mutex_);
    return control_before_data_;
  }
  // Without a reader thread: everything waiting on the master now.
  std::string drain() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  void read_loop() {
    char buffer[65536];
    while (running_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buffer, slow_ ? 512 : sizeof buffer);
      if (n <= 0) continue;
      if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> hold(mutex_);
      if (!packet_) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (buffer[0] == TIOCPKT_DATA) {
        received_.append(buffer + 1, static_cast<std::size_t>(n - 1));
      } else if (received_.empty()) {
        control_before_data_ |= static_cast<unsigned char>(buffer[0]);
      }
    }
  }

  // Plain letters only: no output setting of the line changes them.
  static constexpr std::string_view end_mark = "<<end of the line pair's test 5f3c>>";
  bool mark_seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_.find(end_mark) != std::string::npos;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  bool packet_ = false;
  bool slow_ = false;
  std::atomic<bool> running_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string received_;
  int control_before_data_ = 0;
};

// Holds an exclusive lock on a device, as another sender would.
class device_lock {
 public:
  explicit device_lock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("no lock");
  }
  ~device_lock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  static bool is_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }

 private:
  int fd_;
};

}  // namespace echotest
