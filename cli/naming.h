// SPDX-License-Identifier: MIT
// The name a downloaded file gets from its URL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvfetch::cli {

// The longest file name most file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// What a partial file's name adds to its target's.
inline constexpr std::string_view kPartSuffix = ".part";

// The file name for a URL's document (the percent-quoted path of a URL
// record, query and fragment included): its last path segment, before any
// "?" or "#", percent-decoded, then made safe to create in a directory:
//   - empty, "." and ".." become "index.html";
//   - "/", NUL and the other control characters become "_";
//   - a leading "-" gets a "_" before it, so the name cannot pass for an
//     option in a later command line;
//   - a name longer than kMaxNameBytes is cut there, at the start of a UTF-8
//     character.
std::string name_from_document(std::string_view document);

// The partial file's name for a target name: name + ".part", with the name
// cut (at a UTF-8 character) so that the whole stays within kMaxNameBytes.
std::string part_name_for(std::string_view name);

// s cut to at most max bytes without splitting a UTF-8 sequence: when the
// cut falls inside one, its leading bytes go too.
std::string cut_utf8(std::string_view s, size_t max);

// Splits the path of -o FILE into the directory it is in ("." when it names
// none; "/" for a file in the root) and the file's name.  False when the
// path names no file: empty, ending in "/", or a last component of "." or
// "..".
bool split_output_path(std::string_view path, std::string *dir, std::string *name);

} // namespace orvfetch::cli
