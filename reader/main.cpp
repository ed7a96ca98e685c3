// twreader: the offline message reader.
#include "console.h"
#include "reader.h"

int main(int argc, char** argv) {
  tw::start_console(tw::console_kind::screen, argc, argv);
  twreader::run_reader();
}
