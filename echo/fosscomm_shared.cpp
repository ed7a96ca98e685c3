/*
 * Runs the serial operations on a fixed array of port slots and leaves the system calls to the
 * device functions. fossil_init puts a handle into a slot; the operations after it find the slot
 * through open_port and skip the device work when the port is closed, until fossil_deinit takes
 * the handle out again. Problems gather as sentences in the slot and outlive the close, so they
 * can be fetched last. The slots are plain globals without a lock, so calls must not overlap
 * between threads.
 */
#include "fosscomm_shared.h"

#include "fosscomm.h"
#include "fosscomm_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace fosscomm::shared {
namespace {

// The rates the driver offers, each with its FOSSIL rate code (bits 7-5 of the line-control
// byte), closed by a row of two FFFFh words.
struct rate_row {
  uint16_t rate;
  uint16_t code;
};
constexpr rate_row rate_table[] = {
    {300, 0x40},   {600, 0x60},   {1200, 0x80},  {2400, 0xA0},   {4800, 0xC0},
    {9600, 0xE0},  {19200, 0x00}, {38400, 0x20}, {0xFFFF, 0xFFFF},
};
constexpr uint16_t end_of_table = 0xFFFF;

}  // namespace

bool valid(int16_t port) { return port >= 0 && port < port_count; }

std::string com_name(int16_t port) { return "COM" + std::to_string(port + 1); }

std::string port_word(int16_t port) { return "port=" + std::to_string(port); }

// The mask keeps the text at two digits and the h, so it fits the buffer whatever value comes in.
std::string hex_byte(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02Xh", value & 0xFFu);
  return buffer;
}

std::string device_setting(int16_t port) {
  const std::string variable = "TIDEWIRE_" + com_name(port);
  const char* named = std::getenv(variable.c_str());
  // getenv gives null for an unset variable, and a string must not be built from null. Unset and
  // empty thus look the same to callers.
  return named != nullptr ? named : "";
}

void trace(const std::string& line) {
  const char* file = std::getenv("TIDEWIRE_FOSSIL_TRACE");
  if (file == nullptr || *file == '\0') return;
  // Opening and closing for each line puts it in the file at once, so the trace survives a sudden
  // end. A file that cannot be opened costs the line but does not disturb the port operation.
  std::FILE* out = std::fopen(file, "ab");
  if (out == nullptr) return;
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), out);
  std::fclose(out);
}

int rate_code(uint16_t rate) {
  const rate_row* row = rate_table;
  while (row->rate != end_of_table && row->rate != rate) ++row;
  // A miss is -1 because 0 is a real code, that of 19200. Asking for FFFFh stops at the closing
  // row and is a miss too.
  return row->rate == end_of_table ? -1 : row->code;
}

// The inverse of rate_code, so it must change together with rate_table. The three code bits have
// eight values; seven are listed and the default is the eighth, 20h. E3h gives 9600.
uint32_t rate_of(uint8_t line_control) {
  switch (line_control & 0xE0u) {
    case 0x40: return 300;
    case 0x60: return 600;
    case 0x80: return 1200;
    case 0xA0: return 2400;
    case 0xC0: return 4800;
    case 0xE0: return 9600;
    case 0x00: return 19200;
    default: return 38400;
  }
}

// Parity goes to bits 4-3, stop bits to bit 2 and word length to bits 1-0; the masks keep a large
// value out of its neighbour's bits. 9600 (E0h) with parity 0, word length 3 and stop bits 0 gives
// E3h. The code is not masked, so a -1 from rate_code must be caught before the call.
uint8_t line_control_for(int code, uint16_t parity, uint16_t word_length, uint16_t stop_bits) {
  return static_cast<uint8_t>(static_cast<unsigned>(code) | ((parity & 3u) << 3) |
                              ((stop_bits & 1u) << 2) | (word_length & 3u));
}

std::string rate_refused(int16_t port, int32_t baud_rate) {
  return com_name(port) + ": " + std::to_string(baud_rate) +
         " baud is not a rate the port can be set to (300, 600, 1200, 2400, 4800, 9600, 19200 "
         "or 38400); the port keeps the rate it had";
}

std::string no_such_device(int16_t port, const std::string& device) {
  return com_name(port) + ": " + device + " does not exist (TIDEWIRE_" + com_name(port) +
         " can name the device to use)";
}

std::string not_a_serial_device(int16_t port, const std::string& device) {
  return com_name(port) + ": " + device + " is not a serial device";
}

