// SPDX-License-Identifier: MIT
// The link scanner behind HTTP listings, through the same 8192-byte window
// the listing uses: a page delivered in pieces of sizes the input chooses
// must give the same entries, and the same result, as the page delivered
// in reads as large as the window asks for.
//
// Input layout:
//   byte 0     which pattern the listing filters by (kPatterns)
//   byte 1     number of piece sizes, 1 + (value % 16)
//   next bytes one piece size each (0 counts as 1)
//   the rest   the page
#include <cstring>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "fuzz_common.h"
#include "http/links.h"
#include "http/list.h"

using namespace orvfetch;

namespace {

constexpr size_t kMaxPieces = 16;
constexpr const char *kPatterns[] = {nullptr, "*", "*.tar.gz", "a*", "[a-c]*", "?"};

// A page handed out from memory, each read cut to the next piece size.
struct Page {
    const std::string *bytes;
    std::vector<size_t> pieces; // empty: as much as asked for
    size_t pos = 0;
    size_t reads = 0;

    Result<size_t> read(char *buf, size_t len)
    {
        Page *p = this;
        FUZZ_CHECK(len > 0);
        size_t n = p->bytes->size() - p->pos;
        if (n > len)
            n = len;
        if (!p->pieces.empty()) {
            size_t piece = p->pieces[p->reads % p->pieces.size()];
            if (n > piece)
                n = piece;
        }
        p->reads++;
        memcpy(buf, p->bytes->data() + p->pos, n);
        p->pos += n;
        return n;
    }
};

struct Listing {
    int result;
    std::vector<std::string> documents;
};

Listing list(const FetchUrl *base, const char *pattern, Page &page)
{
    FetchUrlList entries;
    fetchUrlListInit(&entries);
    HttpLinkScanner scanner{&entries, base, SCAN_TEXT, pattern};
    Status scanned = http_list_scan(&scanner, [&page](char *buf, size_t len) { return page.read(buf, len); });
    Listing out{scanned.ok() ? 0 : -1, {}};
    for (size_t i = 0; i < entries.count; i++) {
        const FetchUrl &e = entries.entries[i];
        FUZZ_CHECK(strcmp(e.scheme, base->scheme) == 0 && strcmp(e.host, base->host) == 0);
        out.documents.push_back(e.document);
    }
    fetchUrlListFree(&entries);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const char *pattern = kPatterns[data[0] % (sizeof kPatterns / sizeof kPatterns[0])];
    size_t count = 1 + data[1] % kMaxPieces;
    data += 2;
    size -= 2;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < count && i < size; i++)
        pieces.push_back(data[i] == 0 ? 1 : data[i]);
    size_t skip = pieces.size();
    std::string bytes(reinterpret_cast<const char *>(data) + skip, size - skip);
    if (pieces.empty())
        pieces.push_back(1);

    FetchUrl *base = fetchUrlMake("http", "example.test", 0, "/pub/", nullptr, nullptr);
    FUZZ_CHECK(base != nullptr);

    Page whole{&bytes, {}};
    Listing expected = list(base, pattern, whole);
    Page split{&bytes, pieces};
    Listing got = list(base, pattern, split);

    FUZZ_CHECK(expected.result == 0 && got.result == 0);
    FUZZ_CHECK(got.documents == expected.documents);
    // Entries sit below the listed directory and name one component (an
    // empty href value names the directory itself).
    for (const std::string &doc : expected.documents) {
        FUZZ_CHECK(doc.rfind("/pub/", 0) == 0);
        FUZZ_CHECK(doc.find('/', 5) == std::string::npos);
    }
    fetchUrlFree(base);
    return 0;
}
