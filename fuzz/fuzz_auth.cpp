// SPDX-License-Identifier: MIT
// Authorization parameters ("basic:realm:user:password") turned into header
// lines, and the Base64 encoder checked against a decoder written here.
//
// Input layout: byte 0 picks the header name (bit 0), the rest is the
// parameter (cut at a NUL byte, as a C string is).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fetch/fetch.h"
#include "fuzz_common.h"
#include "http/auth.h"

using namespace orvfetch;

namespace {

// Keeps everything one header line can hold within the socket buffers, so
// the writer never waits for a reader.
constexpr size_t kMaxParam = 32 * 1024;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes padded Base64 without line breaks; false for anything else.
bool decode_base64(const std::string &in, std::string *out)
{
    if (in.size() % 4 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            char c = in[i + k];
            if (c == '=') {
                // Padding only at the very end, in the last one or two places.
                if (i + 4 != in.size() || k < 2)
                    return false;
                pad++;
                v[k] = 0;
                continue;
            }
            if (pad > 0 || c == '\0')
                return false;
            const char *at = strchr(kAlphabet, c);
            if (at == nullptr)
                return false;
            v[k] = static_cast<int>(at - kAlphabet);
        }
        uint32_t group = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out->push_back(static_cast<char>(group >> 16));
        if (pad < 2)
            out->push_back(static_cast<char>(group >> 8 & 0xff));
        if (pad < 1)
            out->push_back(static_cast<char>(group & 0xff));
    }
    return true;
}

void check_base64(const std::string &text)
{
    char *encoded = http_base64_encode(text.c_str());
    FUZZ_CHECK(encoded != nullptr);
    std::string e(encoded);
    free(encoded);
    FUZZ_CHECK(e.size() == 4 * ((text.size() + 2) / 3));
    std::string back;
    FUZZ_CHECK(decode_base64(e, &back) && back == text);
}

// The credentials an acceptable parameter carries, or false when the
// parameter must be refused: "basic" in any case, a realm and a user
// without colons, a password that may hold them.
bool credentials_of(const std::string &param, std::string *credentials)
{
    if (param.size() < 6 || strncasecmp(param.c_str(), "basic:", 6) != 0)
        return false;
    size_t realm_end = param.find(':', 6);
    if (realm_end == std::string::npos || param.find(':', realm_end + 1) == std::string::npos)
        return false;
    *credentials = param.substr(realm_end + 1);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > kMaxParam)
        return 0;
    const char *header = (data[0] & 1) ? "Proxy-Authorization" : "Authorization";
    std::string raw(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string param = raw.substr(0, raw.find('\0'));
    check_base64(param);

    char *line = http_auth_param_line(header, param.c_str());
    std::string sent = line != nullptr ? line : "";
    bool built = line != nullptr;
    free(line);

    std::string credentials;
    if (!credentials_of(param, &credentials)) {
        FUZZ_CHECK(!built);
        return 0;
    }
    FUZZ_CHECK(built);
    std::string prefix = std::string(header) + ": Basic ";
    FUZZ_CHECK(sent.size() >= prefix.size() + 2 && sent.compare(0, prefix.size(), prefix) == 0);
    FUZZ_CHECK(sent.compare(sent.size() - 2, 2, "\r\n") == 0);
    std::string encoded = sent.substr(prefix.size(), sent.size() - prefix.size() - 2);
    std::string decoded;
    FUZZ_CHECK(decode_base64(encoded, &decoded) && decoded == credentials);
    return 0;
}
