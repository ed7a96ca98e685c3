// FossComm on Windows: COMn is the communications device \\.\COMn, opened for this program alone.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fosscomm.h"
#include "fosscomm_shared.h"

namespace fosscomm {
namespace {

using shared::com_name;
using shared::hex_byte;
using shared::port_word;
using shared::trace;
using shared::valid;
using steady = std::chrono::steady_clock;

struct port_state {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string device;
  uint8_t line_control = 0;
  std::vector<std::string> notes;
};
port_state ports[shared::port_count];

port_state* open_port(int16_t port) {
  if (!valid(port) || ports[port].handle == INVALID_HANDLE_VALUE) return nullptr;
  return &ports[port];
}

int ms_since(steady::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// The system's own sentence for an error, without its line end.
std::string error_text(DWORD error) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer != nullptr ? std::string(buffer, n) : "";
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(error);
  return text;
}

std::string open_failure(int16_t port, const std::string& device, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return shared::no_such_device(port, device);
    default:
      return com_name(port) + ": " + device + ": " + error_text(error);
  }
}

// A port that another program has open answers "access denied" (a communications device is
// never shared) or "sharing violation" (a file or pipe named in TIDEWIRE_COMn).
bool held_by_another(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

// Puts the device into the state the line-control byte asks for: bytes pass unchanged in both
// directions (binary, no NUL stripping, no error character), no carrier or DSR needed, DTR up,
// and the flow control the device had.
bool apply_line_control(HANDLE h, uint8_t line_control, bool keep_rate = false) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return false;
  if (!keep_rate) dcb.BaudRate = shared::rate_of(line_control);
  dcb.ByteSize = BYTE(5 + (line_control & 0x03u));
  switch ((line_control >> 3) & 0x03u) {
    case 1: dcb.Parity = ODDPARITY; break;
    case 3: dcb.Parity = EVENPARITY; break;
    default: dcb.Parity = NOPARITY; break;
  }
  // Two stop bits with five data bits are one and a half, as on the PC's UART.
  if (line_control & 0x04u)
    dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  else
    dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = dcb.Parity != NOPARITY;
  dcb.fNull = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  return SetCommState(h, &dcb) != 0;
}

// Sets how long one WriteFile may wait for the line, so that a write gives up on a dead line.
void limit_writes(HANDLE h, int limit_ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return what has arrived
  timeouts.WriteTotalTimeoutConstant = DWORD(std::max(limit_ms, 1));
  SetCommTimeouts(h, &timeouts);
}

// Bytes the driver holds that have not been sent, or -1 when it cannot tell.
long queued_output(HANDLE h) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(h, &errors, &status)) return -1;
  return long(status.cbOutQue);
}

// FlushFileBuffers with a time limit: a line held by flow control could keep it waiting for ever.
bool flush_within(HANDLE h, int limit_ms) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([h, finished] {
    FlushFileBuffers(h);
    finished->set_value();
  }).detach();
  return done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
}

}  // namespace

std::string fossil_device(int16_t port) {
  std::string named = shared::device_setting(port);
  if (!named.empty()) return named;
  return "\\\\.\\COM" + std::to_string(port + 1);
}

void fossil_init(int16_t port, int16_t& status) {
  status = -1;
  if (!valid(port)) {
    trace("fossil_init " + port_word(port) + " status=-1 (no such port)");
    return;
  }
  port_state& p = ports[port];
  if (p.handle != INVALID_HANDLE_VALUE) {
    status = 0;
    trace("fossil_init " + port_word(port) + " status=0 (already open)");
    return;
  }
  p.device = fossil_device(port);
  const std::wstring name = wide(p.device);
  // Opened with no sharing: the port is this program's for the whole run, which keeps two
  // senders from mixing their bytes on one line. A second sender waits for the first to finish.
  const auto start = steady::now();
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (!held_by_another(error)) {
      p.notes.push_back(open_failure(port, p.device, error));
      trace("fossil_init " + port_word(port) + " device=" + p.device + " status=-1 (" +
            error_text(error) + ")");
      return;
    }
    if (ms_since(start) >= lock_wait_limit_ms) {
      p.notes.push_back(shared::busy_after_the_wait(port, p.device));
      trace("fossil_init " + port_word(port) + " device=" + p.device + " status=-1 (busy)");
      return;
    }
    Sleep(20);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
    CloseHandle(h);
    p.notes.push_back(shared::not_a_serial_device(port, p.device));
    trace("fossil_init " + port_word(port) + " device=" + p.device +
          " status=-1 (not a communications device)");
    return;
  }
  limit_writes(h, write_stall_limit_ms);
  p.handle = h;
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
      const uint8_t codes = shared::line_control_for(0, parity, word_length, stop_bits);
      if (!apply_line_control(p->handle, codes, true)) {
        p->notes.push_back(com_name(port) + ": " + p->device +
                           ": the line settings could not be made (" +
                           error_text(GetLastError()) + ")");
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
  if (!apply_line_control(p->handle, line_control)) {
    const std::string why = error_text(GetLastError());
    p->notes.push_back(com_name(port) + ": " + p->device +
                       ": the line settings could not be made (" + why + ")");
    trace(call + " line_control=" + hex_byte(line_control) + " (" + why + ")");
    return;
  }
  trace(call + " line_control=" + hex_byte(line_control));
}

