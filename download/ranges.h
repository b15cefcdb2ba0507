// SPDX-License-Identifier: MIT
// The byte ranges of a file that a download holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvfetch::download {

// Bytes [begin, end) of a file.
struct ByteRange {
    int64_t begin;
    int64_t end;
    bool operator==(const ByteRange &) const = default;
};

// A set of byte ranges, kept sorted and merged: adjacent and overlapping
// ranges become one.
class RangeSet {
public:
    // Adds [begin, end); an empty or reversed range adds nothing.
    void add(int64_t begin, int64_t end);
    void clear() { ranges_.clear(); }
    bool empty() const { return ranges_.empty(); }
    // Bytes covered.
    int64_t covered() const;
    // End of the range that starts at byte 0 (0: byte 0 is not held).
    int64_t prefix() const;
    // Whether the set is empty or one range from byte 0: the data a plain
    // sequential download holds.
    bool contiguous() const { return ranges_.empty() || (ranges_.size() == 1 && ranges_[0].begin == 0); }
    // The ranges of [0, size) not covered, in order.
    std::vector<ByteRange> gaps(int64_t size) const;
    const std::vector<ByteRange> &ranges() const { return ranges_; }
    // Drops the smallest ranges until at most `count` are left.
    void keep_largest(size_t count);

private:
    std::vector<ByteRange> ranges_;
};

} // namespace orvfetch::download
