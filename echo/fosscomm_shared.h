// The parts of FossComm that are the same on every system: the rate table, the line-control
// byte, the port names, the texts of the notes for standard error and the trace of driver calls.
// fosscomm_shared.cpp also holds the fossil_* operations themselves; the device code
// (platform/posix/fosscomm.cpp, platform/windows/fosscomm.cpp) is behind fosscomm_device.h and
// uses these too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fosscomm::shared {

constexpr int port_count = 4;

bool valid(int16_t port);  // 0..3
std::string com_name(int16_t port);   // "COM1" for port 0
std::string port_word(int16_t port);  // "port=0", as the trace writes it
std::string hex_byte(unsigned value);  // "E3h"

// TIDEWIRE_COMn when it is set and not empty, else "".
std::string device_setting(int16_t port);

// Appends one line to the file TIDEWIRE_FOSSIL_TRACE names, when it names one.
void trace(const std::string& line);

// The rate code (bits 7-5 of the line-control byte) of a rate in the table, or -1.
int rate_code(uint16_t rate);
// The rate in bits per second that a line-control byte's rate code stands for.
uint32_t rate_of(uint8_t line_control);
// The line-control byte for a rate code and the FOSSIL parity, word-length and stop-bit fields.
uint8_t line_control_for(int rate_code, uint16_t parity, uint16_t word_length, uint16_t stop_bits);
// The note for a rate that is not in the table.
std::string rate_refused(int16_t port, int32_t baud_rate);

// The notes both systems give when a port cannot be opened.
std::string no_such_device(int16_t port, const std::string& device);
std::string not_a_serial_device(int16_t port, const std::string& device);
std::string busy_after_the_wait(int16_t port, const std::string& device);

// Milliseconds of the steady clock since the given time.
int ms_since(std::chrono::steady_clock::time_point since);

}  // namespace fosscomm::shared