std::string busy_after_the_wait(int16_t port, const std::string& device) {
  return com_name(port) + ": " + device + " is busy: another program kept it for " +
         std::to_string(lock_wait_limit_ms / 1000) + " seconds";
}

int ms_since(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}

}  // namespace fosscomm::shared

namespace fosscomm {
namespace {

using shared::com_name;
using shared::hex_byte;
using shared::ms_since;
using shared::port_word;
using shared::trace;
using shared::valid;
using steady = std::chrono::steady_clock;

// The handle alone decides whether a port is open; the other fields keep their values after a
// close.
struct port_state {
  device::native_handle handle = device::no_handle;
  std::string device;
  uint8_t line_control = 0;
  std::vector<std::string> notes;
};
port_state ports[shared::port_count];

// Checks the range before indexing, so null covers both a bad number and a closed port. The
// pointer leads into a static array and stays valid.
port_state* open_port(int16_t port) {
  if (!valid(port) || ports[port].handle == device::no_handle) return nullptr;
  return &ports[port];
}

std::string settings_failed(int16_t port, const port_state& p, const std::string& why) {
  return com_name(port) + ": " + p.device + ": the line settings could not be made (" + why + ")";
}

}  // namespace

std::string fossil_device(int16_t port) {
  std::string named = shared::device_setting(port);
  if (!named.empty()) return named;
  return device::default_device(port);
}

void fossil_init(int16_t port, int16_t& status) {
  // Failure is the starting value, so the early returns below need not set it.
  status = -1;
  if (!valid(port)) {
    trace("fossil_init " + port_word(port) + " status=-1 (no such port)");
    return;
  }
  port_state& p = ports[port];
  // A second open would overwrite the handle and lose the first one, so an open port is simply
  // reported as usable.
  if (p.handle != device::no_handle) {
    status = 0;
    trace("fossil_init " + port_word(port) + " status=0 (already open)");
    return;
  }
  // The name is stored even if the open fails; later notes use this copy and do not read the
  // environment again.
  p.device = fossil_device(port);
  device::opened o = device::open(port, p.device);
  if (o.handle == device::no_handle) {
    p.notes.push_back(std::move(o.note));
    trace("fossil_init " + port_word(port) + " device=" + p.device + " status=-1 (" + o.why + ")");
    return;
  }
  p.handle = o.handle;
  status = 0;
  trace("fossil_init " + port_word(port) + " device=" + p.device + " status=0");
}

void fossil_set_line(int16_t port, int32_t& baud_rate, uint16_t& parity, uint16_t& word_length,
                     uint16_t& stop_bits) {
  // Built first because baud_rate may be overwritten below, and the trace has to show the rate the
  // caller passed.
  const std::string call = "fossil_set_line " + port_word(port) +
                           " rate=" + std::to_string(baud_rate) +
                           " parity=" + std::to_string(parity) +
                           " word_length=" + std::to_string(word_length) +
                           " stop_bits=" + std::to_string(stop_bits);
  // 115200 becomes 49664, which is not in the table, while 66736 becomes 1200 and is accepted.
  const auto wanted = static_cast<uint16_t>(static_cast<uint32_t>(baud_rate) & 0xFFFFu);
  const int code = shared::rate_code(wanted);
  if (code < 0) {
    if (valid(port)) ports[port].notes.push_back(shared::rate_refused(port, baud_rate));
    baud_rate = 0xFFFF;
    // The rate stays as the port had it, but the line is raw with the codes asked for (8N1
    // for twecho): no byte is ever added or changed on the way out.
    if (port_state* p = open_port(port)) {
      // Code 0 only fills the rate bits here; passing true for keep_rate stops the device from
      // reading it as 19200.
      const uint8_t codes = shared::line_control_for(0, parity, word_length, stop_bits);
      const std::string why = device::apply_line_control(p->handle, codes, true);
      if (!why.empty()) p->notes.push_back(settings_failed(port, *p, why));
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
  const std::string why = device::apply_line_control(p->handle, line_control, false);
  if (!why.empty()) {
    p->notes.push_back(settings_failed(port, *p, why));
    trace(call + " line_control=" + hex_byte(line_control) + " (" + why + ")");
    return;
  }
  trace(call + " line_control=" + hex_byte(line_control));
}

void fossil_purge_input(int16_t port) {
  if (port_state* p = open_port(port)) device::purge_input(p->handle);
  trace("fossil_purge_input " + port_word(port));
}

void fossil_purge_output(int16_t port) {
  if (port_state* p = open_port(port)) device::purge_output(p->handle);
  trace("fossil_purge_output " + port_word(port));
}

void fossil_set_dtr(int16_t port, uint16_t& dtr_state) {
  std::string outcome;
  if (port_state* p = open_port(port))
    outcome = device::set_dtr(p->handle, dtr_state != 0);
  else
    outcome = " (port not open)";
  trace("fossil_set_dtr " + port_word(port) + " state=" + std::to_string(dtr_state) + outcome);
}

void fossil_write_block(int16_t port, std::size_t& count, const std::string& data) {
  // A count beyond the text is cut to its length, so the writes never read past the end of data.
  const std::size_t wanted = std::min(count, data.size());
  port_state* p = open_port(port);
  std::size_t taken = 0;
  std::string error;
  if (p != nullptr) {
    // Each write waits at most what is left of the limit since the line last took a byte, so
    // a dead line ends the block but a slow one does not.
    auto last_progress = steady::now();
    while (taken < wanted) {
      // If the last byte was taken 1200 ms ago, the next write may wait 3800 ms.
      const int left_ms = write_stall_limit_ms - ms_since(last_progress);
      if (left_ms <= 0) break;
      const std::size_t n =
          device::write_some(p->handle, data.data() + taken, wanted - taken, left_ms, error);
      // Bytes are counted before the error is looked at, so a write that reports both still adds
      // to taken.
      if (n > 0) {
        taken += n;
        last_progress = steady::now();
      }
      if (!error.empty()) break;
    }
    device::writes_done(p->handle);
    if (taken < wanted) {
      const std::string why = !error.empty() ? error
                                             : "the line took nothing for " +
                                                   std::to_string(write_stall_limit_ms / 1000) +
                                                   " seconds";
      p->notes.push_back(com_name(port) + ": " + p->device + ": " +
                         std::to_string(wanted - taken) + " of " + std::to_string(wanted) +
                         " bytes were not sent (" + why + ")");
    }
  }
  // Traced before count is overwritten, so the line shows the number asked for next to the number
  // taken.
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
  // Watch the driver's queue empty while it makes progress; then wait for the last bytes in
  // the hardware, again with a limit.
  bool stalled = false;
  // The loop leaves on -1 before comparing, so the first real queue length always differs and
  // starts the clock.
  long last_queued = -1;
  auto last_progress = steady::now();
  for (;;) {
    const long queued = device::queued_output(p->handle);
    // Both an empty queue (0) and one the driver cannot report (-1) end the watch; drained_within
    // decides the rest.
    if (queued <= 0) break;
    // A change in length restarts the limit: going from 400 to 380 counts as progress, while 380
    // seen for 5000 ms is a stall.
    if (queued != last_queued) {
      last_queued = queued;
      last_progress = steady::now();
    } else if (ms_since(last_progress) >= write_stall_limit_ms) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After a stall the second wait is skipped, so a dead line does not cost the limit twice.
  if (!stalled && device::drained_within(p->handle, write_stall_limit_ms)) {
    trace("fossil_flush_output " + port_word(port));
    return;
  }
  // Read before the purge, which would empty the queue and lose the number for the note.
  const long left = device::queued_output(p->handle);
  device::purge_output(p->handle);  // on Windows this also ends a flush still waiting
  p->notes.push_back(com_name(port) + ": " + p->device + ": " +
                     (left > 0 ? std::to_string(left) + " bytes" : std::string("the last bytes")) +
                     " could not be sent (the line stopped sending) and were dropped");
  trace("fossil_flush_output " + port_word(port) + " (stalled, " + std::to_string(left) +
        " bytes dropped)");
}

void fossil_deinit(int16_t port) {
  if (port_state* p = open_port(port)) {
    device::close(p->handle);
    // Resetting the handle makes a repeated close skip the device and lets a later fossil_init
    // open the port again.
    p->handle = device::no_handle;
  }
  trace("fossil_deinit " + port_word(port));
}

uint8_t fossil_line_control(int16_t port) { return valid(port) ? ports[port].line_control : 0; }

std::vector<std::string> fossil_take_notes(int16_t port) {
  if (!valid(port)) return {};
  std::vector<std::string> notes;
  // The swap leaves the slot's list empty, so each note is handed out once.
  notes.swap(ports[port].notes);
  return notes;
}

}  // namespace fosscomm
