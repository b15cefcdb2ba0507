// SPDX-License-Identifier: MIT
// URL strings: parse, copy, decode, format, and the round trip
// parse(format(parse(s))) == parse(s).
#include <cstring>
#include <string>

#include "fetch/fetch.h"
#include "fuzz_common.h"

namespace {

// Text fields compare by content, and the numeric fields by value; document compares by content
// only, so two records with separate document buffers still match.
bool same_record(const FetchUrl *a, const FetchUrl *b)
{
    return strcmp(a->scheme, b->scheme) == 0 && strcmp(a->user, b->user) == 0 &&
           strcmp(a->password, b->password) == 0 && strcmp(a->host, b->host) == 0 &&
           a->port == b->port && strcmp(a->document, b->document) == 0 && a->offset == b->offset &&
           a->length == b->length && a->last_modified == b->last_modified;
}

// Every text field of a record is terminated inside its array.
void check_fields(const FetchUrl *u)
{
    FUZZ_CHECK(memchr(u->scheme, '\0', sizeof u->scheme) != nullptr);
    FUZZ_CHECK(memchr(u->user, '\0', sizeof u->user) != nullptr);
    FUZZ_CHECK(memchr(u->password, '\0', sizeof u->password) != nullptr);
    FUZZ_CHECK(memchr(u->host, '\0', sizeof u->host) != nullptr);
    FUZZ_CHECK(u->document != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The std::string adds the NUL terminator that fetchUrlParse needs; a NUL byte inside the
    // input ends the parsed text there.
    std::string text(reinterpret_cast<const char *>(data), size);
    FetchUrl *u = fetchUrlParse(text.c_str());
    if (u == nullptr) {
        // A rejected string must report one of exactly these two error codes.
        FUZZ_CHECK(fetchLastErrCode == FETCH_E_URL || fetchLastErrCode == FETCH_E_MEMORY);
        return 0;
    }
    check_fields(u);

    // The document is quoted: only safe characters remain.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(u->document); *p; p++)
        FUZZ_CHECK(*p > 0x20 && *p < 0x7f && strchr("\"#<>[\\]^`{|}~", *p) == nullptr);

    FetchUrl *copy = fetchUrlCopy(u);
    // The copy must match the original yet own its own document buffer, which the pointer
    // comparison checks.
    FUZZ_CHECK(copy != nullptr && same_record(copy, u) && copy->document != u->document);
    fetchUrlFree(copy);

    char *path = fetchUrlDecodePath(u);
    // Percent-decoding never lengthens text: a three-byte escape such as "%41" becomes one byte.
    FUZZ_CHECK(path != nullptr && strlen(path) <= strlen(u->document));
    char *name = fetchUrlDecodeFilename(u);
    FUZZ_CHECK(name != nullptr && strlen(name) <= strlen(path));
    free(name);
    free(path);

    // The same parts put together with the constructor give the same record.
    if (u->port <= 65535) {
        // Rebuilding from the parsed parts must reproduce the same record; only ports up to 65535
        // are tried.
        FetchUrl *made = fetchUrlMake(u->scheme, u->host, u->port, u->document, u->user, u->password);
        FUZZ_CHECK(made != nullptr && same_record(made, u));
        fetchUrlFree(made);
    }

    char *formatted = fetchUrlFormat(u);
    FUZZ_CHECK(formatted != nullptr);
    FetchUrl *again = fetchUrlParse(formatted);
    // The input and its formatted form are printed before failing, so the failing pair can be read
    // from the log.
    if (again == nullptr || !same_record(again, u)) {
        fprintf(stderr, "round trip: \"%s\" formats as \"%s\"\n", text.c_str(), formatted);
        // Negating a string literal yields false, so this check always fails and carries the text
        // as its message.
        FUZZ_CHECK(!"format then parse gives the same record");
    }
    fetchUrlFree(again);
    free(formatted);
    fetchUrlFree(u);
    return 0;
}
