// The programs' files on Windows: handles opened with the sharing the programs need, reads and
// writes at offsets, FlushFileBuffers after each record written, and directory listings for the
// DOS-style name search. Names are code page 437 bytes, as the command line gives them.
#include "platform/windows/files.h"

#include <windows.h>

#include "cp437.h"

namespace tw::files {

namespace {

std::string system_words(DWORD e) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, e, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = n > 0 && text != nullptr ? std::string(text, n) : "";
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.'))
    words.pop_back();
  return words.empty() ? "error " + std::to_string(e) : words;
}

error failure(DWORD e) {
  error r;
  r.code = code_for_windows_error(e);
  r.reason = system_words(e);
  return r;
}

HANDLE handle_of(const file& f) { return reinterpret_cast<HANDLE>(f.native()); }

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = DWORD(offset & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(offset >> 32);
  return o;
}

}  // namespace

int code_for_windows_error(unsigned long e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return 53;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
      return 76;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_DRIVE_LOCKED:
      return 70;  // held by someone else
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_SECTOR_NOT_FOUND:
      return 57;
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DEVICE_NOT_CONNECTED:
      return 68;  // the device is not there
    case ERROR_NOT_READY:
    case ERROR_NO_MEDIA_IN_DRIVE:
      return 71;  // no medium in the drive
    case ERROR_WRONG_DISK:
    case ERROR_UNRECOGNIZED_MEDIA:
      return 72;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return 14;
    default:
      return 75;  // access denied, and every other refusal
  }
}

std::wstring wide_name(const std::string& name) {
  std::wstring w;
  w.reserve(name.size());
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    w += b < 128 ? wchar_t(b) : wchar_t(cp437::to_unicode(b));
  }
  return w;
}

std::optional<std::string> cp437_name(const std::wstring& wide) {
  std::string name;
  name.reserve(wide.size());
  for (wchar_t c : wide) {
    if (c < 128) {
      name += char(c);
      continue;
    }
    const std::optional<uint8_t> code = cp437::from_unicode(char32_t(c));
    if (!code || *code < 128) return std::nullopt;
    name += char(*code);
  }
  return name;
}

void file::close() {
  if (handle_ != closed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = closed;
}

error open_read(const std::string& path, file& f) {
  f.close();
  // Shared with every other program, the editor included, and never locked.
  HANDLE h = CreateFileW(wide_name(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(GetLastError());
  f = file::adopt(reinterpret_cast<std::intptr_t>(h));
  return {};
}

error open_read_write_locked(const std::string& path, file& f, std::string& holder) {
  f.close();
  holder.clear();
  // Others may read it (a reader, a backup), but no other program may write it while it is
  // open here; a second editor's open fails with a sharing violation. The system ends the
  // sharing when the handle is closed, however the program ends.
  HANDLE h = CreateFileW(wide_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
      holder = "another program";
      return locked_by(holder);
    }
    return failure(e);
  }
  f = file::adopt(reinterpret_cast<std::intptr_t>(h));
  return {};
}

error read_next(file& f, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  DWORD n = 0;
  const DWORD want = DWORD(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(f), buffer, want, &n, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {};  // the writer has gone
    return failure(e);
  }
  got = n;
  return {};
}

error read_at(file& f, std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (got < size) {
    OVERLAPPED o = at(offset + got);
    DWORD n = 0;
    const DWORD want = DWORD(std::min<std::size_t>(size - got, 1u << 30));
    if (!ReadFile(handle_of(f), bytes + got, want, &n, &o)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return failure(e);
    }
    if (n == 0) break;  // the end of the file
    got += n;
  }
  return {};
}

error write_at_synced(file& f, std::uint64_t offset, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED o = at(offset + done);
    DWORD n = 0;
    const DWORD want = DWORD(std::min<std::size_t>(size - done, 1u << 30));
    if (!WriteFile(handle_of(f), bytes + done, want, &n, &o)) return failure(GetLastError());
    if (n == 0) return failure(ERROR_WRITE_FAULT);
    done += n;
  }
  if (!FlushFileBuffers(handle_of(f))) return failure(GetLastError());
  return {};
}

error length(file& f, std::uint64_t& bytes) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(f), &size)) return failure(GetLastError());
  bytes = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

dos_names::entry system_directories::look(const std::string& path) {
  const std::wstring name = wide_name(path);
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_INVALID_NAME || e == ERROR_FILENAME_EXCED_RANGE)
      return {};
    return {dos_names::entry::refused, code_for_windows_error(e)};
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link: what it leads to, or nothing for a dangling one.
    HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return {};
    attributes = info.dwFileAttributes;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {dos_names::entry::directory, 0};
  if (attributes & FILE_ATTRIBUTE_DEVICE) return {dos_names::entry::other_file, 0};
  return {dos_names::entry::regular_file, 0};
}

int system_directories::list(const std::string& directory, std::vector<std::string>& names) {
  names.clear();
  const std::wstring pattern = (directory.empty() ? std::wstring(L".") : wide_name(directory)) + L"\\*";
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? 0 : code_for_windows_error(e);
  }
  do {
    const std::wstring n = found.cFileName;
    if (n == L"." || n == L"..") continue;
    // A name with a character code page 437 lacks cannot be typed here: it is left out.
    if (std::optional<std::string> name = cp437_name(n)) names.push_back(std::move(*name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return 0;
}

std::size_t system_directories::longest_path() const { return MAX_PATH - 1; }

bool system_directories::is_separator(char c) const { return c == '/' || c == '\\'; }

}  // namespace tw::files
