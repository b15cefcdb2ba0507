// SPDX-License-Identifier: MIT
// Reading the parts of an HTTP request head that a test checks.
#pragma once

#include <string>

namespace orvtest {

// The value of header name in a request head (as "Name: value" after a CRLF),
// or "" when the head has no such header; *present, when given, tells which.
std::string header_of(const std::string &head, const std::string &name, bool *present = nullptr);

// The head's first line, without its CRLF.
std::string request_line(const std::string &head);

} // namespace orvtest
