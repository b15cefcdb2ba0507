// Credentials from netrc files written into a temporary directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fetch/fetch.h"
#include "net/netrc.h"
#include "support/handles.h"
#include "support/scoped.h"

using namespace orvfetch;

namespace fs = std::filesystem;

namespace {

using orvtest::UrlPtr;

class Netrc : public ::testing::Test {
protected:
    fs::path write(const std::string &name, const std::string &content)
    {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // Points NETRC at a file holding content.
    void use_netrc(const std::string &content)
    {
        setenv("NETRC", write("netrc", content).c_str(), 1);
    }

    // Looks host up with user and password preset to "old-user"/"old-pass",
    // so that fields the entry does not set are visible.
    int lookup(const char *host)
    {
        url_.reset(fetchUrlMake("http", host, 0, "/", "old-user", "old-pass"));
        fetchLastErrCode = 0;
        int r = fetch_netrc_lookup(url_.get());
        EXPECT_EQ(fetchLastErrCode, 0) << "the lookup sets no library error";
        return r;
    }

    using Outcome = std::pair<int, std::string>;

    // lookup() and what it wrote to standard error.
    Outcome lookup_with_messages(const char *host)
    {
        orvtest::OutputCapture err(2);
        int r = lookup(host);
        return {r, err.text()};
    }

    // Both start unset and are put back as they were when the test ends.
    orvtest::ScopedEnv netrc_env_{"NETRC", std::nullopt};
    orvtest::ScopedEnv home_env_{"HOME", std::nullopt};
    orvtest::TempDir tmp_;
    const fs::path dir_{tmp_.path()};
    UrlPtr url_;
};

TEST_F(Netrc, EntriesAreFoundAndRead)
{
    struct Case {
        const char *content;
        const char *host;
        int result;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"machine h login u password p", "h", 0, "u", "p"},
        {"machine Files.Example.COM\n\tlogin u\n  password p\n", "files.example.com", 0, "u", "p"},
        {"machine a login ua password pa\nmachine b login ub password pb\n", "b", 0, "ub", "pb"},
        {"default login anon", "anything", 0, "anon", "old-pass"},
        // Whichever of default and the machine comes first wins.
        {"default login d password dp\nmachine h login u password p", "h", 0, "d", "dp"},
        {"machine h login u password p\ndefault login d password dp", "h", 0, "u", "p"},
        {"machine other login o\ndefault login d", "h", 0, "d", "old-pass"},
        // A machine name is never read as a keyword.
        {"machine default login x password y", "h", -1, "old-user", "old-pass"},
        {"machine login login u", "login", 0, "u", "old-pass"},
        {"machine other login u password p", "h", -1, "old-user", "old-pass"},
        {"", "h", -1, "old-user", "old-pass"},
        {"machine", "h", -1, "old-user", "old-pass"},
        {"machine h", "h", 0, "old-user", "old-pass"},
        // Keywords are compared case-sensitively.
        {"machine h LOGIN u password p", "h", 0, "old-user", "old-pass"},
        {"MACHINE h login u", "h", -1, "old-user", "old-pass"},
        // The entry ends at the next entry or at any unknown word.
        {"machine h login u\nmachine h2 password p2", "h", 0, "u", "old-pass"},
        {"machine h login u macdef init password p", "h", 0, "u", "old-pass"},
        {"machine h login u default password p", "h", 0, "u", "old-pass"},
        {"machine h account acct login u", "h", 0, "u", "old-pass"},
        {"machine h login first login second", "h", 0, "second", "old-pass"},
        // A keyword without its value fails; what was read before stays.
        {"machine h password p login", "h", -1, "old-user", "p"},
        {"machine h login u password", "h", -1, "u", "old-pass"},
        {"machine h login u account", "h", -1, "u", "old-pass"},
        // No comments or quoting: every run of non-space is a word.
        {"# machine other login u\nmachine h login \"q u\"", "h", 0, "\"q", "old-pass"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        use_netrc(c.content);
        EXPECT_EQ(lookup(c.host), c.result);
        EXPECT_STREQ(url_->user, c.user);
        EXPECT_STREQ(url_->password, c.password);
    }
}

TEST_F(Netrc, ValuesThatDoNotFitEmptyTheFieldWithAMessage)
{
    const std::string fits(256, 'u');
    const std::string too_long(257, 'p');

    use_netrc("machine h login " + fits + " password " + too_long);
    EXPECT_EQ(lookup_with_messages("h"), Outcome(0, "password in .netrc is too long\n"));
    EXPECT_EQ(url_->user, fits);
    EXPECT_STREQ(url_->password, "");

    // Reading goes on after the message.
    use_netrc("machine h login " + too_long + " password ok");
    EXPECT_EQ(lookup_with_messages("h"), Outcome(0, "login name in .netrc is too long\n"));
    EXPECT_STREQ(url_->user, "");
    EXPECT_STREQ(url_->password, "ok");
}

TEST_F(Netrc, WordsLongerThanTheBufferAreSplit)
{
    const std::string huge(1100, 'w');
    fs::path p = write("words", "  one\n" + huge + "\t two  \n");
    FILE *f = fopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> words;
    while (const char *w = netrc_next_word(f))
        words.emplace_back(w);
    EXPECT_EQ(netrc_next_word(f), nullptr);
    fclose(f);
    EXPECT_EQ(words, (std::vector<std::string>{"one", huge.substr(0, 1023), huge.substr(1023),
                                               "two"}));

    // As a login value: the first part is too long for the field, and the
    // rest is an unknown word that ends the entry.
    use_netrc("machine h login " + huge + " password p");
    EXPECT_EQ(lookup_with_messages("h"), Outcome(0, "login name in .netrc is too long\n"));
    EXPECT_STREQ(url_->user, "");
    EXPECT_STREQ(url_->password, "old-pass");
}

TEST_F(Netrc, FileIsNamedByNetrcElseFoundInHome)
{
    write(".netrc", "machine h login from-home");
    fs::path other = write("other", "machine h login from-netrc");

    setenv("HOME", dir_.c_str(), 1);
    EXPECT_EQ(lookup("h"), 0);
    EXPECT_STREQ(url_->user, "from-home");

    setenv("NETRC", other.c_str(), 1);
    EXPECT_EQ(lookup("h"), 0);
    EXPECT_STREQ(url_->user, "from-netrc");

    // NETRC wins even when its file is missing or its value empty.
    setenv("NETRC", (dir_ / "absent").c_str(), 1);
    EXPECT_EQ(lookup("h"), -1);
    setenv("NETRC", "", 1);
    EXPECT_EQ(lookup("h"), -1);
    EXPECT_STREQ(url_->user, "old-user");

    unsetenv("NETRC");
    setenv("HOME", (dir_ / "nowhere").c_str(), 1);
    EXPECT_EQ(lookup("h"), -1);
}

TEST_F(Netrc, OverlongNamesAreRefused)
{
    // A name of 4095 characters may be used; it just names no file here.
    setenv("NETRC", ("/" + std::string(4094, 'n')).c_str(), 1);
    EXPECT_EQ(lookup_with_messages("h"), Outcome(-1, ""));

    setenv("NETRC", ("/" + std::string(4095, 'n')).c_str(), 1);
    EXPECT_EQ(lookup_with_messages("h"),
              Outcome(-1, "$NETRC specifies a file name longer than PATH_MAX\n"));

    // HOME plus "/.netrc" too long: refused without a message.
    unsetenv("NETRC");
    setenv("HOME", ("/" + std::string(4088, 'h')).c_str(), 1);
    EXPECT_EQ(lookup_with_messages("h"), Outcome(-1, ""));
    EXPECT_STREQ(url_->user, "old-user");
}

} // namespace
