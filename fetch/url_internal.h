// URL helpers shared by the URL lists and the schemes.
#pragma once

#include "fetch/fetch.h"

extern "C" {

// Returns nonzero when byte may stand unquoted in a document.
int fetch_url_safe_char(int byte);

// Returns the value 0..15 of a byte known to be a hexadecimal digit (either case).
int fetch_hex_value(int byte);

// Writes byte as "%" and two lower-case hexadecimal digits at out (three
// bytes, no NUL) and returns the position after them.
char *fetch_quote_byte(char *out, unsigned char byte);

// Returns nonzero when flags (may be NULL) contains the letter.
int fetch_has_flag(const char *flags, char letter);

// Copies the URL text url into out (cut to size) with the password of its
// user information, if any, replaced by "***": for messages and
// diagnostics, which must not show secrets.
void fetch_url_redact(const char *url, char *out, size_t size);
}
