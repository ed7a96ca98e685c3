// twarc json: the archive walked block by block as the reader walks it, with the reader's own
// decoding of fields, read status and "@FIRST@", written as one JSON document.
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_file.h"
#include "archive_reading.h"
#include "cp437.h"
#include "reader.h"

namespace twarc {

namespace {

using twreader::block_size;

// A JSON string of code page 437 bytes.
std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const std::string_view symbol = tw::cp437::to_utf8(static_cast<uint8_t>(c));
    if (symbol == "\"" || symbol == "\\") out += '\\';
    out += symbol;
  }
  return out + "\"";
}

// The file, block by block, as the reader's archive file gives it: a read that fills less than
// a block sets the end, its missing bytes and every block after it are zeros.
class blocks {
 public:
  explicit blocks(std::string_view bytes) : bytes_(bytes) {}
  const twreader::block& read() {
    block_.fill(0);
    number_ = pos_ / block_size + 1;
    if (pos_ < bytes_.size()) {
      const size_t n = std::min<size_t>(block_size, bytes_.size() - pos_);
      std::memcpy(block_.data(), bytes_.data() + pos_, n);
      whole_ = n == block_size;
      if (n < block_size) {
        at_end_ = true;
        partial_ = n;
      }
    } else {
      at_end_ = true;
      partial_ = 0;
      whole_ = false;
    }
    pos_ += block_size;
    return block_;
  }
  bool at_end() const { return at_end_; }
  size_t number() const { return number_; }      // of the block last read
  size_t partial() const { return partial_; }    // bytes of the block that ended the file
  bool whole() const { return whole_; }           // the block last read lies wholly in the file
  const twreader::block& current() const { return block_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0, number_ = 0, partial_ = 0;
  bool at_end_ = false, whole_ = false;
  twreader::block block_{};
};

std::string_view as_text(const twreader::block& b, size_t from, size_t width) {
  return {reinterpret_cast<const char*>(b.data()) + from, width};
}

std::string error_entry(size_t block, const std::string& reason) {
  return "{\"block\": " + std::to_string(block) + ", \"reason\": " + json_string(reason) + "}";
}

// The lines the reader shows of a text (the stored text: "@FIRST@" stays). A text that does not
// end with the separator ends in the fill of its last block: its last line loses its trailing
// blanks and zero bytes.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t p = text.find(static_cast<char>(twreader::line_separator));
    if (p == text.npos) {
      lines.push_back(twreader::trim_trailing(text));
      break;
    }
    lines.emplace_back(text.substr(0, p));
    text.remove_prefix(p + 1);
  }
  return lines;
}

std::string message_entry(size_t block, std::string_view conference,
                          const twreader::message_header& h, std::string_view text,
                          size_t missing) {
  std::string status;
  twreader::append_read_status(status, h);
  std::string m = "    {\"block\": " + std::to_string(block);
  m += ", \"conference\": " + json_string(conference);
  m += ", \"number\": " + std::to_string(h.message_number);
  m += ", \"reference\": " + std::to_string(h.reference_number);
  m += ", \"blocks\": " + std::to_string(h.block_count);
  if (missing > 0) m += ", \"blocks_missing\": " + std::to_string(missing);
  m += ",\n     \"date\": " + json_string(h.date_text);
  m += ", \"time\": " + json_string(h.time_text);
  m += ", \"to\": " + json_string(twreader::trim_trailing(h.to_name));
  m += ", \"from\": " + json_string(twreader::trim_trailing(h.from_name));
  m += ",\n     \"subject\": " + json_string(twreader::trim_trailing(h.subject));
  m += ", \"read\": " + json_string(status);
  m += ", \"echo\": ";
  m += h.echo_flag == 'E' ? "true" : "false";
  m += ",\n     \"text\": [";
  const std::vector<std::string> lines = text_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) m += (i ? ",\n       " : "\n       ") + json_string(lines[i]);
  m += lines.empty() ? "]}" : "\n     ]}";
  return m;
}

std::string joined(const std::vector<std::string>& items, const std::string& indent) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) out += indent + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  return out + "  ]";
}

}  // namespace

std::string archive_json(std::string_view bytes) {
  blocks file(bytes);
  std::vector<std::string> openings, messages, errors;
  for (int i = 0; i < 2; ++i) {
    const twreader::block& b = file.read();
    openings.push_back(json_string(twreader::trim_trailing(as_text(b, 0, 79))));
  }
  if (file.at_end())
    errors.push_back(error_entry(bytes.size() / block_size + 1,
                                 "the file ends within the two opening blocks"));

  std::string conference;
  const std::string user_name(twreader::reader_user_name);
  while (!file.at_end()) {
    file.read();
    if (twreader::is_conference_block(file.current())) {
      try {
        conference = twreader::read_conference_name(file.current());
      } catch (const twreader::bad_archive&) {
        errors.push_back(error_entry(
            file.number(), "a conference block with no E1 byte to end its name: the reader stops "
                           "here (error 5); the messages after it keep the conference before it"));
        continue;
      }
      file.read();
    }
    if (file.at_end()) {
      if (file.partial() > 0)
        errors.push_back(error_entry(file.number(), "the file ends " + std::to_string(file.partial()) +
                                                        " bytes into this block, which the reader "
                                                        "does not show"));
      break;
    }
    const size_t header_block = file.number();
    const twreader::message_header h = twreader::decode_message_header(file.current());
    std::string text;
    size_t missing = 0;
    for (int i = 1; i < h.block_count; ++i) {
      file.read();
      if (!file.whole()) ++missing;
      text.append(as_text(file.current(), 0, block_size));
    }
    std::string shown = text;
    try {
      twreader::replace_first_name(shown, user_name);
    } catch (const twreader::reader_failure&) {
      errors.push_back(error_entry(header_block,
                                   "its text with \"@FIRST@\" replaced would be longer than 32,767 "
                                   "bytes: the reader stops after its header (error 5)"));
      continue;
    }
    messages.push_back(message_entry(header_block, conference, h, text, missing));
  }

  std::string out = "{\n  \"openings\": [" + openings[0] + ", " + openings[1] + "],\n";
  out += "  \"messages\": " + joined(messages, "") + ",\n";
  out += "  \"errors\": " + joined(errors, "    ") + "\n}\n";
  return out;
}

}  // namespace twarc
