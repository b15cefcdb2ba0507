// SPDX-License-Identifier: MIT
// Resolving URL references against the URL they were found at: the
// reference resolution examples of RFC 3986 (section 5.4) on an http base,
// and what the records keep of the base.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fetch/error.h"
#include "fetch/url_internal.h"
#include "fetch/url_resolve.h"
#include "support/handles.h"

using namespace orvfetch;

namespace {

using orvtest::UrlPtr;

// A case: the reference and either the resolved URL, formatted, or the
// URL error number it fails with.
struct ResolveCase {
    const char *reference;
    const char *expected; // nullptr when it fails
    int error = 0;
};

std::string format(const FetchUrl *u)
{
    char *text = fetchUrlFormat(u);
    std::string out = text != nullptr ? text : "<NULL>";
    free(text);
    return out;
}

void check_cases(const char *base_text, const ResolveCase *cases, size_t count)
{
    UrlPtr base(fetchUrlParse(base_text));
    ASSERT_NE(base, nullptr) << base_text;
    for (size_t i = 0; i < count; i++) {
        const ResolveCase &c = cases[i];
        SCOPED_TRACE(std::string("\"") + c.reference + "\" against " + base_text);
        Result<FetchUrlPtr> resolved = url_resolve(base.get(), c.reference);
        if (c.expected == nullptr) {
            ASSERT_FALSE(resolved.ok()) << format(resolved.value().get());
            EXPECT_EQ(resolved.status().category(), FETCH_E_URL);
            EXPECT_STREQ(resolved.status().text(), fetch_find_error(url_errors, c.error)->text);
            continue;
        }
        ASSERT_TRUE(resolved.ok()) << resolved.status().text();
        EXPECT_EQ(format(resolved.value().get()), c.expected);
    }
}

// The normal examples, with the base's scheme made http (a reference with
// another scheme is no URL this library fetches) and the fragment dropped
// (it never reaches a request).
TEST(UrlResolve, NormalExamples)
{
    const ResolveCase cases[] = {
        {"g:h", nullptr, FETCH_URL_BAD_SCHEME},
        {"https://h/x", "https://h/x"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
    };
    check_cases("http://a/b/c/d;p?q", cases, std::size(cases));
}

TEST(UrlResolve, AbnormalExamples)
{
    const ResolveCase cases[] = {
        // More ".." than the path has segments stops at the root.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        // Dots that are part of a name are no dot segments.
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        // Dots in the query or the fragment are left alone.
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"g#s/../x", "http://a/b/c/g"},
        // A scheme without an authority: read strictly, no http URL.
        {"http:g", nullptr, FETCH_URL_MALFORMED},
    };
    check_cases("http://a/b/c/d;p?q", cases, std::size(cases));
}

TEST(UrlResolve, WhatTheTargetKeepsOfTheBase)
{
    // The same server keeps the scheme, the credentials and the port;
    // another server (its own authority) keeps only the scheme.
    const ResolveCase cases[] = {
        {"data/next.txt?x=1", "https://u:p@h:8443/dir/data/next.txt?x=1"},
        {"/top", "https://u:p@h:8443/top"},
        {"?only", "https://u:p@h:8443/dir/file?only"},
        {"../up/../x", "https://u:p@h:8443/x"},
        {"//other:81/x/./y", "https://other:81/x/y"},
        {"//v:w@other/", "https://v:w@other/"},
        {"http://other/a/b/../c?d/../e", "http://other/a/c?d/../e"},
        {"http://other", "http://other/"},
        {"http://other?q", "http://other/?q"},
        // Bytes a document cannot hold as they are get quoted, as for any
        // URL; quoted bytes stay as they are.
        {"a b\tc", "https://u:p@h:8443/dir/a%20b%09c"},
        {"%2e%2e/x", "https://u:p@h:8443/dir/%2e%2e/x"},
        // The same schemes as anywhere else, and written the same way.
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"HTTP://h/x", nullptr, FETCH_URL_BAD_SCHEME},
        {"ftp://h/x", nullptr, FETCH_URL_BAD_SCHEME},
        {"mailto:a@b", nullptr, FETCH_URL_BAD_SCHEME},
        {"//h:99999/", nullptr, FETCH_URL_BAD_PORT},
        // A colon after a "/", or after a name that cannot be a scheme, is
        // part of a path.
        {"a/b:c", "https://u:p@h:8443/dir/a/b:c"},
        {"1a:b", "https://u:p@h:8443/dir/1a:b"},
    };
    check_cases("https://u:p@h:8443/dir/file?q=1#frag", cases, std::size(cases));
}

TEST(UrlResolve, MadeRecordsAsBase)
{
    // A record from fetchUrlMake: an IPv6 host, and a document that is
    // empty or has no leading "/".
    struct Case {
        const char *host;
        const char *document;
        const char *reference;
        const char *expected;
    } cases[] = {
        {"::1", "/a/b", "c", "http://[::1]:8080/a/c"},
        {"::1", "", "c", "http://[::1]:8080/c"},
        {"::1", "", "?q", "http://[::1]:8080/?q"},
        {"h", "a", "../b", "http://h:8080/b"},
        {"h", "/x y/z", "w", "http://h:8080/x%20y/w"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.document) + " + " + c.reference);
        UrlPtr base(fetchUrlMake("http", c.host, 8080, c.document, nullptr, nullptr));
        ASSERT_NE(base, nullptr);
        Result<FetchUrlPtr> resolved = url_resolve(base.get(), c.reference);
        ASSERT_TRUE(resolved.ok()) << resolved.status().text();
        EXPECT_EQ(format(resolved.value().get()), c.expected);
        EXPECT_EQ(resolved.value()->last_modified, 0);
    }
}

} // namespace
