#include "fosscomm_shared.h"

#include "fosscomm.h"

#include <cstdio>
#include <cstdlib>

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

std::string hex_byte(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02Xh", value & 0xFFu);
  return buffer;
}

std::string device_setting(int16_t port) {
  const std::string variable = "TIDEWIRE_" + com_name(port);
  const char* named = std::getenv(variable.c_str());
  return named != nullptr ? named : "";
}

void trace(const std::string& line) {
  const char* file = std::getenv("TIDEWIRE_FOSSIL_TRACE");
  if (file == nullptr || *file == '\0') return;
  std::FILE* out = std::fopen(file, "ab");
  if (out == nullptr) return;
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), out);
  std::fclose(out);
}

int rate_code(uint16_t rate) {
  const rate_row* row = rate_table;
  while (row->rate != end_of_table && row->rate != rate) ++row;
  return row->rate == end_of_table ? -1 : row->code;
}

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

}  // namespace fosscomm::shared
