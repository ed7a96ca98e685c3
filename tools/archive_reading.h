// What twarc makes of a file: its readable description (which twarc builds back into the same
// bytes) and a JSON document of what the reader shows.
#pragma once

#include <string>
#include <string_view>

namespace twarc {

// The description of any file, in the language of archive_builder.h: build_archive of it gives
// back exactly these bytes. The parts of an archive are written with the description's words,
// their texts as UTF-8 from code page 437 (\xHH where a byte has no symbol that leads back to
// it); what is no part of an archive (a block that is not a message header, a conference block
// without the byte that ends its name, a tail shorter than a block) is written with "hex" lines.
// name appears in the first comment only.
std::string decode_archive(std::string_view bytes, std::string_view name);

// The archive as one JSON document (UTF-8, ending in a line feed):
//   {"openings": [2 texts],
//    "messages": [{"block", "conference", "number", "reference", "blocks", "date", "time",
//                  "to", "from", "subject", "read", "echo", "text": [lines]}...],
//    "errors": [{"block", "reason"}...]}
// The archive is walked as the reader walks it, with the reader's own decoding. "read" is the
// read status as the reader shows it; texts are the stored ones, in Unicode from code page 437;
// "to", "from" and "subject" lose their trailing blanks, the last line of a text the blanks that
// fill its last block. What the reader cannot show goes to "errors" with its block number, and
// the walk goes on after it.
std::string archive_json(std::string_view bytes);

}  // namespace twarc
