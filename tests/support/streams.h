// SPDX-License-Identifier: MIT
// Helpers for the bytes a test sends and reads back through the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch/fetch.h"

namespace orvtest {

// Reads s to its end in 4096-byte pieces and returns what it read.  When
// failed is given, *failed tells whether the last read was an error rather
// than the end.  The stream stays open: the caller still closes it.
std::string drain(FetchStream *s, bool *failed = nullptr);

// n bytes that look random but depend only on seed, so a failing run can be
// repeated byte for byte.
std::string random_bytes(size_t n, uint64_t seed);

// The whole content of the file at path, or "<cannot open PATH>" when it
// cannot be opened (a text no test expects as content).
std::string read_file(const std::string &path);

} // namespace orvtest
