// The platform under the console on Windows: standard input and output, the console's keys as
// events, Ctrl-C and Ctrl-Break, window-size changes, and the waits.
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
#include "clock.h"
#include "console_modes.h"
#include "cp437.h"
#include "internal.h"
#include "key_events.h"

namespace tw::detail {

platform_t platform;
std::deque<keystroke> key_queue;

namespace {

std::unique_ptr<key_decoder> the_decoder;
windows_keys::mapper key_mapper;
windows_console::console_handles console_handles;
HANDLE stdin_handle = INVALID_HANDLE_VALUE;
HANDLE stdout_handle = INVALID_HANDLE_VALUE;
HANDLE keyboard = INVALID_HANDLE_VALUE;  // the console's input, when there is a console
HANDLE wake_event = nullptr;             // set by the control handler's thread
HANDLE main_thread = nullptr;            // for cancelling a read of standard input on a break
console_kind started_kind = console_kind::screen;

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
std::unique_ptr<console_cells> cells;
std::unique_ptr<windows_cells::interpreter> cell_writer;

// Whether this is wine, whose console takes terminal sequences but does not obey them.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Bytes for the console's screen: as they are where it obeys terminal sequences, else carried
// out cell by cell.
void send_to_console(std::string_view bytes) {
  if (cell_writer) {
    cell_writer->feed(bytes);
    return;
  }
  write_all(stdout_handle, bytes.data(), bytes.size());
}

std::atomic<int> break_flag{0};
std::atomic<int> resize_flag{0};
std::atomic<bool> reading_stdin{false};
bool timer_period_set = false;

// A break on the control handler's thread: the screen console shows "*Break*" at its next key
// wait; the stream console ends as a program does on Ctrl-C.
bool on_break() {
  if (started_kind != console_kind::screen) return false;
  break_flag = 1;
  if (wake_event != nullptr) SetEvent(wake_event);
  if (reading_stdin && main_thread != nullptr) CancelSynchronousIo(main_thread);
  return true;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS*) {
  stop_platform();
  return EXCEPTION_CONTINUE_SEARCH;
}

void read_terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console_handles.output != INVALID_HANDLE_VALUE &&
      GetConsoleScreenBufferInfo(console_handles.output, &info)) {
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (rows > 0 && columns > 0) {
      platform.terminal_rows = rows;
      platform.terminal_columns = columns;
    }
  }
}

// Puts the model's cursor where the console's is. On a tall window the screen is its top 25
// rows: what it shows first moves up so that the cursor's line becomes row 25.
void meet_the_console_cursor() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  int row = 1, column = 1;
  if (GetConsoleScreenBufferInfo(console_handles.output, &info)) {
    row = info.dwCursorPosition.Y - info.srWindow.Top + 1;
    column = info.dwCursorPosition.X - info.srWindow.Left + 1;
    if (row > 25) {
      std::string s = "\x1b[" + std::to_string(platform.terminal_rows) + ";1H";
      s.append(size_t(row - 25), '\n');
      send_to_console(s);
      row = 25;
    }
  }
  model.row = std::clamp(row, 1, 25);
  model.column = std::clamp(column, 1, 80);
}

// Handles what the control handler and the window asked for; true when the caller should look
// again (a break or a repaint).
bool attend_requests() {
  bool any = false;
  if (resize_flag.exchange(0)) {
    read_terminal_size();
    if (cell_writer) {
      cells->find_window();
      cell_writer->resize(platform.terminal_rows, platform.terminal_columns);
    }
    if (platform.display && !platform.owns_screen) {
      meet_the_console_cursor();
      take_the_screen_as_it_is();
    } else if (platform.display) {
      request_repaint();
      render();
    }
    any = true;
  }
  if (break_flag) any = true;
  return any;
}

// Takes every input record waiting on the console: keys into the queue, size changes noted.
void read_console_records() {
  INPUT_RECORD records[64];
  DWORD waiting = 0;
  while (GetNumberOfConsoleInputEvents(keyboard, &waiting) && waiting > 0) {
    DWORD got = 0;
    if (!ReadConsoleInputW(keyboard, records, DWORD(std::size(records)), &got) || got == 0) return;
    std::vector<keystroke> keys;
    for (DWORD i = 0; i < got; ++i) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == KEY_EVENT) {
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        key_mapper.map({k.bKeyDown != 0, k.wRepeatCount, k.wVirtualKeyCode, k.wVirtualScanCode,
                        char16_t(k.uChar.UnicodeChar), k.dwControlKeyState},
                       keys);
      } else if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        resize_flag = 1;
      }
    }
    key_queue.insert(key_queue.end(), keys.begin(), keys.end());
  }
}

