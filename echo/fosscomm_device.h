// The device calls FossComm makes, one set per system (platform/posix/fosscomm.cpp: a terminal
// device; platform/windows/fosscomm.cpp: a communications device). Everything around them (the
// per-port state, the rate lookup, the notes, the trace and the loops of fossil_write_block and
// fossil_flush_output) is the same on every system and lives in fosscomm_shared.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fosscomm::device {

// A file descriptor on POSIX, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE there) when closed.
using native_handle = std::intptr_t;
constexpr native_handle no_handle = -1;

// The device that stands for the port when TIDEWIRE_COMn does not name one.
std::string default_device(int16_t port);

// Opens the device for this program alone, waiting up to lock_wait_limit_ms for another
// program that holds it. On failure the handle is no_handle, note is the sentence for standard
// error and why the short reason for the trace.
struct opened {
  native_handle handle = no_handle;
  std::string note;
  std::string why;
};
opened open(int16_t port, const std::string& device);

// Puts the device into the state the line-control byte asks for (with keep_rate, at the rate
// it has). Returns "" when done, else the system's reason.
std::string apply_line_control(native_handle h, uint8_t line_control, bool keep_rate);

void purge_input(native_handle h);
void purge_output(native_handle h);

// Raises or lowers DTR. Returns "" when done, else what the trace adds, such as
// " (no modem lines)".
std::string set_dtr(native_handle h, bool up);

// Hands the device up to size bytes, waiting at most wait_ms for room. Returns how many it took;
// error is set (and the write ends) when the device refused for another reason than a full line.
std::size_t write_some(native_handle h, const char* data, std::size_t size, int wait_ms,
                       std::string& error);
// Called once after the writes of one fossil_write_block.
void writes_done(native_handle h);

// Bytes the driver holds that have not been sent, or -1 when it cannot tell.
long queued_output(native_handle h);
// Waits, within the limit, for the last bytes to leave the hardware; true when they have or the
// device cannot tell.
bool drained_within(native_handle h, int limit_ms);

// Leaves DTR up after the close (no hang-up) and closes the device.
void close(native_handle h);

}  // namespace fosscomm::device
