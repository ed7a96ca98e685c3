// twecho: sends one line of text out of a serial port, framed by line ends.
//   twecho <comport> <baud Rate> <Echoed Text>

#include <cstdint>
#include <string>

#include "command_line.h"
#include "console.h"
#include "fosscomm.h"

namespace {

// Tells on standard error, when the program ends, what the serial layer noticed.
void report_notes(int16_t port) {
  for (const std::string& note : fosscomm::fossil_take_notes(port)) tw::tell_at_end("twecho: " + note);
}

void show_usage() {
  tw::write_line("");
  tw::write_line("Usage: twecho <comport> <baud Rate> <Echoed Text>");
  tw::write_line("");
  tw::write_line("Example: twecho 1 38400 This text is echoed at 38400 baud thru com1");
  tw::write_line("");
}

}  // namespace

int main(int argc, char** argv) {
  tw::start_console(tw::console_kind::stream, argc, argv);

  tw::write_line("");
  tw::write_line("Tidewire Serial Echo Program v1.1");
  tw::write_line("        by the Tidewire developers");
  tw::write_line("");
  tw::write_line("Usable with com ports 1-4");
  tw::write_line("");
  tw::pause_for_key(3);

  const tw::text line_end = "\r\n";
  tw::text remainder = tw::command_tail();
  const tw::text port_word = twecho::split_word(remainder);
  auto port = static_cast<int16_t>(twecho::read_number(port_word));
  tw::text message_text = remainder;
  const tw::text baud_word = twecho::split_word(message_text);
  int32_t baud_rate = twecho::read_number(baud_word);

  if (remainder.empty() || port < 1 || port > 4 || baud_word.empty() || message_text.empty()) {
    show_usage();
    tw::end_program();
  }
  port = static_cast<int16_t>(port - 1);

  int16_t driver_status = 0;
  fosscomm::fossil_init(port, driver_status);
  if (driver_status == -1) {
    tw::clear_window();
    tw::beep();
    tw::write_line("Error Initializing Fossil!! Check config.sys!");
    report_notes(port);
    tw::pause_for_key(2);
    tw::end_program();
  }

  uint16_t parity = 0;
  uint16_t word_length = 3;
  uint16_t stop_bits = 0;
  fosscomm::fossil_set_line(port, baud_rate, parity, word_length, stop_bits);
  fosscomm::fossil_purge_input(port);
  fosscomm::fossil_purge_output(port);
  uint16_t dtr_state = 1;
  fosscomm::fossil_set_dtr(port, dtr_state);

  // The command tail has no length limit here, so the count is as wide as the text.
  const tw::text framed_text = line_end + line_end + message_text + line_end;
  std::size_t count = framed_text.size();
  fosscomm::fossil_write_block(port, count, framed_text);
  fosscomm::fossil_flush_output(port);
  fosscomm::fossil_deinit(port);

  report_notes(port);
  tw::end_program();
}
