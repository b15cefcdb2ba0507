// SPDX-License-Identifier: MIT
// The URL lists of orvfetch get -i: one URL a line, comments and blank
// lines skipped, blanks trimmed; files that cannot be read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/url_lines.h"
#include "support/scoped.h"

namespace {

using orvfetch::cli::read_url_file;
using orvfetch::cli::read_url_lines;
using Urls = std::vector<std::string>;

// Runs the text through an in-memory stream so the table exercises read_url_lines without any
// file.
Urls lines_of(const std::string &text)
{
    std::istringstream in(text);
    return read_url_lines(in);
}

// Each line is trimmed of surrounding blanks, the "\r" of a CRLF end included, before it is
// judged: an empty result is skipped and one starting with "#" is a comment even when indented,
// while a "#" later in the line and spaces inside it are kept.
TEST(UrlLines, Table)
{
    struct Case {
        const char *what;
        std::string text;
        Urls urls;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one without a newline", "http://a/x", {"http://a/x"}},
        {"several in order", "http://a/1\nhttp://a/2\nhttp://a/3\n", {"http://a/1", "http://a/2", "http://a/3"}},
        {"blank lines", "\n\nhttp://a/1\n  \n\t\nhttp://a/2\n\n", {"http://a/1", "http://a/2"}},
        {"comments", "# mirror list\nhttp://a/1\n#http://a/2\n", {"http://a/1"}},
        {"indented comment", "   # not a URL\nhttp://a/1\n", {"http://a/1"}},
        {"hash inside a line is kept", "http://a/1#frag\n", {"http://a/1#frag"}},
        {"surrounding blanks trimmed", "  http://a/1 \t\n\thttp://a/2\n", {"http://a/1", "http://a/2"}},
        {"CRLF line ends", "http://a/1\r\nhttp://a/2\r\n", {"http://a/1", "http://a/2"}},
        {"inner spaces kept", "/tmp/a file.txt\n", {"/tmp/a file.txt"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lines_of(c.text), c.urls) << c.what;
}

TEST(UrlFile, AppendsToTheUrlsGivenAndReportsUnreadableFiles)
{
    orvtest::TempDir dir;
    const std::string path = dir.path() + "/urls";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# two\nhttp://a/1\n\nhttp://a/2\n", f);
    fclose(f);

    // The vector starts with one URL so the check below shows that the file's URLs are appended
    // after it, not put in its place.
    Urls urls = {"http://first/"};
    std::string error;
    ASSERT_TRUE(read_url_file(path, &urls, &error)) << error;
    EXPECT_EQ(urls, (Urls{"http://first/", "http://a/1", "http://a/2"}));

    // A missing file and a directory both fail with the system's reason and
    // add nothing.
    EXPECT_FALSE(read_url_file(dir.path() + "/missing", &urls, &error));
    // error receives the system's message for why the file could not be read.
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_FALSE(read_url_file(dir.path(), &urls, &error));
    EXPECT_EQ(error, "Is a directory");
    // Still three entries: neither failed read added anything to the list.
    EXPECT_EQ(urls.size(), 3u);
}

} // namespace
