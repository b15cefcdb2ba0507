// SPDX-License-Identifier: MIT
// URL lists: growth, appending, freeing and the documents of added entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "fetch/list.h"
#include "support/handles.h"

using namespace orvfetch;

namespace {

using orvtest::UrlPtr;

UrlPtr make_base(const char *document)
{
    return UrlPtr(fetchUrlMake("http", "example.test", 8080, document, "joe", "secret"));
}

using List = orvtest::ScopedUrlList;

TEST(UrlList, GrowsAndKeepsEveryEntryInOrder)
{
    UrlPtr base = make_base("/pub");
    List list;
    std::vector<std::string> names;
    for (size_t i = 0; i < 100; i++) {
        names.push_back("/pub/f" + std::to_string(i));
        std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), name.c_str(), 0).ok());
        EXPECT_EQ(list.l.count, i + 1);
        EXPECT_GE(list.l.capacity, list.l.count);
    }
    EXPECT_EQ(list.documents(), names);
}

TEST(UrlList, AddedEntryCopiesTheBaseAndResetsPositionFields)
{
    UrlPtr base = make_base("/pub");
    base->offset = 100;
    base->length = 200;
    base->last_modified = 300;
    List list;
    ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), "file.tar.gz", 0).ok());
    ASSERT_EQ(list.l.count, 1u);
    const FetchUrl &e = list.l.entries[0];
    EXPECT_STREQ(e.scheme, "http");
    EXPECT_STREQ(e.host, "example.test");
    EXPECT_EQ(e.port, 8080);
    EXPECT_STREQ(e.user, "joe");
    EXPECT_STREQ(e.password, "secret");
    EXPECT_STREQ(e.document, "/pub/file.tar.gz");
    EXPECT_NE(e.document, base->document);
    EXPECT_EQ(e.offset, 0);
    EXPECT_EQ(e.length, 0);
    EXPECT_EQ(e.last_modified, -1);
}

TEST(UrlList, DocumentIsTheBaseOneSlashAndTheName)
{
    struct Case {
        const char *base;
        const char *name;
        const char *document;
    };
    const Case cases[] = {
        {"/", "name", "/name"},
        {"/pub", "name", "/pub/name"},
        // A directory URL that ends in "/" gets no second slash.
        {"/pub/", "name", "/pub/name"},
        {"/a/b/", "name", "/a/b/name"},
        // Only the last slash is taken off; the rest of the base is copied as it is.
        {"/pub//", "name", "/pub//name"},
    };
    for (const Case &c : cases) {
        UrlPtr base = make_base(c.base);
        List list;
        ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), c.name, 0).ok());
        EXPECT_EQ(list.documents(), std::vector<std::string>{c.document}) << "base " << c.base;
    }
}

TEST(UrlList, NamesAreQuotedAndPercentOnlyWhenNotPreQuoted)
{
    struct Case {
        const char *name;
        int pre_quoted;
        const char *document;
    };
    const Case cases[] = {
        {"a b%", 0, "/d/a%20b%25"},
        {"a b%", 1, "/d/a%20b%"},
        {"%41", 0, "/d/%2541"},
        {"%41", 1, "/d/%41"},
        {"x~y#z", 0, "/d/x%7ey%23z"},
        {"x~y#z", 1, "/d/x%7ey%23z"},
        {"caf\xc3\xa9", 1, "/d/caf%c3%a9"},
        {"q\"<>[\\]^`{|}", 0, "/d/q%22%3c%3e%5b%5c%5d%5e%60%7b%7c%7d"},
        {"safe!$&'()*+,-.:;=?@_Z9", 0, "/d/safe!$&'()*+,-.:;=?@_Z9"},
        {"tab\there", 0, "/d/tab%09here"},
    };
    for (const Case &c : cases) {
        UrlPtr base = make_base("/d");
        List list;
        ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), c.name, c.pre_quoted).ok());
        EXPECT_EQ(list.documents(), std::vector<std::string>{c.document})
            << "name " << c.name << " pre_quoted " << c.pre_quoted;
    }
}

