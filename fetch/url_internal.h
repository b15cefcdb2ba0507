// SPDX-License-Identifier: MIT
// URL helpers shared by the URL lists and the schemes.
#pragma once

#include "fetch/fetch.h"
#include "fetch/handles.h"
#include "fetch/result.h"

namespace orvfetch {

// The record fetchUrlMake returns, or its failure: "Malformed URL",
// "Invalid server port", out of memory.  The caller owns the record.
Result<FetchUrlPtr> url_make(const char *scheme, const char *host, int port, const char *document,
                             const char *user, const char *password);

// The record fetchUrlParse returns, or its failure: "Malformed URL",
// "Invalid URL scheme", "Invalid server port", out of memory.
Result<FetchUrlPtr> url_parse(const char *text);

// A deep copy of src, or the out-of-memory failure.
Result<FetchUrlPtr> url_copy(const FetchUrl *src);

// Returns nonzero when byte may stand unquoted in a document.
int fetch_url_safe_char(int byte);

// Returns the value 0..15 of a byte known to be a hexadecimal digit (either case).
int fetch_hex_value(int byte);

// Writes byte as "%" and two lower-case hexadecimal digits at out (three
// bytes, no NUL) and returns the position after them.
char *fetch_quote_byte(char *out, unsigned char byte);

// Returns the byte a "%XX" escape at text stands for (two hexadecimal
// digits, either case), or -1 when text does not start with one.  The one
// decoder of escapes: callers decide what a decoded byte may be.
int fetch_unquote_byte(const char *text);

// Returns nonzero when flags (may be NULL) contains the letter.
int fetch_has_flag(const char *flags, char letter);

// Resets info, when not NULL, as every get and stat does first: size -1,
// times 0.  A failed call leaves it so.
void fetch_info_reset(FetchUrlInfo *info);

// Copies the URL text url into out (cut to size) with the password of its
// user information, if any, replaced by "***": for messages and
// diagnostics, which must not show secrets.
void fetch_url_redact(const char *url, char *out, size_t size);

} // namespace orvfetch
