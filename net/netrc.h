// Reading words of a netrc file.
#pragma once

#include <stdio.h>

namespace orvfetch {

// Size of the word buffer: a word is at most 1023 characters.
constexpr size_t NETRC_WORD_SIZE = 1024;

// Returns the next whitespace-separated word of f (in a process-wide
// buffer overwritten by every call), or NULL at end of file or on error.
const char *netrc_next_word(FILE *f);

} // namespace orvfetch
