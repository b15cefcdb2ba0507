// SPDX-License-Identifier: MIT
// Progress of several downloads at once.
#include "download/board.h"

namespace orvfetch::download {

struct ProgressBoard::State {};

ProgressBoard::ProgressBoard(FILE *, Mode, int) : state_(std::make_unique<State>()) {}
ProgressBoard::~ProgressBoard() = default;
int ProgressBoard::add(const std::string &) { return 0; }
void ProgressBoard::set_size(int, int64_t, int64_t) {}
void ProgressBoard::advance(int, int64_t) {}
void ProgressBoard::finish(int, const std::string &) {}
void ProgressBoard::print_always(const std::string &line) { fprintf(stderr, "%s\n", line.c_str()); }
void ProgressBoard::close() {}

} // namespace orvfetch::download
