// A small JSON reader for the tests of twarc json: objects, arrays, strings (with \uXXXX),
// numbers, true, false and null. Throws std::runtime_error on anything else, so a test that
// reads twarc's output also checks that it is well-formed JSON.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jsontest {

// Reads JSON text into a tree of values by recursive descent. The free parse makes a parser over
// the text and calls document, which reads one value and then allows nothing but blanks. The
// parser's own parse picks a branch from the next character and calls itself for array items and
// object members, while i_ moves forward as the one position all the helpers share. In a value,
// kind tells which of the other fields holds the content.
struct value {
  enum kind_t { null, boolean, number, string, array, object } kind = null;
  bool b = false;
  double n = 0;
  std::string s;  // UTF-8
  std::vector<value> items;
  std::map<std::string, value> members;

  // The reference points into this value, so it must not be kept longer than the value.
  const value& operator[](const std::string& key) const {
    const auto it = members.find(key);
    if (kind != object || it == members.end()) throw std::runtime_error("no member " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return members.count(key) != 0; }
};

class parser {
 public:
  explicit parser(std::string_view text) : t_(text) {}
  value document() {
    value v = parse();
    skip();
    if (i_ != t_.size()) fail("text after the document");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at " + std::to_string(i_));
  }
  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  // Blanks are skipped even when c does not follow, so a failed call may move i_ but leaves the
  // next character unread for parse to try against another branch.
  bool eat(char c) {
    skip();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail(std::string("expected ") + c);
  }
  // Four hex digits give at most 0xFFFF, so three bytes are the longest form needed. For 0xE9 the
  // second branch gives C3 A9.
  static void utf8(std::string& out, unsigned c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Starts just after the opening quote and uses up the closing one.
  std::string string_body() {
    std::string out;
    for (;;) {
      if (i_ >= t_.size()) fail("unclosed string");
      const char c = t_[i_++];
      if (c == '"') return out;
      // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 text would
      // count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) fail("unclosed string");
      const char e = t_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 > t_.size()) fail("short \\u");
          utf8(out, static_cast<unsigned>(std::stoul(std::string(t_.substr(i_, 4)), nullptr, 16)));
          i_ += 4;
          break;
        }
        default: fail("unknown escape");
      }
    }
  }
  value parse() {
    skip();
    value v;
    if (i_ >= t_.size()) fail("end of text");
    const char c = t_[i_];
    if (eat('{')) {
      v.kind = value::object;
      // The loop below wants a key at once and after each comma, so {} must return here and a
      // trailing comma fails.
      if (eat('}')) return v;
      do {
        expect('"');
        const std::string key = string_body();
        expect(':');
        // When a key is repeated, the last value stays.
        v.members[key] = parse();
      } while (eat(','));
      expect('}');
    } else if (eat('[')) {
      v.kind = value::array;
      if (eat(']')) return v;
      do v.items.push_back(parse());
      while (eat(','));
      expect(']');
    } else if (eat('"')) {
      v.kind = value::string;
      v.s = string_body();
    } else if (t_.substr(i_, 4) == "true" || t_.substr(i_, 5) == "false") {
      v.kind = value::boolean;
      v.b = c == 't';
      i_ += v.b ? 4 : 5;
    } else if (t_.substr(i_, 4) == "null") {
      i_ += 4;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = value::number;
      size_t used = 0;
      // used is the length stod took: for "12,3" it is 2, which leaves i_ on the comma.
      v.n = std::stod(std::string(t_.substr(i_, 40)), &used);
      i_ += used;
    } else {
      fail("unexpected character");
    }
    return v;
  }

  std::string_view t_;
  size_t i_ = 0;
};

inline value parse(std::string_view text) { return parser(text).document(); }

}  // namespace jsontest
