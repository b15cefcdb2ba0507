// SPDX-License-Identifier: MIT
// Basic authorization header lines, from credentials or from an
// authorization parameter "basic:realm:user:password".
#include "http/auth.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/url_internal.h"
#include "net/io.h"

namespace orvfetch {

namespace {

const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The scheme word that opens an authorization parameter, with its colon.
const char AUTH_PARAM_SCHEME[] = "basic:";

// Returns a heap copy of text with its "%XX" escapes decoded (never longer
// than text), or NULL when out of memory.  An escape of the NUL byte would
// cut the credentials short, so it stays as written.
char *percent_decode(const char *text)
{
    char *out = static_cast<char *>(malloc(strlen(text) + 1));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    for (const char *p = text; *p != '\0'; p++) {
        if (int byte = fetch_unquote_byte(p); byte > 0) {
            *o++ = static_cast<char>(byte);
            p += 2;
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

} // namespace

char *http_base64_encode(const char *text)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text); // below PTRDIFF_MAX, so the size below cannot overflow
    char *out = static_cast<char *>(malloc(4 * ((n + 2) / 3) + 1));
    if (out == nullptr)
        return nullptr;

    char *o = out;
    for (; n >= 3; n -= 3, in += 3) {
        uint32_t group = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
        *o++ = BASE64_ALPHABET[group >> 18];
        *o++ = BASE64_ALPHABET[(group >> 12) & 63];
        *o++ = BASE64_ALPHABET[(group >> 6) & 63];
        *o++ = BASE64_ALPHABET[group & 63];
    }
    if (n > 0) {
        uint32_t group = uint32_t(in[0]) << 16 | (n == 2 ? uint32_t(in[1]) << 8 : 0);
        *o++ = BASE64_ALPHABET[group >> 18];
        *o++ = BASE64_ALPHABET[(group >> 12) & 63];
        *o++ = n == 2 ? BASE64_ALPHABET[(group >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return out;
}

char *http_basic_auth_line(const char *header, const char *user, const char *password)
{
    size_t user_len = strlen(user);
    size_t password_len = strlen(password);
    char *joined = static_cast<char *>(malloc(user_len + 1 + password_len + 1));
    if (joined == nullptr)
        return nullptr;
    memcpy(joined, user, user_len);
    joined[user_len] = ':';
    memcpy(joined + user_len + 1, password, password_len + 1);

    char *encoded = http_base64_encode(joined);
    free(joined);
    if (encoded == nullptr)
        return nullptr;
    char *line = nullptr;
    if (asprintf(&line, "%s: Basic %s\r\n", header, encoded) < 0)
        line = nullptr;
    free(encoded);
    return line;
}

char *http_url_auth_line(const char *header, const char *user, const char *password)
{
    char *plain_user = percent_decode(user);
    char *plain_password = percent_decode(password);
    char *line = plain_user != nullptr && plain_password != nullptr
                     ? http_basic_auth_line(header, plain_user, plain_password)
                     : nullptr;
    free(plain_user);
    free(plain_password);
    return line;
}

namespace {

// Returns the "user:password" part of a parameter of the form
// "basic:realm:user:password", or NULL for any other form.
const char *param_credentials(const char *param)
{
    for (size_t i = 0; i < sizeof AUTH_PARAM_SCHEME - 1; i++) {
        char c = param[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != AUTH_PARAM_SCHEME[i])
            return nullptr; // also stops at the NUL of a short parameter
    }
    const char *realm_end = strchr(param + sizeof AUTH_PARAM_SCHEME - 1, ':');
    if (realm_end == nullptr)
        return nullptr;
    const char *credentials = realm_end + 1;
    return strchr(credentials, ':') != nullptr ? credentials : nullptr;
}

} // namespace

bool http_auth_param_valid(const char *param) { return param_credentials(param) != nullptr; }

char *http_auth_param_line(const char *header, const char *param)
{
    const char *credentials = param_credentials(param);
    if (credentials == nullptr)
        return nullptr;

    char *copy = strdup(credentials);
    if (copy == nullptr)
        return nullptr;
    char *colon = strchr(copy, ':');
    *colon = '\0';
    char *line = http_basic_auth_line(header, copy, colon + 1);
    free(copy);
    return line;
}

} // namespace orvfetch
