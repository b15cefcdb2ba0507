// SPDX-License-Identifier: MIT
// Reading a netrc file.
#pragma once

#include <stddef.h>

namespace orvfetch {

// Size of the word buffer: a word is at most 1023 characters.
constexpr size_t NETRC_WORD_SIZE = 1024;

// The largest netrc file that is read, in bytes.  A netrc holds a handful
// of entries; a larger file, or one that never ends (/dev/zero), is not
// read past this and yields nothing.
constexpr size_t NETRC_FILE_MAX = 256 * 1024;

// A netrc file's text, read word by word.  Borrows the bytes [at, end).
struct NetrcText {
    const char *at;
    const char *end;
    char word[NETRC_WORD_SIZE]; // the last word read
};

// Returns the next word of text: a run of bytes other than white space
// (space, tab, newline, vertical tab, form feed, carriage return), cut into
// pieces of at most NETRC_WORD_SIZE - 1 bytes, in text->word (overwritten
// by every call; a NUL byte in it ends it as a C string).  Returns NULL at
// the end of the text.
const char *netrc_next_word(NetrcText *text);

// Skips the body of a macro whose "macdef" and name were just read: the
// rest of the name's line, then every line up to and including the first
// empty one (a line holding nothing, or a lone carriage return), or the rest
// of the text when none follows.
void netrc_skip_macro(NetrcText *text);

} // namespace orvfetch
