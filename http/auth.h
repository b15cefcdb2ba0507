// SPDX-License-Identifier: MIT
// Basic authorization header lines.
#pragma once

#include "net/conn.h"

namespace orvfetch {

// Returns the Base64 (RFC 4648, padded, no line breaks) of text as a heap
// string the caller frees, or NULL when out of memory.
char *http_base64_encode(const char *text);

// Returns the line "<header>: Basic base64(user:password)\r\n" as a heap
// string the caller frees, or NULL when out of memory.
char *http_basic_auth_line(const char *header, const char *user, const char *password);

// Returns the Basic line for the user and password of a URL, which are
// written percent-quoted there (a ":", "@" or "/" can stand in them no other
// way): both are percent-decoded first.  A "%" not followed by two hex
// digits, and "%00", stay as written.  A heap string the caller frees, or
// NULL when out of memory.
char *http_url_auth_line(const char *header, const char *user, const char *password);

// Returns true when param has the form "basic:realm:user:password" (the
// word in any case; the password may hold colons).
bool http_auth_param_valid(const char *param);

// Returns the Basic line for a parameter of that form as a heap string the
// caller frees, or NULL when the parameter is not of that form or memory
// ran out.
char *http_auth_param_line(const char *header, const char *param);

} // namespace orvfetch
