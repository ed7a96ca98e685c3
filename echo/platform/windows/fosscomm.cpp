// FossComm's device calls on Windows: COMn is the communications device \\.\COMn, opened for
// this program alone.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fosscomm.h"
#include "fosscomm_device.h"
#include "fosscomm_shared.h"

namespace fosscomm::device {
namespace {

using shared::com_name;
using shared::ms_since;
using steady = std::chrono::steady_clock;

HANDLE handle_of(native_handle h) { return reinterpret_cast<HANDLE>(h); }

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

// Bytes pass unchanged in both directions (binary, no NUL stripping, no error character), no
// carrier or DSR needed, DTR up, and the flow control the device had.
bool set_line(HANDLE h, uint8_t line_control, bool keep_rate) {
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

}  // namespace

std::string default_device(int16_t port) { return "\\\\.\\COM" + std::to_string(port + 1); }

opened open(int16_t port, const std::string& device) {
  opened result;
  const std::wstring name = wide(device);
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
      result.note = open_failure(port, device, error);
      result.why = error_text(error);
      return result;
    }
    if (ms_since(start) >= lock_wait_limit_ms) {
      result.note = shared::busy_after_the_wait(port, device);
      result.why = "busy";
      return result;
    }
    Sleep(20);
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
    CloseHandle(h);
    result.note = shared::not_a_serial_device(port, device);
    result.why = "not a communications device";
    return result;
  }
  limit_writes(h, write_stall_limit_ms);
  result.handle = reinterpret_cast<native_handle>(h);
  return result;
}

std::string apply_line_control(native_handle h, uint8_t line_control, bool keep_rate) {
  if (set_line(handle_of(h), line_control, keep_rate)) return "";
  return error_text(GetLastError());
}

void purge_input(native_handle h) { PurgeComm(handle_of(h), PURGE_RXABORT | PURGE_RXCLEAR); }

// Also ends a FlushFileBuffers still waiting.
void purge_output(native_handle h) { PurgeComm(handle_of(h), PURGE_TXABORT | PURGE_TXCLEAR); }

std::string set_dtr(native_handle h, bool up) {
  if (EscapeCommFunction(handle_of(h), up ? SETDTR : CLRDTR)) return "";
  // A device without modem lines (a virtual port) has nothing to raise.
  return " (no modem lines: " + error_text(GetLastError()) + ")";
}

std::size_t write_some(native_handle h, const char* data, std::size_t size, int wait_ms,
                       std::string& error) {
  // Pieces small enough that a slow line still takes one well within the limit.
  constexpr std::size_t piece = 256;
  limit_writes(handle_of(h), wait_ms);
  DWORD written = 0;
  if (!WriteFile(handle_of(h), data, DWORD(std::min(piece, size)), &written, nullptr)) {
    const DWORD e = GetLastError();
    if (e != ERROR_TIMEOUT && e != ERROR_COUNTER_TIMEOUT) error = error_text(e);
  }
  return written;
}

void writes_done(native_handle h) { limit_writes(handle_of(h), write_stall_limit_ms); }

long queued_output(native_handle h) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle_of(h), &errors, &status)) return -1;
  return long(status.cbOutQue);
}

// FlushFileBuffers with a time limit: a line held by flow control could keep it waiting for ever.
bool drained_within(native_handle h, int limit_ms) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([h = handle_of(h), finished] {
    FlushFileBuffers(h);
    finished->set_value();
  }).detach();
  return done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
}

// DTR was set to stay up (DTR_CONTROL_ENABLE); closing the handle lets the next program in.
void close(native_handle h) { CloseHandle(handle_of(h)); }

}  // namespace fosscomm::device