TEST(UrlList, NamesThatCannotBeAChildAreSkipped)
{
    UrlPtr base = make_base("/d/");
    List list;
    for (const char *name : {"", ".", "..", "a/b", "/", "sub/", "/lead"}) {
        EXPECT_TRUE(fetch_list_add_entry(&list.l, base.get(), name, 0).ok()) << name;
        EXPECT_TRUE(fetch_list_add_entry(&list.l, base.get(), name, 1).ok()) << name;
    }
    EXPECT_EQ(list.l.count, 0u);
    EXPECT_EQ(list.l.capacity, 0u);
    EXPECT_EQ(list.l.entries, nullptr);

    // Names that only look like them are ordinary entries.
    for (const char *name : {"...", ".hidden", "..x"})
        ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), name, 0).ok()) << name;
    EXPECT_EQ(list.documents(), (std::vector<std::string>{"/d/...", "/d/.hidden", "/d/..x"}));
}

TEST(UrlList, AppendMakesRoomForExactlyWhatIsNeeded)
{
    UrlPtr base = make_base("/");
    List src;
    for (const char *name : {"a", "b", "c"})
        ASSERT_TRUE(fetch_list_add_entry(&src.l, base.get(), name, 0).ok());
    ASSERT_EQ(src.l.capacity, 7u);

    List dst;
    ASSERT_EQ(fetchUrlListAppend(&dst.l, &src.l), 0);
    EXPECT_EQ(dst.l.count, 3u);
    EXPECT_EQ(dst.l.capacity, 3u);

    // Room already there: the array is kept.
    List roomy;
    for (const char *name : {"x", "y", "z", "w"})
        ASSERT_TRUE(fetch_list_add_entry(&roomy.l, base.get(), name, 0).ok());
    List one;
    ASSERT_TRUE(fetch_list_add_entry(&one.l, base.get(), "v", 0).ok());
    ASSERT_EQ(fetchUrlListAppend(&roomy.l, &one.l), 0);
    EXPECT_EQ(roomy.l.count, 5u);
    EXPECT_EQ(roomy.l.capacity, 7u);

    // Not enough room: grown to the sum, not doubled.
    ASSERT_EQ(fetchUrlListAppend(&roomy.l, &src.l), 0);
    EXPECT_EQ(roomy.l.count, 8u);
    EXPECT_EQ(roomy.l.capacity, 8u);
    EXPECT_EQ(roomy.documents(),
              (std::vector<std::string>{"/x", "/y", "/z", "/w", "/v", "/a", "/b", "/c"}));

    // An empty source changes nothing.
    List empty;
    ASSERT_EQ(fetchUrlListAppend(&roomy.l, &empty.l), 0);
    EXPECT_EQ(roomy.l.count, 8u);
    EXPECT_EQ(roomy.l.capacity, 8u);

    // A list grown by append keeps growing by adds.
    ASSERT_TRUE(fetch_list_add_entry(&dst.l, base.get(), "d", 0).ok());
    EXPECT_EQ(dst.l.capacity, 7u);
    EXPECT_EQ(dst.documents(), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
}

TEST(UrlList, AppendedEntriesOwnTheirDocuments)
{
    UrlPtr base = make_base("/pub");
    base->last_modified = 7;
    List dst;
    {
        List src;
        ASSERT_TRUE(fetch_list_add_entry(&src.l, base.get(), "a", 0).ok());
        ASSERT_EQ(fetchUrlListAppend(&dst.l, &src.l), 0);
        EXPECT_NE(dst.l.entries[0].document, src.l.entries[0].document);
    }
    // The source is gone; the copy must still be readable (the sanitizer
    // build catches a shared document).
    EXPECT_EQ(dst.documents(), std::vector<std::string>{"/pub/a"});
    EXPECT_STREQ(dst.l.entries[0].host, "example.test");
    EXPECT_EQ(dst.l.entries[0].last_modified, -1);
}

TEST(UrlList, FreeLeavesAReusableEmptyListAndMayBeRepeated)
{
    UrlPtr base = make_base("/");
    List list;
    for (const char *name : {"a", "b"})
        ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), name, 0).ok());
    fetchUrlListFree(&list.l);
    EXPECT_EQ(list.l.count, 0u);
    EXPECT_EQ(list.l.capacity, 0u);
    EXPECT_EQ(list.l.entries, nullptr);
    fetchUrlListFree(&list.l);
    EXPECT_EQ(list.l.count, 0u);

    ASSERT_TRUE(fetch_list_add_entry(&list.l, base.get(), "c", 0).ok());
    EXPECT_EQ(list.l.capacity, 1u);
    EXPECT_EQ(list.documents(), std::vector<std::string>{"/c"});
}

} // namespace