DWORD timeout_ms(std::optional<int64_t> deadline_us) {
  if (!deadline_us) return INFINITE;
  const int64_t left = *deadline_us - clock::now_us();
  if (left <= 0) return 0;
  return DWORD(std::min<int64_t>((left + 999) / 1000, 1 << 30));
}

void at_exit_restore() { stop_platform(); }

// The program's name as the system's messages give it: the file name without ".exe".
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

}  // namespace

key_decoder& decoder() { return *the_decoder; }

void start_platform(console_kind kind, bool utf8) {
  started_kind = kind;
  key_queue.clear();
  if (auto args = arguments_in_cp437()) console.args = std::move(*args);
  the_decoder = std::make_unique<key_decoder>(timing_from_environment(), utf8);
  // Bytes in and out as they are: no CR added before LF, no Ctrl-Z taken as the end.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  stdin_handle = GetStdHandle(STD_INPUT_HANDLE);
  stdout_handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  // The keys come from the console: standard input when it is the console, else the console
  // the program was started in (standard input redirected), if there is one.
  DWORD mode = 0;
  HANDLE input = INVALID_HANDLE_VALUE;
  if (stdin_handle != INVALID_HANDLE_VALUE && GetConsoleMode(stdin_handle, &mode)) {
    input = stdin_handle;
    platform.keyboard_is_stdin = true;
  } else {
    input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
  }
  HANDLE output = INVALID_HANDLE_VALUE;
  if (stdout_handle != INVALID_HANDLE_VALUE && GetConsoleMode(stdout_handle, &mode))
    output = stdout_handle;
  console_handles = windows_console::take_console(input, output);
  windows_console::install_control_handler(on_break);
  SetUnhandledExceptionFilter(on_crash);
  std::atexit(at_exit_restore);
  // Waits of a few milliseconds (the key decoder's, the ticks of a pause) need a fine timer.
  timer_period_set = timeBeginPeriod(1) == TIMERR_NOERROR;

  platform.display = console_handles.output != INVALID_HANDLE_VALUE;
  // TIDEWIRE_CONSOLE=classic uses the cell calls, =vt the terminal sequences; by default the
  // sequences where the console obeys them.
  const char* choice = getenv("TIDEWIRE_CONSOLE");
  const std::string console_choice = choice != nullptr ? choice : "";
  const bool use_cells = console_choice == "classic" ||
                         (console_choice != "vt" && (!console_handles.virtual_terminal || under_wine()));
  keyboard = console_handles.input;
  if (keyboard != INVALID_HANDLE_VALUE) {
    // The console layer keeps a descriptor to say there is a keyboard and to ring the bell where
    // the keys come from: the console's screen.
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen != INVALID_HANDLE_VALUE)
      platform.keyboard_fd = _open_osfhandle(intptr_t(screen), _O_WRONLY | _O_BINARY);
    if (platform.keyboard_fd < 0) platform.keyboard_fd = _open("NUL", _O_WRONLY | _O_BINARY);
  }

  read_terminal_size();
  platform.owns_screen = kind == console_kind::screen;
  if (platform.display) {
    if (use_cells) {
      cells = std::make_unique<console_cells>(console_handles.output);
      cell_writer = std::make_unique<windows_cells::interpreter>(*cells, platform.terminal_rows,
                                                                 platform.terminal_columns);
    }
    meet_the_console_cursor();
    // The writer's text is UTF-8: the console's output code page is, and the cells take it so.
    reset_renderer(platform.terminal_rows, platform.terminal_columns, true, "xterm");
    std::string s = "\x1b[" + std::to_string(model.row) + ";" + std::to_string(model.column) + "H";
    send_to_console(s);
  }
}

void stop_platform() {
  static std::atomic<bool> stopped{false};
  if (platform.in_process || stopped.exchange(true)) return;
  if (platform.display) {
    size_t n = 0;
    const char* s = restore_sequence(n);
    send_to_console(std::string_view(s, n));
  }
  std::string notes;
  for (const std::string& line : platform.end_notes) notes += line + "\r\n";
  if (platform.display && (platform.terminal_rows < 25 || platform.terminal_columns < 80))
    notes += "(This program needs a console window of at least 80 x 25.)\r\n";
  DWORD mode = 0;
  HANDLE stderr_handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!notes.empty()) {
    if (platform.display) {
      send_to_console(cursor_below_the_drawing());
    }
    // Lines for a file end in LF alone, as on Linux.
    if (!GetConsoleMode(stderr_handle, &mode)) {
      std::string plain;
      for (size_t i = 0; i < notes.size(); ++i)
        if (!(notes[i] == '\r' && i + 1 < notes.size() && notes[i + 1] == '\n')) plain += notes[i];
      notes = plain;
    }
    write_all(stderr_handle, notes.data(), notes.size());
  }
  windows_console::give_console_back();
  if (timer_period_set) timeEndPeriod(1);
  timer_period_set = false;
}

