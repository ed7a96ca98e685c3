// The Windows platform: standard input and output, the console's keys as events (their PC scan
// codes), Ctrl-C and Ctrl-Break through a control handler, window-size changes, the waits, the
// console's modes and code pages given back on every way out, the clock and the speaker.
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cell_console.h"
#include "console_modes.h"
#include "cp437.h"
#include "internal.h"
#include "key_events.h"
#include "monotonic.h"

namespace tw::windows_platform {
namespace {

using detail::platform;
using detail::wake;

// Writes all n bytes; false when a write fails.
bool write_all(HANDLE h, const char* p, size_t n) {
  while (n > 0) {
    DWORD written = 0;
    const DWORD piece = DWORD(std::min<size_t>(n, 1 << 20));
    if (!WriteFile(h, p, piece, &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

// The console's cells, for a console that does not obey terminal sequences itself.
class console_cells final : public windows_cells::cell_target {
 public:
  explicit console_cells(HANDLE output) : output_(output) { find_window(); }
  void find_window() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output_, &info)) {
      top_ = info.srWindow.Top;
      left_ = info.srWindow.Left;
      right_ = info.srWindow.Right;
    }
  }
  void put(int row, int column, std::u16string_view text, uint16_t attribute) override {
    const COORD at{SHORT(left_ + column), SHORT(top_ + row)};
    DWORD done = 0;
    WriteConsoleOutputCharacterW(output_, reinterpret_cast<const wchar_t*>(text.data()),
                                 DWORD(text.size()), at, &done);
    FillConsoleOutputAttribute(output_, attribute, DWORD(text.size()), at, &done);
  }
  void blank(int row, int column, int count, uint16_t attribute) override {
    if (count <= 0) return;
    const COORD at{SHORT(left_ + column), SHORT(top_ + row)};
    DWORD done = 0;
    FillConsoleOutputCharacterW(output_, L' ', DWORD(count), at, &done);
    FillConsoleOutputAttribute(output_, attribute, DWORD(count), at, &done);
  }
  void scroll(int top, int bottom, int count, uint16_t attribute) override {
    const SMALL_RECT area{SHORT(left_), SHORT(top_ + top), SHORT(right_), SHORT(top_ + bottom)};
    const COORD destination{SHORT(left_), SHORT(top_ + top - count)};
    CHAR_INFO fill{};
    fill.Char.UnicodeChar = L' ';
    fill.Attributes = attribute;
    ScrollConsoleScreenBufferW(output_, &area, &area, destination, &fill);
  }
  void cursor(int row, int column, bool visible, bool tall) override {
    SetConsoleCursorPosition(output_, COORD{SHORT(left_ + column), SHORT(top_ + row)});
    CONSOLE_CURSOR_INFO look{};
    look.dwSize = tall ? 100 : 25;
    look.bVisible = visible ? TRUE : FALSE;
    SetConsoleCursorInfo(output_, &look);
  }
  void bell() override {
    DWORD done = 0;
    WriteConsoleW(output_, L"\a", 1, &done, nullptr);
  }

 private:
  HANDLE output_;
  int top_ = 0, left_ = 0, right_ = 79;
};

// Whether this is wine, whose console takes terminal sequences but does not obey them.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The command line's words as the program sees them: Windows gives them as Unicode, and each
// character becomes its code page 437 byte, as typed keys do ('?' for one the code page lacks).
std::optional<std::vector<std::string>> arguments_in_cp437() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    std::string arg;
    for (const wchar_t* p = words[i]; *p != 0; ++p) {
      char32_t c = char32_t(*p);
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(p[1]) - 0xDC00);
        ++p;
      }
      const std::optional<uint8_t> code = cp437::from_unicode(c);
      arg += code ? char(*code) : '?';
    }
    args.push_back(std::move(arg));
  }
  LocalFree(words);
  return args;
}

// The program's name as its notes give it: the file name without ".exe".
std::string program_name() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0)
    name.resize(name.size() - 4);
  std::string narrow;
  for (wchar_t c : name) narrow += c < 128 ? char(c) : '?';
  return narrow;
}

std::string system_words(DWORD error) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = text != nullptr ? text : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
    words.pop_back();
  return words;
}