void fossil_purge_input(int16_t port) {
  if (port_state* p = open_port(port)) PurgeComm(p->handle, PURGE_RXABORT | PURGE_RXCLEAR);
  trace("fossil_purge_input " + port_word(port));
}

void fossil_purge_output(int16_t port) {
  if (port_state* p = open_port(port)) PurgeComm(p->handle, PURGE_TXABORT | PURGE_TXCLEAR);
  trace("fossil_purge_output " + port_word(port));
}

void fossil_set_dtr(int16_t port, uint16_t& dtr_state) {
  std::string outcome;
  if (port_state* p = open_port(port)) {
    if (!EscapeCommFunction(p->handle, dtr_state != 0 ? SETDTR : CLRDTR)) {
      // A device without modem lines (a virtual port) has nothing to raise.
      outcome = " (no modem lines: " + error_text(GetLastError()) + ")";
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
  DWORD error = 0;
  if (p != nullptr) {
    // Pieces small enough that a slow line still takes one well within the limit; each write
    // waits at most what is left of the limit since the line last took a byte.
    constexpr std::size_t piece = 256;
    auto last_progress = steady::now();
    while (taken < wanted) {
      const int left_ms = write_stall_limit_ms - ms_since(last_progress);
      if (left_ms <= 0) break;
      limit_writes(p->handle, left_ms);
      DWORD written = 0;
      const DWORD n = DWORD(std::min(piece, wanted - taken));
      if (!WriteFile(p->handle, data.data() + taken, n, &written, nullptr)) {
        error = GetLastError();
        if (error != ERROR_TIMEOUT && error != ERROR_COUNTER_TIMEOUT) {
          taken += written;
          break;
        }
        error = 0;
      }
      if (written > 0) {
        taken += written;
        last_progress = steady::now();
      }
    }
    limit_writes(p->handle, write_stall_limit_ms);
    if (taken < wanted) {
      const std::string why = error != 0 ? error_text(error)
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
  // Watch the driver's queue empty while it makes progress; then let FlushFileBuffers wait for
  // the last bytes in the hardware, again with a limit.
  bool stalled = false;
  long last_queued = -1;
  auto last_progress = steady::now();
  for (;;) {
    const long queued = queued_output(p->handle);
    if (queued <= 0) break;
    if (queued != last_queued) {
      last_queued = queued;
      last_progress = steady::now();
    } else if (ms_since(last_progress) >= write_stall_limit_ms) {
      stalled = true;
      break;
    }
    Sleep(5);
  }
  if (!stalled && flush_within(p->handle, write_stall_limit_ms)) {
    trace("fossil_flush_output " + port_word(port));
    return;
  }
  const long left = queued_output(p->handle);
  PurgeComm(p->handle, PURGE_TXABORT | PURGE_TXCLEAR);  // also ends a flush still waiting
  p->notes.push_back(com_name(port) + ": " + p->device + ": " +
                     (left > 0 ? std::to_string(left) + " bytes" : std::string("the last bytes")) +
                     " could not be sent (the line stopped sending) and were dropped");
  trace("fossil_flush_output " + port_word(port) + " (stalled, " + std::to_string(left) +
        " bytes dropped)");
}

void fossil_deinit(int16_t port) {
  if (port_state* p = open_port(port)) {
    // DTR was set to stay up (DTR_CONTROL_ENABLE); closing the handle lets the next program in.
    CloseHandle(p->handle);
    p->handle = INVALID_HANDLE_VALUE;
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