namespace {

// Standard output (a file or a pipe) took no more. A reader that went away ends the program
// quietly; any other failure (a full disk) is told on standard error and ends it with status 1,
// so a transcript cut short is never taken for a whole one.
[[noreturn]] void output_failed(DWORD error) {
  stop_platform();
  if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = text != nullptr ? text : "error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
      reason.pop_back();
    const std::string message = program_name() + ": cannot write standard output: " + reason + "\n";
    write_all(GetStdHandle(STD_ERROR_HANDLE), message.data(), message.size());
  }
  ExitProcess(1);
}

}  // namespace

void write_stdout(std::string_view bytes) {
  if (platform.in_process) {
    if (platform.capture) platform.capture->append(bytes);
    return;
  }
  if (!write_all(stdout_handle, bytes.data(), bytes.size()) && !platform.display)
    output_failed(GetLastError());
}

void write_display(std::string_view bytes) {
  if (platform.in_process || !platform.display) return;
  send_to_console(bytes);
}

wake wait_input(std::optional<int64_t> deadline_us) {
  if (platform.in_process) return wake::deadline;
  const size_t before = key_queue.size();
  for (;;) {
    if (key_queue.size() > before) return wake::key;
    if (deadline_us && clock::now_us() >= *deadline_us) return wake::deadline;
    if (keyboard == INVALID_HANDLE_VALUE && !deadline_us) return wake::signal;
    HANDLE handles[2] = {wake_event, keyboard};
    const DWORD count = keyboard != INVALID_HANDLE_VALUE ? 2 : 1;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout_ms(deadline_us));
    if (r == WAIT_FAILED) return wake::deadline;
    if (r == WAIT_OBJECT_0 + 1) read_console_records();
    if (attend_requests()) return wake::signal;
  }
}

void poll_input_now() {
  if (platform.in_process || keyboard == INVALID_HANDLE_VALUE) return;
  read_console_records();
}

void sleep_until(int64_t deadline_us) {
  if (platform.in_process) return;
  for (;;) {
    const int64_t left = deadline_us - clock::now_us();
    if (left <= 0) return;
    const DWORD r = WaitForSingleObject(wake_event, timeout_ms(deadline_us));
    if (r == WAIT_OBJECT_0 && attend_requests() && break_flag) return;
  }
}

std::optional<uint8_t> read_stdin_byte() {
  if (platform.stdin_pos < platform.stdin_buffer.size())
    return uint8_t(platform.stdin_buffer[platform.stdin_pos++]);
  if (platform.in_process || platform.stdin_eof) return std::nullopt;
  platform.stdin_buffer.clear();
  platform.stdin_pos = 0;
  for (;;) {
    if (break_flag) return std::nullopt;
    char buf[4096];
    DWORD n = 0;
    reading_stdin = true;
    const BOOL ok = ReadFile(stdin_handle, buf, sizeof buf, &n, nullptr);
    reading_stdin = false;
    if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) continue;  // a break: looked at above
    if (!ok || n == 0) {
      platform.stdin_eof = true;
      return std::nullopt;
    }
    platform.stdin_buffer.assign(buf, size_t(n));
    return uint8_t(platform.stdin_buffer[platform.stdin_pos++]);
  }
}

bool read_stdin_keys() {
  for (;;) {
    if (!key_queue.empty()) return true;
    auto b = read_stdin_byte();
    if (!b) {
      std::vector<keystroke> keys;
      the_decoder->advance(INT64_MAX / 2, keys);
      key_queue.insert(key_queue.end(), keys.begin(), keys.end());
      return !key_queue.empty();
    }
    const char ch = char(*b);
    std::vector<keystroke> keys;
    // Bytes from a file or pipe arrive together: a sequence is decided as soon as it is whole.
    the_decoder->feed(std::string_view(&ch, 1), 0, keys);
    if (platform.stdin_pos >= platform.stdin_buffer.size()) the_decoder->advance(INT64_MAX / 2, keys);
    key_queue.insert(key_queue.end(), keys.begin(), keys.end());
  }
}

bool take_break_request() { return break_flag.exchange(0) != 0; }

bool break_requested() { return break_flag != 0; }

void start_in_process_platform(const std::string& keys, std::string* output, bool utf8) {
  platform = platform_t{};
  platform.in_process = true;
  platform.stdin_buffer = keys;
  platform.capture = output;
  platform.display = output == nullptr;
  key_queue.clear();
  break_flag = 0;
  the_decoder = std::make_unique<key_decoder>(key_decoder::timing{}, utf8);
}

}  // namespace tw::detail
