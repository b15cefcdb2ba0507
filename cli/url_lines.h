// SPDX-License-Identifier: MIT
// URLs read from a file, one a line (the -i option).
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace orvfetch::cli {

// The URLs of the text in `in`, one a line: spaces and tabs around each
// line (and a CR before its newline) are dropped, and lines that are then
// empty or start with "#" are skipped.
std::vector<std::string> read_url_lines(std::istream &in);

// The URLs of the file at path ("-": standard input), as read_url_lines
// reads them.  False, with *error set to the system's text, when the file
// cannot be opened or read.
bool read_url_file(const std::string &path, std::vector<std::string> *urls, std::string *error);

} // namespace orvfetch::cli