// The state the control handler's thread shares with the program's.
std::atomic<int> break_flag{0};
std::atomic<int> resize_flag{0};
std::atomic<bool> reading_stdin{false};
std::atomic<bool> screen_kind{true};
HANDLE wake_event = nullptr;
HANDLE main_thread = nullptr;

// A break on the control handler's thread: the screen console shows "*Break*" at its next key
// wait; the stream console ends as a program does on Ctrl-C.
bool on_break() {
  if (!screen_kind) return false;
  break_flag = 1;
  if (wake_event != nullptr) SetEvent(wake_event);
  if (reading_stdin && main_thread != nullptr) CancelSynchronousIo(main_thread);
  return true;
}

// The screen as the program found it, when it ends from the control handler's thread: the
// restore bytes where the console takes sequences; else normal colours and the cursor shown.
HANDLE ending_display = INVALID_HANDLE_VALUE;
std::atomic<bool> ending_with_cells{false};
WORD ending_attributes = 7;

void on_end() {
  if (ending_display == INVALID_HANDLE_VALUE) return;
  if (ending_with_cells) {
    SetConsoleTextAttribute(ending_display, ending_attributes);
    CONSOLE_CURSOR_INFO look{};
    look.dwSize = 25;
    look.bVisible = TRUE;
    SetConsoleCursorInfo(ending_display, &look);
    return;
  }
  size_t n = 0;
  const char* s = detail::restore_sequence(n);
  write_all(ending_display, s, n);
}

