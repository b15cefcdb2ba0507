// SPDX-License-Identifier: MIT
// Credentials from netrc files written into a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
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
    // Writes a file of the user's own that nobody else may read or write,
    // as a netrc holding passwords must be (mode: its permissions).
    fs::path write(const std::string &name, const std::string &content, fs::perms mode = fs::perms::owner_read |
                                                                                       fs::perms::owner_write)
    {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        fs::permissions(p, mode);
        return p;
    }

    // Points NETRC at a file holding content.
    void use_netrc(const std::string &content)
    {
        setenv("NETRC", write("netrc", content).c_str(), 1);
    }

    // Looks host up with user and password preset to "old-user"/"old-pass",
    // so that fields the entry does not set are visible.
    int lookup(const char *host, const char *flags = nullptr)
    {
        url_.reset(fetchUrlMake("http", host, 0, "/", "old-user", "old-pass"));
        fetchLastErrCode = 0;
        int r = fetch_netrc_lookup(url_.get(), flags);
        EXPECT_EQ(fetchLastErrCode, 0) << "the lookup sets no library error";
        return r;
    }

    using Outcome = std::pair<int, std::string>;

    // lookup() and what it wrote to standard error.
    Outcome lookup_with_messages(const char *host, const char *flags = nullptr)
    {
        orvtest::OutputCapture err(2);
        int r = lookup(host, flags);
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
        // The entry ends at the next entry, a macro or any unknown word.
        {"machine h login u\nmachine h2 password p2", "h", 0, "u", "old-pass"},
        {"machine h login u macdef init password p", "h", 0, "u", "old-pass"},
        {"machine h login u port 21 password p", "h", 0, "u", "old-pass"},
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
    const std::string content = "  one\n" + huge + "\t two  \n";
    auto text = std::make_unique<NetrcText>(NetrcText{content.data(), content.data() + content.size(), ""});
    std::vector<std::string> words;
    while (const char *w = netrc_next_word(text.get()))
        words.emplace_back(w);
    EXPECT_EQ(netrc_next_word(text.get()), nullptr);
    EXPECT_EQ(words, (std::vector<std::string>{"one", huge.substr(0, 1023), huge.substr(1023),
                                               "two"}));

    // As a login value: the first part is too long for the field, and the
    // rest is an unknown word that ends the entry.
    use_netrc("machine h login " + huge + " password p");
    EXPECT_EQ(lookup_with_messages("h"), Outcome(0, "login name in .netrc is too long\n"));
    EXPECT_STREQ(url_->user, "");
    EXPECT_STREQ(url_->password, "old-pass");
}

// A word in the place of a value is that value, whatever it spells: it
// neither starts an entry nor gives a field.
TEST_F(Netrc, ValuesAreNeverKeywords)
{
    struct Case {
        const char *content;
        const char *host;
        int result;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"machine intranet.example login default password S3cret", "other.example", -1, "old-user", "old-pass"},
        {"machine intranet.example login default password S3cret", "intranet.example", 0, "default", "S3cret"},
        {"machine a password machine\nmachine h login u", "h", 0, "u", "old-pass"},
        {"machine a password default login x\nmachine h login u", "h", 0, "u", "old-pass"},
        {"machine a login macdef password p\nmachine h login u", "h", 0, "u", "old-pass"},
        {"machine a account default\ndefault login d", "h", 0, "d", "old-pass"},
        {"machine h login password password login", "h", 0, "password", "login"},
        {"machine h password machine", "h", 0, "old-user", "machine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.content) + " for " + c.host);
        use_netrc(c.content);
        EXPECT_EQ(lookup(c.host), c.result);
        EXPECT_STREQ(url_->user, c.user);
        EXPECT_STREQ(url_->password, c.password);
    }
}

// A macro's body runs from the line after its name to the first empty
// line, and nothing in it is read as an entry.
TEST_F(Netrc, MacroBodiesAreSkipped)
{
    const std::string leaking = "macdef init\ndefault login anybody password leaked\n";
    struct Case {
        std::string content;
        const char *host;
        int result;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {leaking + "\nmachine h login u password p", "other", -1, "old-user", "old-pass"},
        {leaking + "\nmachine h login u password p", "h", 0, "u", "p"},
        // No empty line: the macro runs to the end of the file.
        {leaking + "machine h login u password p", "h", -1, "old-user", "old-pass"},
        // A line of blanks is a line of the body; a line with a lone CR ends it.
        {"macdef m\ncd /\n  \ndefault login x\n\nmachine h login u", "other", -1, "old-user", "old-pass"},
        {"macdef m\r\ndefault login x\r\n\r\nmachine h login u\r\n", "other", -1, "old-user", "old-pass"},
        {"macdef m\r\ndefault login x\r\n\r\nmachine h login u\r\n", "h", 0, "u", "old-pass"},
        // An empty body; words after the name on its line are not the body.
        {"macdef m\n\nmachine h login u", "h", 0, "u", "old-pass"},
        {"macdef m default login x\n\nmachine h login u", "other", -1, "old-user", "old-pass"},
        // A macro inside an entry ends the entry.
        {"machine h login u\nmacdef m\ncd /\n\npassword p", "h", 0, "u", "old-pass"},
        {"macdef", "h", -1, "old-user", "old-pass"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content + " for " + c.host);
        use_netrc(c.content);
        EXPECT_EQ(lookup(c.host), c.result);
        EXPECT_STREQ(url_->user, c.user);
        EXPECT_STREQ(url_->password, c.password);
    }
}

