// FossComm: the FOSSIL serial driver operations twecho uses, on a serial device (POSIX: a terminal
// device, platform/posix/fosscomm.cpp; Windows: a communications device, platform/windows/).
//
// Port numbers are FOSSIL numbers, 0 for COM1 to 3 for COM4. COMn is /dev/ttyS(n-1) (on Windows
// \\.\COMn) unless the environment variable TIDEWIRE_COMn names another device (a USB adapter,
// a pty). Each operation
// reads its inputs from the caller's variables and writes its results back into them.
//
// Problems the old driver interface had no way to report (why a port did not open, a rate
// outside the table, bytes the line did not take) are kept as plain sentences and handed out by
// fossil_take_notes, for the program to show on standard error.
//
// With TIDEWIRE_FOSSIL_TRACE=FILE every call and its arguments are appended to FILE, one line
// each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fosscomm {

// Opens and locks the port's device. status: 0 when it is a usable terminal device, else -1.
void fossil_init(int16_t port, int16_t& status);

// Sets rate and line. The low 16 bits of baud_rate, unsigned, are looked up in the rate table;
// a rate not in it changes nothing on the port and baud_rate becomes FFFFh.
void fossil_set_line(int16_t port, int32_t& baud_rate, uint16_t& parity, uint16_t& word_length,
                     uint16_t& stop_bits);

// Discards received bytes not yet read.
void fossil_purge_input(int16_t port);

// Discards bytes waiting to be sent.
void fossil_purge_output(int16_t port);

// dtr_state 1 raises DTR, 0 lowers it. A device without modem lines (a pty) has nothing to do.
void fossil_set_dtr(int16_t port, uint16_t& dtr_state);

// Hands the first count bytes of data to the device; count becomes the number it took. Gives up
// when the line takes nothing for write_stall_limit_ms.
void fossil_write_block(int16_t port, std::size_t& count, const std::string& data);

// Returns when every byte handed over has left, or when the line has sent nothing for
// write_stall_limit_ms (then what is left is discarded and noted).
void fossil_flush_output(int16_t port);

// Leaves DTR up after the close (no hang-up), releases the lock and closes the device.
void fossil_deinit(int16_t port);

// The device that stands for the port: TIDEWIRE_COMn when set and not empty, else /dev/ttyS(n-1)
// (on Windows \\.\COMn).
std::string fossil_device(int16_t port);

// The line-control byte the last successful fossil_set_line built for the port (0 before).
uint8_t fossil_line_control(int16_t port);

// The notes gathered for the port since the last call, oldest first.
std::vector<std::string> fossil_take_notes(int16_t port);

// How long the layer waits for another program's lock on the device before giving up.
constexpr int lock_wait_limit_ms = 10000;
// How long a write or flush waits on a line that takes no byte before giving up.
constexpr int write_stall_limit_ms = 5000;

}  // namespace fosscomm
