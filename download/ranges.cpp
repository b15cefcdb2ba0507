// SPDX-License-Identifier: MIT
// The set of byte ranges held.
#include "download/ranges.h"

#include <algorithm>

namespace orvfetch::download {

void RangeSet::add(int64_t begin, int64_t end)
{
    if (begin >= end)
        return;
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), begin,
                               [](const ByteRange &r, int64_t b) { return r.end < b; });
    // it is the first range that ends at or after begin: every range from it
    // on that starts at or before end touches the new one.
    auto last = it;
    while (last != ranges_.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    it = ranges_.erase(it, last);
    ranges_.insert(it, ByteRange{begin, end});
}

int64_t RangeSet::covered() const
{
    int64_t sum = 0;
    for (const ByteRange &r : ranges_)
        sum += r.end - r.begin;
    return sum;
}

int64_t RangeSet::prefix() const
{
    return !ranges_.empty() && ranges_[0].begin == 0 ? ranges_[0].end : 0;
}

std::vector<ByteRange> RangeSet::gaps(int64_t size) const
{
    std::vector<ByteRange> out;
    int64_t at = 0;
    for (const ByteRange &r : ranges_) {
        if (r.begin >= size)
            break;
        if (r.begin > at)
            out.push_back({at, r.begin});
        at = std::max(at, r.end);
    }
    if (at < size)
        out.push_back({at, size});
    return out;
}

void RangeSet::keep_largest(size_t count)
{
    while (ranges_.size() > count) {
        auto smallest = std::min_element(ranges_.begin(), ranges_.end(), [](const ByteRange &a, const ByteRange &b) {
            return a.end - a.begin < b.end - b.begin;
        });
        ranges_.erase(smallest);
    }
}

} // namespace orvfetch::download