// A file is read up to NETRC_FILE_MAX bytes: a larger one, or one without
// end, gives nothing, and says so in verbose mode only.
TEST_F(Netrc, ReadingIsBounded)
{
    const std::string entry = "machine h login u password p\n";
    struct Case {
        std::string name;
        size_t size; // the file's size: the entry, then blanks
        int result;
    };
    const Case cases[] = {
        {"at the limit", NETRC_FILE_MAX, 0},
        {"one byte over", NETRC_FILE_MAX + 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = write("big", entry + std::string(c.size - entry.size(), ' '));
        setenv("NETRC", p.c_str(), 1);
        EXPECT_EQ(lookup_with_messages("h"), Outcome(c.result, ""));
        EXPECT_STREQ(url_->user, c.result == 0 ? "u" : "old-user");
        EXPECT_EQ(lookup_with_messages("h", "v").second,
                  c.result == 0 ? "" : p.string() + ": larger than " + std::to_string(NETRC_FILE_MAX) +
                                           " bytes: ignored\n");
    }

    setenv("NETRC", "/dev/zero", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup_with_messages("h"), Outcome(-1, ""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_STREQ(url_->user, "old-user");
    EXPECT_STREQ(url_->password, "old-pass");
}

// A file that gives a password is used only when it is the user's own and
// nobody else may read or write it; verbose mode says why one is ignored.
TEST_F(Netrc, PasswordsOnlyFromPrivateFiles)
{
    using fs::perms;
    const perms owner = perms::owner_read | perms::owner_write;
    struct Case {
        const char *content;
        perms mode;
        const char *user; // NULL: the file is ignored
    };
    const Case cases[] = {
        {"machine h login u password p", owner, "u"},
        {"machine h login u password p", owner | perms::owner_exec, "u"},
        {"machine h login u password p", owner | perms::group_read, nullptr},
        {"machine h login u password p", owner | perms::others_read, nullptr},
        {"machine h login u password p", owner | perms::group_write, nullptr},
        {"machine h login u password p", owner | perms::others_write, nullptr},
        // Without a password the file is no secret.
        {"machine h login u", owner | perms::group_read | perms::others_read, "u"},
        // A password for any host counts.
        {"machine h login u\nmachine other password p", owner | perms::others_read, nullptr},
        // A value spelled "password", or a word in a macro, is no password.
        {"machine h login password\nmacdef m\npassword p\n", owner | perms::others_read, "password"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.content) + " mode " + std::to_string(static_cast<int>(c.mode)));
        fs::path p = write("netrc", c.content, c.mode);
        setenv("NETRC", p.c_str(), 1);
        const bool used = c.user != nullptr;
        EXPECT_EQ(lookup_with_messages("h"), Outcome(used ? 0 : -1, ""));
        EXPECT_STREQ(url_->user, used ? c.user : "old-user");
        EXPECT_EQ(lookup_with_messages("h", "v"),
                  Outcome(used ? 0 : -1,
                          used ? "" : p.string() + " holds a password but may be read or changed by others: ignored\n"));
    }

    // A file of another user's, however private.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file away needs root";
    fs::path p = write("netrc", "machine h login u password p");
    ASSERT_EQ(chown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    setenv("NETRC", p.c_str(), 1);
    EXPECT_EQ(lookup_with_messages("h"), Outcome(-1, ""));
    EXPECT_EQ(lookup_with_messages("h", "v"),
              Outcome(-1, p.string() + " holds a password but belongs to another user: ignored\n"));
    EXPECT_STREQ(url_->user, "old-user");
    fs::path login_only = write("login-only", "machine h login u");
    ASSERT_EQ(chown(login_only.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    setenv("NETRC", login_only.c_str(), 1);
    EXPECT_EQ(lookup("h"), 0);
    EXPECT_STREQ(url_->user, "u");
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
