// SPDX-License-Identifier: MIT
// Basic authorization: Base64 and the header lines written to a connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "http/auth.h"

using namespace orvfetch;

namespace {

std::string base64(const std::string &text)
{
    char *encoded = http_base64_encode(text.c_str());
    EXPECT_NE(encoded, nullptr);
    std::string out = encoded != nullptr ? encoded : "";
    free(encoded);
    return out;
}

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[in, out] : vectors)
        EXPECT_EQ(base64(in), out) << in;
}

TEST(Base64, HighBytesAsOctets)
{
    EXPECT_EQ(base64("\xff\xfe\xfd"), "//79");
    EXPECT_EQ(base64("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64("j\xc3\xb6rg:pw"), "asO2cmc6cHc=");
    EXPECT_EQ(base64("\x80"), "gA==");
}

TEST(Base64, LongInputHasNoLineBreaks)
{
    std::string encoded = base64(std::string(1000, 'a'));
    EXPECT_EQ(encoded.size(), 4u * 334);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(encoded.substr(0, 4), "YWFh");
    EXPECT_EQ(encoded.substr(encoded.size() - 4), "YQ==");
}

// A connection record over loopback; the test reads what it wrote.
// The text of a heap line from the library, freed; "(null)" for NULL.
std::string line_of(char *line)
{
    std::string text = line != nullptr ? line : "(null)";
    free(line);
    return text;
}

TEST(BasicAuth, WritesOneHeaderLine)
{
    struct Case {
        const char *header, *user, *password, *line;
    };
    const Case cases[] = {
        {"Authorization", "Aladdin", "open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
        {"Proxy-Authorization", "u", "p", "Proxy-Authorization: Basic dTpw\r\n"},
        {"Authorization", "", "secret", "Authorization: Basic OnNlY3JldA==\r\n"},
        {"Authorization", "user", "", "Authorization: Basic dXNlcjo=\r\n"},
        {"Authorization", "", "", "Authorization: Basic Og==\r\n"},
        {"Authorization", "j\xc3\xb6rg", "pw", "Authorization: Basic asO2cmc6cHc=\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(line_of(http_basic_auth_line(c.header, c.user, c.password)), c.line);
    }
}

TEST(BasicAuth, UrlCredentialsArePercentDecoded)
{
    struct Case {
        const char *user, *password, *sent; // sent: "user:password" as encoded
    };
    const Case cases[] = {
        {"peeruser", "pe%3Aer%40pass", "peeruser:pe:er@pass"},
        {"a%2fb", "%25", "a/b:%"},
        {"j%C3%B6rg", "plain", "j\xc3\xb6rg:plain"},
        {"%", "50%", "%:50%"},         // no two hex digits: as written
        {"%4", "%zz%4g", "%4:%zz%4g"},
        {"nul%00", "x", "nul%00:x"},   // would cut the credentials short
        {"a+b", "c%20d", "a+b:c d"},   // only percent escapes are decoded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        char *line = http_url_auth_line("Authorization", c.user, c.password);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line), "Authorization: Basic " + base64(c.sent) + "\r\n");
        free(line);
    }
}

TEST(BasicAuth, LongCredentialsStayOnOneLine)
{
    std::string user(300, 'u'), password(700, 'p');
    std::string line = line_of(http_basic_auth_line("Authorization", user.c_str(), password.c_str()));
    std::string expected = "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    EXPECT_EQ(line, expected);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(AuthParam, AcceptedForms)
{
    struct Case {
        const char *param, *credentials;
    };
    const Case cases[] = {
        {"basic:realm:user:pass", "user:pass"},
        {"BASIC:realm:user:pass", "user:pass"},
        {"BaSiC:realm:user:pass", "user:pass"},
        {"basic::user:pass", "user:pass"},
        {"basic:realm::pass", ":pass"},
        {"basic:realm:user:", "user:"},
        {"basic:::", ":"},
        {"basic:realm:user:pa:ss::", "user:pa:ss::"},
        {"basic:my realm:us er:p w", "us er:p w"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        EXPECT_EQ(line_of(http_auth_param_line("Authorization", c.param)),
                  "Authorization: Basic " + base64(c.credentials) + "\r\n");
    }
}

TEST(AuthParam, RefusedFormsWriteNothing)
{
    const char *params[] = {
        "digest:realm:user:pass",
        "basic:realm:user",
        "basic:realm",
        "basic:",
        "basic",
        "basi",
        "",
        "basicx:realm:user:pass",
        " basic:realm:user:pass",
        "basic;realm:user:pass",
    };
    for (const char *param : params) {
        SCOPED_TRACE(param);
        EXPECT_EQ(http_auth_param_line("Authorization", param), nullptr);
    }
}

} // namespace
