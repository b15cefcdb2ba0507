// SPDX-License-Identifier: MIT
// The link scanner and the listing window, fed from memory in pieces of
// every size so that values split across reads are exercised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "http/links.h"
#include "http/list.h"
#include "support/handles.h"
#include "support/results.h"

using namespace orvfetch;

namespace {

using orvtest::UrlPtr;

// A page served from memory at most `piece` bytes per read; after `fail_at`
// bytes a read fails with EIO.
struct MemoryPage {
    // The whole page. Reads hand it out in order, starting from pos.
    std::string data;
    // Most bytes one read returns; a piece of 1 splits every tag and value.
    size_t piece;
    // Offset where reads start failing: npos means never, 0 means the first read fails.
    size_t fail_at = std::string::npos;
    size_t pos = 0;

    // Returns the smallest of len, piece, the bytes left and the bytes before fail_at. At the end
    // of data that is 0, which ends the scan. Once pos reaches fail_at, every read fails with EIO.
    Result<size_t> read(char *buf, size_t len)
    {
        // The window never asks for nothing.
        EXPECT_GT(len, 0u);
        if (pos >= fail_at)
            return Status::from_errno(EIO);
        size_t n = std::min({len, piece, data.size() - pos, fail_at - pos});
        memcpy(buf, data.data() + pos, n);
        pos += n;
        return n;
    }
};

// result is what http_list_scan returned. documents are the entries left in the list afterwards,
// in order.
struct Listing {
    int result;
    std::vector<std::string> documents;
};

// Lists page below http://h/pub/ through the listing window.
Listing list_page(MemoryPage &page, const char *pattern = nullptr)
{
    // Links resolve against /pub/ on host h, so href "file2" is listed as /pub/file2.
    UrlPtr base(fetchUrlMake("http", "h", 0, "/pub/", nullptr, nullptr));
    FetchUrlList list;
    fetchUrlListInit(&list);
    // Starts in text state and adds each accepted link to list, filtered by pattern when one is
    // given.
    HttpLinkScanner scanner{&list, base.get(), SCAN_TEXT, pattern};
    Listing out;
    out.result = orvtest::last(http_list_scan(&scanner, [&page](char *buf, size_t len) { return page.read(buf, len); }));
    // Documents are copied out before the list is freed.
    for (size_t i = 0; i < list.count; i++)
        out.documents.emplace_back(list.entries[i].document);
    fetchUrlListFree(&list);
    return out;
}

struct Fragment {
    const char *what;
    const char *html;
    std::vector<std::string> names; // listed below /pub/
    const char *pattern = nullptr;
};

// Expected names are documents as stored. Decoded characters such as '<', '>', '"', '#', a
// newline, or bytes beyond ASCII come back percent-quoted. For example, &#233; is é, whose UTF-8
// bytes c3 a9 are stored as %c3%a9. Percent-quoting already in the link stays as written.
const Fragment kFragments[] = {
    {"plain and capitals with spaces around the equals sign",
     "<a href=\"file1.tar.gz\">one</a> <A HREF = \"file2\">two</A>",
     {"file1.tar.gz", "file2"}},
    {"mixed case", "<A hReF=\"m\">", {"m"}},
    {"white space after the angle bracket and between parts",
     "< a href=\"w1\">< \t\na\n\thref\r\n=\f\"w2\">",
     {"w1", "w2"}},
    {"unquoted attribute before href", "<a class=x href=\"c1\">", {"c1"}},
    {"quoted attribute directly before href", "<a class=\"x\"href=\"c2\">", {"c2"}},
    {"attribute named h", "<a h=\"x\" href=\"y\">", {"y"}},
    {"hreflang before href", "<a hreflang=\"en\" href=\"h1\">", {"h1"}},
    {"two hrefs in one tag", "<a href=\"one\" href=\"two\">", {"one", "two"}},
    {"data-href", "<a data-href=\"no\">", {}},
    {"tags that only begin with a", "<area href=\"no\"><abbr href=\"no\"><ahref=\"no\">", {}},
    {"other tags", "<link href=\"no\"><img src=\"x\" href=\"no\">", {}},
    {"comment hides a link up to its first '>'",
     "<!-- <a href=\"no\"> --><a href=\"yes\">",
     {"yes"}},
    {"'>' in another quoted value ends the tag", "<a title=\"a>b\" href=\"no\">", {}},
    {"'>' and line breaks inside the href value", "<a href=\"x>y\nz\">", {"x%3ey%0az"}},
    {"unquoted and single-quoted values", "<a href=no><a href='no'><a href= no>", {}},
    {"percent-quoting is kept, character references are decoded",
     "<a href=\"c%20d&amp;e\">", {"c%20d&e"}},
    {"named references", "<a href=\"1&lt;2&gt;&quot;3&quot;&apos;\">", {"1%3c2%3e%223%22'"}},
    {"numeric references in decimal and hex, either case of x",
     "<a href=\"a&#38;b\"><a href=\"c&#x26;d\"><a href=\"e&#X2f;f\"><a href=\"g&#0000065;\">",
     {"a&b", "c&d", "gA"}},
    {"references beyond ASCII become UTF-8", "<a href=\"&#233;t&#xE9;&#x1F600;\">",
     {"%c3%a9t%c3%a9%f0%9f%98%80"}},
    {"what is not a known reference stays as written",
     "<a href=\"x&nbsp;\"><a href=\"y&amp\"><a href=\"z&#;\"><a href=\"w&#0;\">"
     "<a href=\"v&#xD800;\"><a href=\"u&#1114112;\"><a href=\"t&#x110000;\">",
     {"x&nbsp;", "y&amp", "z&%23;", "w&%230;", "v&%23xD800;", "u&%231114112;", "t&%23x110000;"}},
    {"a reference is decoded once", "<a href=\"a&amp;amp;b\">", {"a&amp;b"}},
    {"sort links of index pages and fragments are not entries",
     "<a href=\"?C=N;O=D\"><a href=\"?sort=name&amp;order=asc\"><a href=\"#top\">"
     "<a href=\"&#63;x\"><a href=\"&#35;y\"><a href=\"keep\">",
     {"keep"}},
    {"./ names the child", "<a href=\"./a%20b.txt\"><a href=\"././c\"><a href=\"./sub/\"><a href=\"./\">",
     {"a%20b.txt", "c"}},
    {"names that decode to nothing or to no child",
     "<a href=\"%2e\"><a href=\"%2E%2e\"><a href=\".%2e\"><a href=\"a%2Fb\"><a href=\"&#46;&#46;\">"
     "<a href=\"...\"><a href=\"%2e.x\">",
     {"...", "%2e.x"}},
    {"names that are not children", "<a href=\"sub/\"><a href=\".\"><a href=\"..\">"
                                    "<a href=\"/abs\"><a href=\"http://x/y\">",
     {}},
    {"quotes in text and in closed tags", "\"<\"a>\" <a>\"t\" <b \"q\"> <a href=\"ok\">", {"ok"}},
    {"long page around a link", "<html><head><title>Index of /pub/</title></head><body>\n"
                                "<h1>Index</h1><hr><pre><a href=\"../\">../</a>\n"
                                "<a href=\"orvane-1.0.tar.gz\">orvane-1.0.tar.gz</a>  12-Jan-2024\n"
                                "<a href=\"notes%20v2.txt\">notes v2.txt</a>\n</pre></body></html>",
     {"orvane-1.0.tar.gz", "notes%20v2.txt"}},
    {"value open at the end of the page", "<a href=\"done\"><a href=\"cut", {"done"}},
    {"pattern on the name as written in the link",
     "<a href=\"a.gz\"><a href=\"b.txt\"><a href=\"c%20d.gz\"><a href=\".e.gz\">",
     {"a.gz", "c%20d.gz", ".e.gz"},
     "*.gz"},
    {"pattern sees the name after character references and ./",
     "<a href=\"./a&amp;b.gz\"><a href=\"a&amp;c.txt\">",
     {"a&b.gz"},
     "a&b*"},
    {"pattern sees percent-quoting, not the decoded name",
     "<a href=\"c%20d.gz\"><a href=\"c d.gz\">",
     {"c%20d.gz"},
     "c%20*"},
};

TEST(LinkScanner, FragmentsListTheSameInPiecesOfEverySize)
{
    for (const Fragment &f : kFragments) {
        std::vector<std::string> expected;
        for (const std::string &n : f.names)
            expected.push_back("/pub/" + n);
        const size_t size = strlen(f.html);
        // Piece sizes run from 1 to one past the page length; the last serves the page in a single
        // read. Every split point of every tag and value is thus tried.
        for (size_t piece = 1; piece <= size + 1; piece++) {
            MemoryPage page{f.html, piece};
            Listing got = list_page(page, f.pattern);
            EXPECT_EQ(got.result, 0) << f.what;
            EXPECT_EQ(got.documents, expected) << f.what << ", pieces of " << piece;
            if (got.documents != expected)
                break; // one report per fragment is enough
        }
    }
}

TEST(LinkScanner, StepsConsumeOneByteOrAWholeValue)
{
    UrlPtr base(fetchUrlMake("http", "h", 0, "/", nullptr, nullptr));
    FetchUrlList list;
    fetchUrlListInit(&list);
    HttpLinkScanner scanner{&list, base.get(), SCAN_TEXT, nullptr};

    // Each byte of the opening tag up to the quote is consumed on its own step, leaving the
    // scanner inside the value.
    char head[] = "<a href=\"";
    for (size_t i = 0; i < strlen(head); i++)
        ASSERT_EQ(http_scan_links(&scanner, head + i, strlen(head) - i).value(), 1u);
    EXPECT_EQ(scanner.state, SCAN_HREF_VALUE);

    // Without the closing quote nothing is consumed.
    char partial[] = "name";
    EXPECT_EQ(http_scan_links(&scanner, partial, 4).value(), 0u);
    EXPECT_EQ(scanner.state, SCAN_HREF_VALUE);
    EXPECT_EQ(list.count, 0u);

    // With it, the value and the quote are consumed and the quote ends the value.
    char whole[] = "name\"rest";
    // 5 is the four value bytes plus the closing quote. The quote is overwritten with NUL in
    // place, which is why the input is a writable array.
    EXPECT_EQ(http_scan_links(&scanner, whole, strlen(whole)).value(), 5u);
    EXPECT_EQ(whole[4], '\0');
    EXPECT_EQ(scanner.state, SCAN_A_ATTRIBUTES);
    ASSERT_EQ(list.count, 1u);
    // Resolved against base "/", the value becomes "/name".
    EXPECT_STREQ(list.entries[0].document, "/name");

    // An empty value is consumed as just its quote.
    char again[] = "href=\"\"";
    // The five bytes of href= and the opening quote go one per step. The closing quote alone is
    // then consumed as the empty value, and the scanner returns to the tag's attributes.
    for (size_t i = 0; i < 6; i++)
        ASSERT_EQ(http_scan_links(&scanner, again + i, strlen(again) - i).value(), 1u);
    EXPECT_EQ(http_scan_links(&scanner, again + 6, 1).value(), 1u);
    EXPECT_EQ(scanner.state, SCAN_A_ATTRIBUTES);
    fetchUrlListFree(&list);
}

// A page whose second link has a value of `length` bytes.
std::string page_with_value(size_t length)
{
    // Three links, the middle one carrying a value of the given length, so the links on each side
    // show whether the scan recovered.
    return "<a href=\"first\"> <a href=\"" + std::string(length, 'v') +
           "\"> <a href=\"after\">";
}

TEST(ListingWindow, AValueMustCloseWithinTheWindow)
{
    const size_t fits = HTTP_LIST_WINDOW_SIZE - 1; // value and its quote fill the window
    // Pieces from 1 byte to 20000, including exactly one window, must all give the same listing.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, HTTP_LIST_WINDOW_SIZE, size_t{20000}}) {
        MemoryPage page{page_with_value(fits), piece};
        Listing got = list_page(page);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.documents, (std::vector<std::string>{"/pub/first",
                                                           "/pub/" + std::string(fits, 'v'),
                                                           "/pub/after"}))
            << "pieces of " << piece;

