// The FossComm layer on a pty pair, in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fosscomm.h"
#include "line_pair.h"

namespace {

using namespace fosscomm;
using echotest::line_pair;

class FossComm : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TIDEWIRE_FOSSIL_TRACE");
    ::setenv("TIDEWIRE_COM1", line.path().c_str(), 1);
    for (const char* name : {"TIDEWIRE_COM2", "TIDEWIRE_COM3", "TIDEWIRE_COM4"})
      ::setenv(name, "/nonexistent/tidewire-tty", 1);
  }
  void TearDown() override {
    for (int16_t port = 0; port < 4; ++port) {
      fossil_deinit(port);
      fossil_take_notes(port);
    }
  }
  // Opens COM1 and expects it to work.
  void open_com1() {
    int16_t status = 7;
    fossil_init(0, status);
    ASSERT_EQ(status, 0) << notes_text(0);
  }
  static std::string notes_text(int16_t port) {
    std::string all;
    for (const std::string& note : fossil_take_notes(port)) all += note + "\n";
    return all;
  }
  static int32_t set_line(int32_t rate, uint16_t parity = 0, uint16_t word_length = 3,
                          uint16_t stop_bits = 0) {
    fossil_set_line(0, rate, parity, word_length, stop_bits);
    return rate;
  }

  line_pair line;
};

struct rate_case {
  int32_t rate;
  uint16_t parity, word_length, stop_bits;
  uint8_t line_control;
  speed_t speed;
  bool two_stop_bits;
};

TEST_F(FossComm, SetsEveryRateOfTheTableAndTheLineControlByte) {
  const rate_case cases[] = {
      {300, 0, 3, 0, 0x43, B300, false},
      {600, 0, 3, 0, 0x63, B600, false},
      {1200, 0, 3, 0, 0x83, B1200, false},
      {2400, 0, 3, 0, 0xA3, B2400, false},
      {4800, 0, 3, 0, 0xC3, B4800, false},
      {9600, 0, 3, 0, 0xE3, B9600, false},
      {19200, 0, 3, 0, 0x03, B19200, false},
      {38400, 0, 3, 0, 0x23, B38400, false},
      {38400 + 65536, 0, 3, 0, 0x23, B38400, false},  // only the low 16 bits count
      {-27136, 0, 3, 0, 0x23, B38400, false},         // FFFF9600h: low word 38400
      // The other codes, as the driver reads them: even parity, two stop bits, 7 bits...
      {2400, 3, 2, 1, 0xBE, B2400, true},
      // ...odd parity, 5 bits; only the low bits of each code are used.
      {1200, 1 + 4, 0 + 4, 0 + 2, 0x88, B1200, false},
  };
  open_com1();
  for (const rate_case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    line.set_other_line();
    EXPECT_EQ(set_line(c.rate, c.parity, c.word_length, c.stop_bits), c.rate);
    EXPECT_EQ(fossil_line_control(0), c.line_control);
    const termios t = line.settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // (A pty always runs CS8 without parity, whatever it is asked: the data bits and the parity
    // show only in the line-control byte here.)
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  }
  EXPECT_EQ(notes_text(0), "");
}

TEST_F(FossComm, LineIsRawNeedsNoCarrierAndKeepsItsFlowControl) {
  open_com1();
  for (const bool flow : {false, true}) {
    SCOPED_TRACE(flow ? "flow control on" : "flow control off");
    termios before = line.settings();  // a fresh pty: cooked, echoing
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_oflag |= OPOST | ONLCR;
    before.c_iflag |= ICRNL;
    before.c_cflag &= ~CLOCAL;
    before.c_iflag = flow ? (before.c_iflag | IXON | IXOFF) : (before.c_iflag & ~(IXON | IXOFF));
    before.c_cflag = flow ? (before.c_cflag | CRTSCTS) : (before.c_cflag & ~CRTSCTS);
    line.set(before);
    set_line(38400);
    const termios t = line.settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), before.c_iflag & (IXON | IXOFF));
    EXPECT_EQ(t.c_cflag & CRTSCTS, before.c_cflag & CRTSCTS);
  }
}

TEST_F(FossComm, RateOutsideTheTableKeepsTheRateMakesTheLineRawAndIsMarked) {
  open_com1();
  for (const int32_t rate : {1234, 0, 110, 57600, 65535, -1}) {
    line.set_other_line();
    termios cooked = line.settings();
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    line.set(cooked);
    EXPECT_EQ(set_line(rate), 0xFFFF) << rate;
    const termios after = line.settings();
    EXPECT_EQ(cfgetospeed(&after), B9600) << rate;
    EXPECT_EQ(after.c_oflag & OPOST, 0u) << rate;
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), 0u) << rate;
    EXPECT_EQ(after.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8)) << rate;
    const std::string notes = notes_text(0);
    EXPECT_NE(notes.find(std::to_string(rate) + " baud is not a rate"), std::string::npos)
        << notes;
  }
}

TEST_F(FossComm, PurgesDiscardWhatWaitsOnTheLine) {
  open_com1();
  set_line(38400);
  // Bytes the other end sent that nobody read yet.
  ASSERT_EQ(::write(line.master(), "stale", 5), 5);
  ASSERT_TRUE(line.wait_input_queued(5));
  line.start_reading(true);
  fossil_purge_input(0);
  fossil_purge_output(0);
  char c;
  EXPECT_EQ(::read(line.slave(), &c, 1), -1) << "received bytes left after the purge";
  line.stop_reading();
  EXPECT_EQ(line.control_before_data() & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE),
            TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE);
}

