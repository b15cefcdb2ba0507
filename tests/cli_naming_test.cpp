// SPDX-License-Identifier: MIT
// The orvfetch program's choice of file names: from a URL's document, for
// the partial file, and from the path of -o.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/naming.h"

namespace {

using orvfetch::cli::cut_utf8;
using orvfetch::cli::kMaxNameBytes;
using orvfetch::cli::name_from_document;
using orvfetch::cli::part_name_for;
using orvfetch::cli::split_output_path;

// One row of the name table: what labels a failing row, document is the URL's path with any query
// or fragment as handed to name_from_document, and name is the file name expected back.
struct NameCase {
    const char *what;
    std::string document;
    std::string name;
};

// A name of n bytes of "a".
std::string as(size_t n)
{
    // Lets the cases build names exactly at, just below and above kMaxNameBytes without writing
    // the limit's value out.
    return std::string(n, 'a');
}

// "é" is two bytes in UTF-8, "€" three, "𝄞" four.
const std::string kE = "\xc3\xa9";
// With kE these give characters of two, three and four bytes, so the cut cases can put a character
// one, two or three bytes past the limit.
const std::string kEuro = "\xe2\x82\xac";
const std::string kClef = "\xf0\x9d\x84\x9e";

// The rows show the order of the steps: query and fragment are dropped before the last slash is
// found, so "/dl/file.tgz?token=a/b" gives "file.tgz"; then percent-decoding, after which an
// encoded slash, NUL or control byte becomes "_", a leading dash gets a "_" in front, and an empty
// name, "." or ".." (encoded or not) falls back to "index.html"; a "%" without two hex digits
// after it stays as it is.
TEST(NameFromDocument, Table)
{
    const std::vector<NameCase> cases = {
        {"last segment", "/pub/data.bin", "data.bin"},
        {"only segment", "/data.bin", "data.bin"},
        {"no slash at all", "data.bin", "data.bin"},
        {"query dropped", "/dl/file.tgz?token=a/b", "file.tgz"},
        {"fragment dropped", "/dl/file.tgz#part/2", "file.tgz"},
        {"query without a name", "/dl/?file=x", "index.html"},
        {"percent-decoded", "/a%20b%2Bc.txt", "a b+c.txt"},
        {"upper and lower hex", "/%4a%4B", "JK"},
        {"percent without hex stays", "/100%.txt", "100%.txt"},
        {"percent at the end stays", "/a%2", "a%2"},
        {"bad hex stays", "/a%zz", "a%zz"},
        {"root", "/", "index.html"},
        {"empty document", "", "index.html"},
        {"trailing slash", "/pub/", "index.html"},
        {"dot", "/pub/.", "index.html"},
        {"dot dot", "/pub/..", "index.html"},
        {"encoded dot dot", "/pub/%2e%2E", "index.html"},
        {"three dots are a name", "/...", "..."},
        {"hidden file kept", "/.profile", ".profile"},
        {"encoded slash replaced", "/a%2Fb", "a_b"},
        {"encoded slashes that would climb", "/%2e%2e%2f%2e%2e%2fetc%2fpasswd", ".._.._etc_passwd"},
        {"encoded NUL replaced", "/a%00b", "a_b"},
        {"control characters replaced", "/a%0Ab%0dc%1Fd%7Fe", "a_b_c_d_e"},
        {"tab replaced", "/a%09b", "a_b"},
        {"leading dash prefixed", "/-rf", "_-rf"},
        {"encoded leading dash prefixed", "/%2Dn", "_-n"},
        {"dash inside kept", "/a-b", "a-b"},
        {"backslash kept", "/a%5Cb", "a\\b"},
        {"UTF-8 decoded", "/caf%C3%A9.txt", "caf" + kE + ".txt"},
        {"bytes above 0x7f kept as bytes", "/%FF%FE", "\xff\xfe"},
        {"exactly the longest name", "/" + as(kMaxNameBytes), as(kMaxNameBytes)},
        {"longer name cut", "/" + as(kMaxNameBytes + 40), as(kMaxNameBytes)},
    };
    for (const NameCase &c : cases) {
        // The label streamed after the expectation names the failing row, since every row shares
        // this one assertion.
        EXPECT_EQ(name_from_document(c.document), c.name) << c.what;
    }
}

TEST(NameFromDocument, DecodedLengthIsWhatIsCut)
{
    // 300 encoded bytes decode to 100 and stay whole; 300 decoded are cut.
    std::string hundred;
    // Each "%41" is three bytes of document that decode to one "A", so 100 of them make 300
    // encoded bytes but a 100-byte name.
    for (int i = 0; i < 100; i++)
        hundred += "%41";
    EXPECT_EQ(name_from_document("/" + hundred), std::string(100, 'A'));
    // 300 decoded bytes pass the limit and are cut to kMaxNameBytes; had the cut been applied to
    // the encoded text, the 100-byte name above would have been cut as well.
    EXPECT_EQ(name_from_document("/" + hundred + hundred + hundred), std::string(kMaxNameBytes, 'A'));
}

TEST(NameFromDocument, CutKeepsUtf8CharactersWhole)
{
    // Characters of 2, 3 and 4 bytes straddling the limit go whole; one that
    // ends right at it stays.
    struct Case {
        const char *what;
        std::string name;
        std::string expected;
    };
    // Worked case: a two-byte character starting at byte kMaxNameBytes-1 has one byte inside the
    // limit and one outside, so the whole character goes and the name is kMaxNameBytes-1 bytes; a
    // character ending exactly at the limit stays and only the byte after it goes. Stray
    // continuation bytes have no lead byte to step back to, so the cut falls right at the limit.
    const std::vector<Case> cases = {
        {"two-byte character across the cut", as(kMaxNameBytes - 1) + kE, as(kMaxNameBytes - 1)},
        {"two-byte character ending at the cut", as(kMaxNameBytes - 2) + kE + "b", as(kMaxNameBytes - 2) + kE},
        {"three-byte character, one byte in", as(kMaxNameBytes - 1) + kEuro, as(kMaxNameBytes - 1)},
        {"three-byte character, two bytes in", as(kMaxNameBytes - 2) + kEuro, as(kMaxNameBytes - 2)},
        {"four-byte character, three bytes in", as(kMaxNameBytes - 3) + kClef, as(kMaxNameBytes - 3)},
        {"four-byte character ending at the cut", as(kMaxNameBytes - 4) + kClef + "b", as(kMaxNameBytes - 4) + kClef},
        {"stray continuation bytes are cut where they stand", as(kMaxNameBytes - 1) + "\x80\x80\x80\x80\x80",
         as(kMaxNameBytes - 1) + "\x80"},
    };
    for (const Case &c : cases) {
        std::string document = "/";
        // Every byte is sent as "%XX", so non-ASCII and stray bytes reach the cut through the same
        // decoding a real URL goes through.
        for (unsigned char byte : c.name) {
            char hex[4];
            // hex holds "%", two hex digits and the terminator; reading each byte as unsigned char
            // keeps bytes above 0x7f from printing as negative values.
            snprintf(hex, sizeof hex, "%%%02X", byte);
            document += hex;
        }
        std::string name = name_from_document(document);
        EXPECT_EQ(name, c.expected) << c.what;
        // Checked apart from the table so that a wrong expected value could not hide a name longer
        // than the limit.
        EXPECT_LE(name.size(), kMaxNameBytes) << c.what;
    }
}

// ".part" is five bytes: a name of up to kMaxNameBytes-5 bytes takes it unchanged, and a longer
// one is cut to kMaxNameBytes-5 first, so the partial file's name never passes kMaxNameBytes.
TEST(PartName, FitsTheLongestNameTheFileSystemTakes)
{
    EXPECT_EQ(part_name_for("data.bin"), "data.bin.part");
    EXPECT_EQ(part_name_for(as(kMaxNameBytes - 5)), as(kMaxNameBytes - 5) + ".part");
    EXPECT_EQ(part_name_for(as(kMaxNameBytes)), as(kMaxNameBytes - 5) + ".part");
    // The cut before ".part" keeps a character whole too.
    EXPECT_EQ(part_name_for(as(kMaxNameBytes - 6) + kEuro), as(kMaxNameBytes - 6) + ".part");
    // A string already within the limit comes back unchanged.
    EXPECT_EQ(cut_utf8("short", 100), "short");
}

TEST(SplitOutputPath, Table)
{
    struct Case {
        std::string path;
        bool ok;
        std::string dir, name;
    };
    // A path without a slash gets "." as its directory, and one right under the root keeps "/"; a
    // path whose last part is empty, "." or ".." names no file and fails.
    const std::vector<Case> cases = {
        {"file.bin", true, ".", "file.bin"},
        {"out/file.bin", true, "out", "file.bin"},
        {"/tmp/x/file.bin", true, "/tmp/x", "file.bin"},
        {"/file.bin", true, "/", "file.bin"},
        {"../file.bin", true, "..", "file.bin"},
        {"", false, "", ""},
        {"out/", false, "", ""},
        {"/", false, "", ""},
        {".", false, "", ""},
        {"..", false, "", ""},
        {"out/.", false, "", ""},
        {"out/..", false, "", ""},
    };
    for (const Case &c : cases) {
        // Both outputs start as "unset", and only rows that succeed compare them, so what a failed
        // call leaves in them is left unchecked.
        std::string dir = "unset", name = "unset";
        EXPECT_EQ(split_output_path(c.path, &dir, &name), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(dir, c.dir) << c.path;
            EXPECT_EQ(name, c.name) << c.path;
        }
    }
}

} // namespace