        // One byte more and the window fills: that link is skipped, the
        // links after it are listed.
        for (size_t length : {fits + 1, 3 * HTTP_LIST_WINDOW_SIZE + 5}) {
            // A value one byte too long, or over three windows long, is dropped. The scan still
            // returns 0, and the links around it survive.
            MemoryPage longer{page_with_value(length), piece};
            got = list_page(longer);
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.documents, (std::vector<std::string>{"/pub/first", "/pub/after"}))
                << "pieces of " << piece << ", value of " << length;
        }
    }
}

TEST(ListingWindow, AFailedReadKeepsWhatWasFound)
{
    const std::string html = "<a href=\"one\"><a href=\"two\"><a href=\"three\">";
    // Pieces of 5 bytes, with reads failing where "three" begins, so the third link's value is
    // never read.
    MemoryPage page{html, 5, html.find("three")};
    Listing got = list_page(page);
    // The failure comes back as -1, but the two links already scanned stay in the list.
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.documents, (std::vector<std::string>{"/pub/one", "/pub/two"}));

    // The very first read fails, so nothing is listed.
    MemoryPage at_once{html, 1, 0};
    got = list_page(at_once);
    EXPECT_EQ(got.result, -1);
    EXPECT_TRUE(got.documents.empty());
}

TEST(ListingWindow, EmptyPageListsNothing)
{
    MemoryPage page{"", 1};
    Listing got = list_page(page);
    // The first read returns 0, and the scan succeeds with no entries.
    EXPECT_EQ(got.result, 0);
    EXPECT_TRUE(got.documents.empty());
}

TEST(ListingWindow, APageWithTooManyLinksIsRefusedWhole)
{
    // Exactly HTTP_LIST_MAX_ENTRIES links are accepted. One more makes the scan fail and leaves
    // the list empty, with FETCH_E_PROTO and its message as the last error.
    for (size_t links : {HTTP_LIST_MAX_ENTRIES, HTTP_LIST_MAX_ENTRIES + 1}) {
        std::string html;
        for (size_t i = 0; i < links; i++)
            html += "<a href=\"f" + std::to_string(i) + "\">";
        // 65536-byte pieces keep the number of reads low for a page this long.
        MemoryPage page{html, 65536};
        Listing got = list_page(page);
        if (links <= HTTP_LIST_MAX_ENTRIES) {
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.documents.size(), links);
        } else {
            EXPECT_EQ(got.result, -1);
            EXPECT_TRUE(got.documents.empty());
            EXPECT_EQ(fetchLastErrCode, FETCH_E_PROTO);
            EXPECT_STREQ(fetchLastErrString, "Listing has too many entries");
        }
    }
}

} // namespace
