// twecho end to end: the real program with redirected standard input and output, a pty pair as
// the serial line, and the pty harness for the keyboard and the screen.
//
// No test lets the program reach /dev/ttyS*: every run names all four ports, those not in use as
// paths that do not exist.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "harness.h"
#include "line_pair.h"

namespace {

using echotest::line_pair;

const std::string banner =
    "\r\nTidewire Serial Echo Program v1.1\r\n        by the Tidewire developers\r\n\r\n"
    "Usable with com ports 1-4\r\n\r\n";
const std::string usage =
    "\r\nUsage: twecho <comport> <baud Rate> <Echoed Text>\r\n\r\n"
    "Example: twecho 1 38400 This text is echoed at 38400 baud thru com1\r\n\r\n";
const std::string driver_error = "Error Initializing Fossil!! Check config.sys!\r\n";

// A file the program writes its trace of driver calls into.
class trace_file {
 public:
  trace_file() {
    char name[] = "/tmp/twecho-trace-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
    ::chmod(name, 0666);  // also for a run under another user
  }
  ~trace_file() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  std::string path_;
};

// The options of one run: the command line's words, COMn (1-4) on the given device and the
// other ports on paths that do not exist.
twtest::run_options run_with(std::vector<std::string> args, int com = 0,
                             const std::string& device = "", const trace_file* trace = nullptr) {
  twtest::run_options o;
  o.args = std::move(args);
  for (int n = 1; n <= 4; ++n)
    o.env["TIDEWIRE_COM" + std::to_string(n)] =
        n == com ? device : "/nonexistent/twecho-com" + std::to_string(n);
  o.env["TIDEWIRE_FOSSIL_TRACE"] = trace ? trace->path() : "";
  return o;
}

std::string hex(const std::string& bytes) {
  std::ostringstream out;
  for (unsigned char c : bytes) out << std::hex << (c < 16 ? "0" : "") << int(c) << ' ';
  return out.str();
}

// ---- the usage text: one test per command line, so that ctest -j runs their pauses at once ----

struct usage_case {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const usage_case& c, std::ostream* out) { *out << c.name; }

class Usage : public ::testing::TestWithParam<usage_case> {};

TEST_P(Usage, BannerPauseAndUsageTextByteForByte) {
  trace_file trace;
  const auto t = twtest::run_redirected(TWECHO, "", run_with(GetParam().args, 0, "", &trace));
  EXPECT_EQ(t.out, banner + usage);
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.status, 0);
  EXPECT_TRUE(trace.lines().empty()) << "the driver was touched";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Usage,
    ::testing::Values(usage_case{"empty", {}},
                      usage_case{"port_only", {"1"}},
                      usage_case{"no_text", {"1", "38400"}},
                      usage_case{"one_trailing_blank", {"1 38400 "}},
                      usage_case{"trailing_blank_as_word", {"1", "38400", ""}},
                      usage_case{"two_blanks_before_rate", {"1  38400 hi"}},
                      usage_case{"port_0", {"0", "38400", "hi"}},
                      usage_case{"port_5", {"5", "38400", "hi"}},
                      usage_case{"port_minus_1", {"-1", "38400", "hi"}},
                      usage_case{"port_x", {"x", "38400", "hi"}},
                      usage_case{"tab_is_not_a_blank", {"1\t38400 hi"}}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- sending on a pty pair ----

struct sent {
  twtest::transcript run;
  std::string line;          // what arrived on the other end
  int flushes_before_data;   // packet-mode status bits seen before the first byte
  termios settings;          // the line's settings afterwards
  std::vector<std::string> calls;
  std::string device;
};

// Runs twecho with COMn on a fresh pty pair that starts raw at 9600 with two stop bits and with
// unread bytes waiting for the program.
// The line at 9600 baud, two stop bits; with cooked set, as a terminal would have it: output
// processing (LF sent as CR LF) and input processing on.
sent send_on(int com, std::vector<std::string> args, bool cooked = false) {
  line_pair pair;
  pair.set_other_line();
  if (cooked) {
    termios t = pair.settings();
    t.c_oflag |= OPOST | ONLCR;
    t.c_iflag |= ICRNL | IXON;
    t.c_lflag |= ICANON | ISIG | IEXTEN;
    pair.set(t);
  }
  EXPECT_EQ(::write(pair.master(), "stale", 5), 5);
  trace_file trace;
  pair.start_reading(true);
  sent s;
  s.run = twtest::run_redirected(TWECHO, "", run_with(std::move(args), com, pair.path(), &trace));
  pair.stop_reading();
  s.line = pair.received();
  s.flushes_before_data = pair.control_before_data() & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE);
  s.settings = pair.settings();
  s.calls = trace.lines();
  s.device = pair.path();
  char c;
  EXPECT_EQ(::read(pair.slave(), &c, 1), -1) << "bytes received before the run were not purged";
  return s;
}

std::vector<std::string> calls_for(int port, const std::string& device, const std::string& line,
                                   std::size_t count) {
  const std::string p = "port=" + std::to_string(port);
  return {"fossil_init " + p + " device=" + device + " status=0",
          "fossil_set_line " + p + " " + line,
          "fossil_purge_input " + p,
          "fossil_purge_output " + p,
          "fossil_set_dtr " + p + " state=1 (no modem lines)",
          "fossil_write_block " + p + " count=" + std::to_string(count) +
              " taken=" + std::to_string(count),
          "fossil_flush_output " + p,
          "fossil_deinit " + p};
}

void expect_raw_8n1(const termios& t, speed_t speed) {
  EXPECT_EQ(cfgetospeed(&t), speed);
  EXPECT_EQ(cfgetispeed(&t), speed);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST(Send, Com1At38400PutsTheFramedTextOnARawLine) {
  const sent s = send_on(1, {"1", "38400", "hi"});
  EXPECT_EQ(hex(s.line), hex("\r\n\r\nhi\r\n"));
  EXPECT_EQ(s.run.out, banner) << "written after the banner";
  EXPECT_EQ(s.run.err, "");
  EXPECT_EQ(s.run.status, 0);
  expect_raw_8n1(s.settings, B38400);
  EXPECT_EQ(s.flushes_before_data, TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE);
  ASSERT_EQ(s.calls.size(), 8u);
  EXPECT_EQ(s.calls, calls_for(0, s.device,
                               "rate=38400 parity=0 word_length=3 stop_bits=0 line_control=23h", 8));
}

TEST(Send, Com4At19200) {
  const sent s = send_on(4, {"4 19200 hi"});
  EXPECT_EQ(hex(s.line), hex("\r\n\r\nhi\r\n"));
  EXPECT_EQ(s.run.out, banner);
  expect_raw_8n1(s.settings, B19200);
  ASSERT_FALSE(s.calls.empty());
  EXPECT_EQ(s.calls[0].rfind("fossil_init port=3 ", 0), 0u) << s.calls[0];
  ASSERT_GE(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[1],
            "fossil_set_line port=3 rate=19200 parity=0 word_length=3 stop_bits=0 "
            "line_control=03h");
}

TEST(Send, PortWord2abcMeansCom2) {
  const sent s = send_on(2, {"2abc", "300", "hi"});
  EXPECT_EQ(hex(s.line), hex("\r\n\r\nhi\r\n"));
  expect_raw_8n1(s.settings, B300);
  ASSERT_FALSE(s.calls.empty());
  EXPECT_EQ(s.calls[0].rfind("fossil_init port=1 ", 0), 0u) << s.calls[0];
}

TEST(Send, PortNumberIsTheLow16BitsOfTheNumberRead) {
  const sent s = send_on(2, {"65538", "300", "hi"});  // 10002h: COM2
  EXPECT_EQ(hex(s.line), hex("\r\n\r\nhi\r\n"));
  EXPECT_EQ(s.run.out, banner);
  ASSERT_FALSE(s.calls.empty());
  EXPECT_EQ(s.calls[0].rfind("fossil_init port=1 ", 0), 0u) << s.calls[0];
}

TEST(Send, BlanksAndEveryByteOfTheTextArriveUnchanged) {
  // Two blanks after the rate: the text begins with one. Inner and trailing blanks, tabs, bytes
  // above 127 and control bytes go out as they stand.
  const std::string text = " two  blanks\t\x1b[1m\xe3\x8e\x01 end  ";
  const sent s = send_on(1, {"1", "38400", text});
  EXPECT_EQ(hex(s.line), hex("\r\n\r\n" + text + "\r\n"));
  EXPECT_EQ(s.run.out, banner);
}

TEST(Send, RateNotInTheTableSendsRaw8N1AtThePreviousRateWithAWarning) {
  // On a line whose settings translate line ends, no byte is added or changed either.
  const sent s = send_on(1, {"1", "1234", "hi"}, true);
  EXPECT_EQ(hex(s.line), hex("\r\n\r\nhi\r\n"));
  EXPECT_EQ(s.run.out, banner);
  EXPECT_NE(s.run.err.find("twecho: COM1: 1234 baud is not a rate"), std::string::npos)
      << s.run.err;
  EXPECT_EQ(s.run.status, 0);
  // The rate as it was before the run (9600 baud); the line raw 8N1.
  expect_raw_8n1(s.settings, B9600);
  ASSERT_GE(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[1],
            "fossil_set_line port=0 rate=1234 parity=0 word_length=3 stop_bits=0 (rate not in "
            "the table, rate=65535)");
}

// The flush waits for the line within its limit without a thread of its own, which could
// outlive the port it drains: the whole run, traced, makes no thread at all.
TEST(Send, FlushMakesNoThread) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "needs strace";
  line_pair pair;
  pair.start_reading();
  char log[] = "/tmp/twecho-strace-XXXXXX";
  const int fd = ::mkstemp(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  twtest::run_options o = run_with({}, 1, pair.path());
  o.args = {"-f", "-qq", "-o", log, "-e", "trace=clone,clone3,fork,vfork", TWECHO, "1",
            "38400", "hi"};
  const twtest::transcript t = twtest::run_redirected(strace, "", o);
  pair.stop_reading();
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(hex(pair.received()), hex("\r\n\r\nhi\r\n"));
  std::ifstream in(log);
  std::stringstream calls;
  calls << in.rdbuf();
  ::unlink(log);
  EXPECT_EQ(calls.str(), "") << "threads made";
}

// The entries of a directory in /proc, where processes and descriptors come and go while it is
// read: without exceptions, and nothing for a directory that has gone.
std::vector<std::filesystem::path> entries(const std::string& dir) {
  std::vector<std::filesystem::path> all;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error))
    all.push_back(it->path());
  return all;
}