TEST_F(FossComm, WritesTheBlockAndFlushes) {
  open_com1();
  set_line(38400);
  uint16_t dtr = 1;
  fossil_set_dtr(0, dtr);  // a pty has no modem lines: nothing to do, nothing to report
  line.start_reading();
  const std::string block = "\r\n\r\nhi\r\n";
  std::size_t count = block.size();
  fossil_write_block(0, count, block);
  EXPECT_EQ(count, block.size());
  fossil_flush_output(0);
  fossil_deinit(0);
  line.stop_reading();
  EXPECT_EQ(line.received(), block);
  EXPECT_EQ(notes_text(0), "");
}

TEST_F(FossComm, WriteOnALineThatTakesNothingGivesUpAndSaysSo) {
  open_com1();
  set_line(38400);
  // Nobody reads the other end: the pty fills up and stays full.
  const std::string block(1 << 20, 'x');
  std::size_t count = block.size();
  const auto start = std::chrono::steady_clock::now();
  fossil_write_block(0, count, block);
  fossil_flush_output(0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, block.size());
  EXPECT_LT(took, std::chrono::seconds(15));
  const std::string notes = notes_text(0);
  EXPECT_NE(notes.find(std::to_string(block.size() - count) + " of " +
                       std::to_string(block.size()) + " bytes were not sent"),
            std::string::npos)
      << notes;
}

TEST_F(FossComm, DeinitLeavesDtrUpAndReleasesTheLock) {
  termios t = line.settings();
  t.c_cflag |= HUPCL;
  line.set(t);
  open_com1();
  EXPECT_FALSE(echotest::device_lock::is_free(line.path()));
  fossil_deinit(0);
  EXPECT_EQ(line.settings().c_cflag & HUPCL, 0u);
  EXPECT_TRUE(echotest::device_lock::is_free(line.path()));
}

// How many of this process's descriptors are open on the file.
int descriptors_on(const std::string& path) {
  int n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(it->path(), ignored) == path) ++n;
  }
  return n;
}

// True while the thread sleeps in the system call (the lock's wait between tries), as its
// syscall file in /proc shows.
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// The other sender lets go only once this one has the device open and sleeps between tries of
// the lock: it cannot have got the port before that.
TEST_F(FossComm, SecondSenderWaitsForTheLock) {
  echotest::device_lock other(line.path());
  const int open_before = descriptors_on(line.path());  // the test's own end and the other's
  const pid_t sender = ::gettid();
  std::atomic<bool> released{false};
  std::thread release([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while ((descriptors_on(line.path()) == open_before || !sleeping(sender)) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    released = true;
    other.release();
  });
  int16_t status = 7;
  fossil_init(0, status);
  const bool got_it_after_the_release = released;
  release.join();
  EXPECT_EQ(status, 0) << notes_text(0);
  EXPECT_TRUE(got_it_after_the_release) << "the port was taken while another sender held it";
  EXPECT_FALSE(echotest::device_lock::is_free(line.path())) << "the lock is not held";
}

TEST_F(FossComm, PortStillLockedAfterTenSecondsIsBusy) {
  echotest::device_lock other(line.path());
  int16_t status = 7;
  fossil_init(0, status);
  EXPECT_EQ(status, -1);
  const std::string notes = notes_text(0);
  EXPECT_NE(notes.find(line.path() + " is busy"), std::string::npos) << notes;
}

TEST_F(FossComm, DevicesThatCannotServeAsAPort) {
  char plain[] = "/tmp/twecho-plain-XXXXXX";
  const int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct failure {
    const char* device;
    const char* reason;
  };
  const failure cases[] = {
      {"/nonexistent/tidewire-tty", "/nonexistent/tidewire-tty does not exist"},
      {plain, "is not a serial device"},
      {"/tmp", "Is a directory"},
  };
  for (const failure& c : cases) {
    ::setenv("TIDEWIRE_COM3", c.device, 1);
    int16_t status = 7;
    fossil_init(2, status);
    EXPECT_EQ(status, -1) << c.device;
    const std::string notes = notes_text(2);
    EXPECT_NE(notes.find(std::string("COM3: ") + c.device), std::string::npos) << notes;
    EXPECT_NE(notes.find(c.reason), std::string::npos) << notes;
  }
  ::unlink(plain);
}

TEST_F(FossComm, ComPortsAreTheSerialPortsUnlessAVariableNamesAnother) {
  // Only names are formed here; no device is opened.
  for (const char* name : {"TIDEWIRE_COM1", "TIDEWIRE_COM2", "TIDEWIRE_COM3", "TIDEWIRE_COM4"})
    ::unsetenv(name);
  EXPECT_EQ(fossil_device(0), "/dev/ttyS0");
  EXPECT_EQ(fossil_device(3), "/dev/ttyS3");
  ::setenv("TIDEWIRE_COM2", "/dev/ttyUSB0", 1);
  ::setenv("TIDEWIRE_COM3", "", 1);  // empty counts as unset
  EXPECT_EQ(fossil_device(1), "/dev/ttyUSB0");
  EXPECT_EQ(fossil_device(2), "/dev/ttyS2");
  int16_t status = 7;
  fossil_init(9, status);  // there is no COM10
  EXPECT_EQ(status, -1);
}

}  // namespace
