// The in-process platform, for unit tests, fuzzing and benchmarks: no terminal and no process.
// Standard input is the bytes given (not a terminal), standard output goes to a string (or, with
// none given, the screen model is taken as the display and nothing is sent anywhere), and ending
// the program throws tw::program_ended. Its clock stands still until the program waits: a wait
// with a limit moves it to that limit at once, so pauses and tones take no real time and their
// lengths are exact; a wait without one returns at once, as there is nothing to wait for.
#include "internal.h"

namespace tw::detail {
namespace {

class in_process_platform final : public platform_interface {
 public:
  void reset(std::string keys, std::string* output) {
    keys_ = std::move(keys);
    capture_ = output;
    display_capture_ = nullptr;
    now_ = start_us;
  }

  void start(console_kind) override {}
  void stop(std::string_view, const std::string&) override {}
  [[noreturn]] void end_process() override { throw program_ended{}; }

  void write_stdout(std::string_view bytes) override {
    if (capture_) capture_->append(bytes);
  }
  void write_display(std::string_view bytes) override {
    if (display_capture_) display_capture_->append(bytes);
  }
  void ring_keyboard_bell() override {}

  wake wait_keyboard(std::optional<int64_t> until, keyboard_input&) override {
    return sleep_until(until);
  }
  void read_keyboard_now(keyboard_input&) override {}
  wake read_stdin(std::optional<int64_t>, std::string& bytes) override {
    if (keys_.empty()) return wake::gone;
    bytes += keys_;
    keys_.clear();
    return wake::key;
  }
  wake sleep_until(std::optional<int64_t> until) override {
    if (until && *until > now_) now_ = *until;
    return wake::deadline;
  }
  bool cursor_position(int&, int&, std::string&) override { return false; }

  bool take_break_request() override { return false; }
  bool break_requested() override { return false; }
  platform_events take_events() override { return {}; }
  void terminal_size(int&, int&) override {}

  int64_t now_us() override { return now_; }
  std::unique_ptr<speaker> make_speaker(std::string&) override { return nullptr; }

  // Where the clock starts: any point far from zero will do.
  static constexpr int64_t start_us = 1'000'000'000;

 private:
  std::string keys_;
  std::string* capture_ = nullptr;
  int64_t now_ = start_us;

 public:
  std::string* display_capture_ = nullptr;
};

in_process_platform the_in_process_platform;

}  // namespace

void start_in_process_platform(std::string keys, std::string* output) {
  platform = platform_t{};
  platform.in_process = true;
  platform.display = output == nullptr;
  platform.mirror = platform.display;
  reset_input(key_decoder::timing{});
  the_in_process_platform.reset(std::move(keys), output);
  use_platform(&the_in_process_platform);
}

void capture_display(std::string* bytes) { the_in_process_platform.display_capture_ = bytes; }

}  // namespace tw::detail