// A file in /proc, or "" once its process has gone (a read then fails with ESRCH, which the
// streams of the C++ library may throw for).
std::string proc_file(const std::filesystem::path& path) {
  std::string all;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, size_t(n));
  ::close(fd);
  return all;
}

// The twecho processes this process started, by pid.
std::vector<pid_t> our_senders() {
  std::vector<pid_t> found;
  for (const auto& path : entries("/proc")) {
    const std::string name = path.filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file(path / "stat");
    // "PID (COMM) STATE PPID ...": the command may hold blanks, so read after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(twecho)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

bool has_open(pid_t pid, const std::string& device) {
  std::error_code ignored;
  for (const auto& path : entries("/proc/" + std::to_string(pid) + "/fd"))
    if (std::filesystem::read_symlink(path, ignored) == device) return true;
  return false;
}

// The pid that holds a flock on the device, from /proc/locks; 0 for none.
pid_t lock_holder(const std::string& device) {
  struct stat st{};
  if (::stat(device.c_str(), &st) != 0) return 0;
  std::istringstream in(proc_file("/proc/locks"));
  for (std::string line; std::getline(in, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4711 00:18:3 0 EOF"
    std::istringstream words(line);
    std::string number, kind, mode, access, where;
    pid_t pid = 0;
    if (!(words >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    const auto inode = where.substr(where.rfind(':') + 1);
    if (inode == std::to_string(st.st_ino)) return pid;
  }
  return 0;
}

TEST(Send, TwoSendersOnOneLineNeverMix) {
  // Texts larger than the pty holds, and longer than a 16-bit count could say. Nobody reads the
  // line at first, so the sender that gets the port first is stuck in the middle of its text
  // when the other one is ready to send.
  const std::string a(70000, 'a'), b(70000, 'b');
  const std::string framed_a = "\r\n\r\n" + a + "\r\n", framed_b = "\r\n\r\n" + b + "\r\n";
  line_pair pair;
  twtest::transcript first, second;
  std::thread one([&] {
    first = twtest::run_redirected(TWECHO, "", run_with({"1", "38400", a}, 1, pair.path()));
  });
  std::thread two([&] {
    second = twtest::run_redirected(TWECHO, "", run_with({"1", "38400", b}, 1, pair.path()));
  });
  // Lined up: one sender holds the lock and has filled the line, the other has the device open
  // and sleeps between tries of the lock.
  pid_t holder = 0, waiter = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiter == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto senders = our_senders();
    int queued = 0;
    if (senders.size() != 2 || ::ioctl(pair.master(), FIONREAD, &queued) != 0 || queued == 0)
      continue;
    holder = lock_holder(pair.path());
    const pid_t other = holder == senders[0] ? senders[1] : senders[0];
    if ((holder == senders[0] || holder == senders[1]) && has_open(other, pair.path()))
      waiter = other;
  }
  EXPECT_NE(waiter, 0) << "the two senders never lined up";
  // On a pty the next sender's purge of its output also drops what the line's other end has
  // not read yet (a UART has sent it by then): the waiter is held until the first text is all
  // in, so that the check is of the lock, not of how fast this process reads.
  if (waiter != 0) ::kill(waiter, SIGSTOP);
  pair.start_reading();
  while (waiter != 0 && pair.received_size() < framed_a.size() &&
         std::chrono::steady_clock::now() < give_up + std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (waiter != 0) ::kill(waiter, SIGCONT);
  one.join();
  two.join();
  pair.stop_reading();
  const std::string got = pair.received();
  EXPECT_EQ(got.size(), framed_a.size() + framed_b.size());
  EXPECT_TRUE(got == framed_a + framed_b || got == framed_b + framed_a)
      << "the two texts were mixed or cut";
  EXPECT_EQ(first.err + second.err, "");
}

// ---- the driver-error path ----

void expect_driver_error(const twtest::transcript& t, const trace_file& trace,
                         const std::string& reason) {
  EXPECT_EQ(t.out, banner + driver_error);
  EXPECT_NE(t.err.find(reason), std::string::npos) << t.err;
  EXPECT_EQ(t.status, 0);
  const auto calls = trace.lines();
  ASSERT_EQ(calls.size(), 1u) << "a driver call after the failed initialisation";
  EXPECT_EQ(calls[0].rfind("fossil_init port=0 ", 0), 0u) << calls[0];
}

TEST(DriverError, MissingDevice) {
  trace_file trace;
  const auto t = twtest::run_redirected(
      TWECHO, "", run_with({"1", "38400", "hi"}, 1, "/nonexistent/ttyUSB9", &trace));
  expect_driver_error(t, trace, "twecho: COM1: /nonexistent/ttyUSB9 does not exist");
}

TEST(DriverError, DeviceThatIsNotATerminal) {
  trace_file trace;
  char plain[] = "/tmp/twecho-plain-XXXXXX";
  const int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto t =
      twtest::run_redirected(TWECHO, "", run_with({"1", "38400", "hi"}, 1, plain, &trace));
  expect_driver_error(t, trace, std::string("twecho: COM1: ") + plain + " is not a serial device");
  std::ifstream in(plain);
  EXPECT_EQ(in.peek(), EOF) << "the plain file was written to";
  ::unlink(plain);
}

// Root passes every permission check, so as root the program runs as the user nobody
// (setpriv); otherwise the test's own user is shut out by the mode.
twtest::transcript run_shut_out(const line_pair& pair, mode_t mode_for_nobody,
                                mode_t mode_for_owner, const trace_file& trace) {
  auto options = run_with({"1", "38400", "hi"}, 1, pair.path(), &trace);
  std::string program = TWECHO;
  if (::geteuid() == 0) {
    EXPECT_EQ(::chmod(pair.path().c_str(), mode_for_nobody), 0);
    options.args.insert(options.args.begin(),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", TWECHO});
    program = "/usr/bin/setpriv";
  } else {
    EXPECT_EQ(::chmod(pair.path().c_str(), mode_for_owner), 0);
  }
  return twtest::run_redirected(program, "", options);
}

// The hint names the group that may use the device, not a group it does not belong to: a pty
// belongs to the group tty, a serial port to dialout.
TEST(DriverError, DeviceWithoutPermission) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "running as root without setpriv";
  struct stat st{};
  {
    // Only its owner may open it: no group to join.
    line_pair pair;
    ASSERT_EQ(::stat(pair.path().c_str(), &st), 0);
    trace_file trace;
    const auto t = run_shut_out(pair, 0600, 0, trace);
    expect_driver_error(t, trace, "twecho: COM1: " + pair.path() + ": permission denied");
    EXPECT_EQ(t.err.find("dialout"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("usermod"), std::string::npos) << t.err;
  }
  // A group that may read and write it: the group a serial port has, given to the pty as root;
  // otherwise the pty's own (tty).
  line_pair pair;
  const group* g = ::geteuid() == 0 ? ::getgrnam("dialout") : ::getgrgid(st.st_gid);
  if (g == nullptr || g->gr_gid == 0) GTEST_SKIP() << "no group other than root to give the device";
  const std::string group_name = g->gr_name;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(pair.path().c_str(), uid_t(-1), g->gr_gid), 0);
  }
  trace_file trace;
  const auto t = run_shut_out(pair, 0660, 0060, trace);
  expect_driver_error(t, trace, "twecho: COM1: " + pair.path() + ": permission denied");
  EXPECT_NE(t.err.find("the group " + group_name + " may use it"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("sudo usermod -a -G " + group_name + " $USER"), std::string::npos) << t.err;
}

// ---- on a terminal ----

TEST(Terminal, DriverErrorClearsTheScreenRingsAndExplains) {
  twtest::pty_session s(TWECHO, run_with({"1", "38400", "hi"}, 1, "/nonexistent/ttyUSB9"));
  ASSERT_TRUE(s.wait_for_text("Error Initializing Fossil!!", 8000)) << s.screen_text();
  ASSERT_TRUE(s.wait_exit(5000));
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.row_text(1), "Error Initializing Fossil!! Check config.sys!");
  EXPECT_EQ(s.row_text(2).rfind("twecho: COM1: /nonexistent/ttyUSB9 does not exist", 0), 0u)
      << s.screen_text();
  EXPECT_EQ(s.screen_text().find("Tidewire Serial Echo"), std::string::npos) << "not cleared";
  EXPECT_NE(s.output().find('\a'), std::string::npos) << "no bell";
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

// The pause lasts 53 to 54 ticks of the PC's clock (18.2 a second) from its start, which comes
// after the program started.
constexpr auto whole_pause = std::chrono::milliseconds(2900);

TEST(Terminal, KeyDuringThePauseEndsIt) {
  const auto started = std::chrono::steady_clock::now();
  twtest::pty_session s(TWECHO, run_with({}));
  ASSERT_TRUE(s.wait_for_text("Usable with com ports 1-4"));
  // Into the pause, past the moment it drops the keys typed before it: the program waits.
  ASSERT_TRUE(s.wait_blocked_in_poll()) << s.screen_text();
  s.send("x");
  // The usage text before the pause could have run out by itself: the key cut it short.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started + whole_pause - std::chrono::steady_clock::now());
  EXPECT_TRUE(s.wait_for_text("Usage: twecho", int(std::max<int64_t>(left.count(), 0))))
      << s.screen_text();
  ASSERT_TRUE(s.wait_exit(5000));
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(Terminal, KeyTypedBeforeTheStartDoesNotShortenThePause) {
  const auto started = std::chrono::steady_clock::now();
  auto options = run_with({});
  options.typed_ahead = "x";
  twtest::pty_session s(TWECHO, options);
  ASSERT_TRUE(s.wait_for_text("Usable with com ports 1-4"));
  // With the key still there, the pause would not wait at all.
  EXPECT_TRUE(s.wait_blocked_in_poll()) << "the key ended the pause";
  EXPECT_TRUE(s.wait_for_text("Usage: twecho", 8000)) << s.screen_text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, whole_pause) << "the pause was cut short";
  ASSERT_TRUE(s.wait_exit(5000));
  EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