LONG WINAPI on_crash(EXCEPTION_POINTERS*) {
  detail::stop_platform();
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD timeout_ms(std::optional<int64_t> until, int64_t now) {
  if (!until) return INFINITE;
  const int64_t left = *until - now;
  if (left <= 0) return 0;
  return DWORD(std::min<int64_t>((left + 999) / 1000, 1 << 30));
}

class windows_platform final : public detail::platform_interface {
 public:
  void start(console_kind kind) override {
    screen_kind = kind == console_kind::screen;
    if (auto args = arguments_in_cp437()) detail::console.args = std::move(*args);
    // Bytes in and out as they are: no CR added before LF, no Ctrl-Z taken as the end.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    stdin_ = GetStdHandle(STD_INPUT_HANDLE);
    stdout_ = GetStdHandle(STD_OUTPUT_HANDLE);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
    wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    // The keys come from the console: standard input when it is the console, else the console
    // the program was started in (standard input redirected), if there is one.
    DWORD mode = 0;
    HANDLE input = INVALID_HANDLE_VALUE;
    if (stdin_ != INVALID_HANDLE_VALUE && GetConsoleMode(stdin_, &mode)) {
      input = stdin_;
      platform.keyboard_is_stdin = true;
    } else {
      input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // The model is mirrored on standard output when it is the console; the stream console's
    // cells belong to the display, so with standard output redirected they go to the console.
    HANDLE output = INVALID_HANDLE_VALUE;
    platform.display = stdout_ != INVALID_HANDLE_VALUE && GetConsoleMode(stdout_, &mode);
    if (platform.display) {
      output = stdout_;
    } else if (input != INVALID_HANDLE_VALUE) {
      screen_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (kind == console_kind::stream) output = screen_;
    }
    handles_ = windows_console::take_console(input, output);
    keyboard_ = handles_.input;
    display_ = handles_.output;
    if (screen_ == INVALID_HANDLE_VALUE) screen_ = display_;
    platform.keyboard_fd = keyboard_ != INVALID_HANDLE_VALUE ? 0 : -1;
    platform.mirror = display_ != INVALID_HANDLE_VALUE;
    windows_console::install_control_handler(on_break, on_end);
    SetUnhandledExceptionFilter(on_crash);
    // Waits of a few milliseconds (the key decoder's, the ticks of a pause) need a fine timer.
    timer_period_set_ = timeBeginPeriod(1) == TIMERR_NOERROR;

    platform.utf8_output = true;  // UTF-8 output code page, or the cells' own decoding
    terminal_size(platform.terminal_rows, platform.terminal_columns);
    if (platform.mirror) {
      // TIDEWIRE_CONSOLE=classic uses the cell calls, =vt the terminal sequences; by default
      // the sequences where the console obeys them.
      const char* choice = std::getenv("TIDEWIRE_CONSOLE");
      const std::string setting = choice != nullptr ? choice : "";
      const bool use_cells = setting == "classic" ||
                             (setting != "vt" && (!handles_.virtual_terminal || under_wine()));
      ending_display = display_;
      CONSOLE_SCREEN_BUFFER_INFO info{};
      if (GetConsoleScreenBufferInfo(display_, &info)) ending_attributes = info.wAttributes;
      ending_with_cells = use_cells;
      platform.caps = detail::terminal_caps{};
      platform.caps.style = detail::cursor_style::decscusr;
      if (use_cells) {
        cells_ = std::make_unique<console_cells>(display_);
        cell_writer_ = std::make_unique<windows_cells::interpreter>(
            *cells_, platform.terminal_rows, platform.terminal_columns);
        // The cells' cursor starts where the console's is.
        int row = 1, column = 1;
        std::string ignored;
        if (cursor_position(row, column, ignored))
          cell_writer_->feed("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
        platform.caps.newline_returns = false;  // a line feed there only moves down
      } else {
        platform.caps.newline_returns = true;  // processed output: LF returns the carriage
      }
    }
  }

  void stop(std::string_view move_below, const std::string& notes) override {
    if (stopped_.exchange(true)) return;
    if (platform.mirror) {
      size_t n = 0;
      const char* s = detail::restore_sequence(n);
      send_to_display(std::string_view(s, n));
      if (!notes.empty()) send_to_display(move_below);
    }
    windows_console::give_console_back();
    if (timer_period_set_) timeEndPeriod(1);
    timer_period_set_ = false;
    if (notes.empty()) return;
    // Lines end as the device wants them.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    const char* line_end = GetConsoleMode(err, &mode) ? "\r\n" : "\n";
    const std::string text = detail::notes_for_standard_error(notes, program_name(), line_end);
    write_all(err, text.data(), text.size());
  }

  [[noreturn]] void end_process() override {
    detail::stop_platform();
    std::exit(0);
  }

  void write_stdout(std::string_view bytes) override {
    if (write_all(stdout_, bytes.data(), bytes.size()) || platform.display) return;
    // Standard output (a file or a pipe) took no more: a reader that went away ends the
    // program quietly; any other failure (a full disk) is told, and the status is 1, so a
    // transcript cut short is never taken for a whole one.
    const DWORD error = GetLastError();
    detail::stop_platform();
    if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
      const std::string message =
          program_name() + ": cannot write standard output: " + system_words(error) + "\n";
      write_all(GetStdHandle(STD_ERROR_HANDLE), message.data(), message.size());
    }
    ExitProcess(1);
  }

  void write_display(std::string_view bytes) override { send_to_display(bytes); }

  void ring_keyboard_bell() override {
    if (screen_ == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    WriteConsoleW(screen_, L"\a", 1, &done, nullptr);
  }

  wake wait_keyboard(std::optional<int64_t> until, detail::keyboard_input& input) override {
    for (;;) {
      HANDLE handles[2] = {wake_event, keyboard_};
      const DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeout_ms(until, now_us()));
      if (r == WAIT_OBJECT_0) return wake::signal;
      if (r == WAIT_OBJECT_0 + 1) {
        if (!read_records(input)) return gone();
        if (resize_flag) return wake::signal;
        if (!input.empty()) return wake::key;
        continue;  // only releases and the like: nothing to tell
      }
      if (r == WAIT_TIMEOUT) return wake::deadline;
      return gone();
    }
  }

  void read_keyboard_now(detail::keyboard_input& input) override {
    if (keyboard_ != INVALID_HANDLE_VALUE && !read_records(input)) gone();
  }

  wake read_stdin(std::optional<int64_t>, std::string& bytes) override {
    for (;;) {
      if (break_flag) return wake::signal;
      char buf[4096];
      DWORD n = 0;
      reading_stdin = true;
      const BOOL ok = ReadFile(stdin_, buf, sizeof buf, &n, nullptr);
      reading_stdin = false;
      if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) continue;  // a break: looked at above
      if (!ok || n == 0) return wake::gone;
      bytes.append(buf, n);
      return wake::key;
    }
  }

  wake sleep_until(std::optional<int64_t> until) override {
    for (;;) {
      const int64_t now = now_us();
      if (until && now >= *until) return wake::deadline;
      const DWORD r = WaitForSingleObject(wake_event, timeout_ms(until, now));
      if (r == WAIT_OBJECT_0) return wake::signal;
      if (r != WAIT_TIMEOUT) return wake::deadline;
    }
  }

  // The console says where its cursor is: nothing needs asking.
  bool cursor_position(int& row, int& column, std::string&) override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (display_ == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(display_, &info))
      return false;
    row = info.dwCursorPosition.Y - info.srWindow.Top + 1;
    column = info.dwCursorPosition.X - info.srWindow.Left + 1;
    return row >= 1 && column >= 1;
  }

  bool take_break_request() override { return break_flag.exchange(0) != 0; }
  bool break_requested() override { return break_flag != 0; }
  detail::platform_events take_events() override {
    detail::platform_events e;
    e.resized = resize_flag.exchange(0) != 0;
    if (e.resized && cell_writer_) {
      int rows = platform.terminal_rows, columns = platform.terminal_columns;
      terminal_size(rows, columns);
      cells_->find_window();
      cell_writer_->resize(rows, columns);
    }
    return e;
  }

  void terminal_size(int& rows, int& columns) override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE h = display_ != INVALID_HANDLE_VALUE ? display_ : screen_;
    if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info)) {
      const int r = info.srWindow.Bottom - info.srWindow.Top + 1;
      const int c = info.srWindow.Right - info.srWindow.Left + 1;
      if (r > 0 && c > 0) {
        rows = r;
        columns = c;
      }
    }
  }

  int64_t now_us() override { return monotonic_us(); }

  std::unique_ptr<speaker> make_speaker(std::string& problem) override {
    return tw::make_speaker(std::getenv("TIDEWIRE_SPEAKER"), &problem);
  }

 private:
  void send_to_display(std::string_view bytes) {
    if (bytes.empty() || display_ == INVALID_HANDLE_VALUE) return;
    if (cell_writer_)
      cell_writer_->feed(bytes);
    else
      write_all(display_, bytes.data(), bytes.size());
  }

  // Takes every input record waiting: keys into input, size changes noted. False when the
  // console can no longer be read.
  bool read_records(detail::keyboard_input& input) {
    INPUT_RECORD records[64];
    DWORD waiting = 0;
    for (;;) {
      if (!GetNumberOfConsoleInputEvents(keyboard_, &waiting)) return false;
      if (waiting == 0) return true;
      DWORD got = 0;
      if (!ReadConsoleInputW(keyboard_, records, DWORD(std::size(records)), &got)) return false;
      for (DWORD i = 0; i < got; ++i) {
        const INPUT_RECORD& r = records[i];
        if (r.EventType == KEY_EVENT) {
          const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
          mapper_.map({k.bKeyDown != 0, k.wRepeatCount, k.wVirtualKeyCode, k.wVirtualScanCode,
                       char16_t(k.uChar.UnicodeChar), k.dwControlKeyState},
                      input.keys);
        } else if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
          resize_flag = 1;
        }
      }
    }
  }

  wake gone() {
    keyboard_ = INVALID_HANDLE_VALUE;
    platform.keyboard_fd = -1;
    return wake::gone;
  }

  HANDLE stdin_ = INVALID_HANDLE_VALUE, stdout_ = INVALID_HANDLE_VALUE;
  HANDLE keyboard_ = INVALID_HANDLE_VALUE;  // the console's input
  HANDLE display_ = INVALID_HANDLE_VALUE;   // where the model is mirrored
  HANDLE screen_ = INVALID_HANDLE_VALUE;    // the console's screen, for the bell
  windows_console::console_handles handles_;
  windows_keys::mapper mapper_;
  std::unique_ptr<console_cells> cells_;
  std::unique_ptr<windows_cells::interpreter> cell_writer_;
  std::atomic<bool> stopped_{false};
  bool timer_period_set_ = false;
};

}  // namespace
}  // namespace tw::windows_platform

namespace tw::detail {

platform_interface& system_platform() {
  static windows_platform::windows_platform the_system;
  return the_system;
}

}  // namespace tw::detail
