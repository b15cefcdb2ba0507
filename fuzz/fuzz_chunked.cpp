// SPDX-License-Identifier: MIT
// The body reader over bytes from the input: chunked or not, with or
// without an announced length, read in pieces of sizes the input chooses,
// and checked against a plain decoder written here.
//
// Input layout (short inputs leave the rest at zero):
//   byte 0     flags: 1 chunked, 2 a length is announced, 4 a line is read
//              first (as the header reader would, leaving read-ahead bytes)
//   bytes 1-2  the announced length, little-endian
//   byte 3     number of read sizes, 1 + (value % 8)
//   next bytes one code per read size (see read_size)
//   the rest   what the server sent
#include <cstring>
#include <string>
#include <vector>

#include "fetch/ascii.h"
#include "fetch/fetch.h"
#include "fuzz_common.h"
#include "http/body.h"
#include "net/conn.h"
#include "net/io.h"

using namespace orvfetch;

namespace {

constexpr size_t kMaxReadSizes = 8;

// Read sizes from 1 byte to past the reader's 64 KiB direct-read threshold.
size_t read_size(uint8_t code)
{
    if (code < 200)
        return code + 1u;
    if (code < 250)
        return (code - 199u) * 100u;
    return 65536u + (code - 250u) * 1000u;
}

struct Decoded {
    std::string data; // every data byte that arrived, a cut last chunk included
    bool ok;          // the body ended with its last chunk
};

// Chunked coding as the reader accepts it: a size line of at least two
// bytes (the CR counts) that starts with a hex digit and whose digits run
// to white space, ';' or the end of the line, sizes up to INT64_MAX; each
// chunk's data followed by CR LF; the body ends at a size of zero.
Decoded decode_chunked(const std::string &in)
{
    Decoded d{{}, false};
    size_t pos = 0;
    for (;;) {
        if (pos >= in.size())
            return d;
        size_t nl = in.find('\n', pos);
        size_t end = nl == std::string::npos ? in.size() : nl;
        std::string line = in.substr(pos, end - pos);
        pos = nl == std::string::npos ? in.size() : nl + 1;
        if (line.size() < 2 || ascii::hex_value(static_cast<unsigned char>(line[0])) < 0)
            return d;
        uint64_t size = 0;
        for (unsigned char c : line) {
            if (ascii::is_space(c) || c == ';')
                break;
            int digit = ascii::hex_value(c);
            if (digit < 0 || size > (uint64_t(INT64_MAX) - uint64_t(digit)) / 16)
                return d;
            size = size * 16 + uint64_t(digit);
        }
        if (size == 0) {
            d.ok = true;
            return d;
        }
        uint64_t avail = in.size() - pos;
        uint64_t take = size < avail ? size : avail;
        d.data.append(in, pos, take);
        pos += take;
        if (take < size || in.size() - pos < 2 || in.compare(pos, 2, "\r\n") != 0)
            return d;
        pos += 2;
    }
}

struct Outcome {
    std::string data;
    ssize_t last; // the read that ended the body: 0 or -1
};

// Opens a body over stream, reads it in the given sizes until a read
// returns 0 or less, and checks that the reader stays in its end state.
Outcome read_body(const std::string &stream, bool skip_line, int chunked, int64_t length,
                  const std::vector<size_t> &sizes, size_t *skipped)
{
    FetchConnPtr conn = fetch_conn_new(fuzz_peer(stream.data(), stream.size()));
    FUZZ_CHECK(conn != nullptr);
    *skipped = 0;
    if (skip_line) {
        FUZZ_CHECK(fetch_conn_getline(conn.get()).ok());
        size_t nl = stream.find('\n');
        *skipped = nl == std::string::npos ? stream.size() : nl + 1;
    }
    FetchStream *s = http_body_open(std::move(conn), chunked != 0, true, length).take().release();
    FUZZ_CHECK(s != nullptr);

    Outcome out{{}, 0};
    std::vector<char> buf;
    // Every read that does not end the body takes at least one byte.
    for (size_t i = 0;; i++) {
        FUZZ_CHECK(i <= stream.size() + 1);
        size_t want = sizes[i % sizes.size()];
        buf.resize(want);
        ssize_t n = fetchStreamRead(s, buf.data(), want);
        FUZZ_CHECK(n <= static_cast<ssize_t>(want));
        if (n <= 0) {
            FUZZ_CHECK(n == 0 || n == -1);
            out.last = n;
            break;
        }
        out.data.append(buf.data(), static_cast<size_t>(n));
    }
    char byte;
    FUZZ_CHECK(fetchStreamRead(s, &byte, 1) == out.last);
    fetchStreamClose(s);
    return out;
}

bool is_prefix(const std::string &a, const std::string &b)
{
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

void check(const Outcome &out, const std::string &body, int chunked, int64_t length)
{
    if (!chunked) {
        std::string expected = length < 0 ? body : body.substr(0, size_t(length));
        FUZZ_CHECK(out.data == expected);
        bool cut = length >= 0 && body.size() < uint64_t(length);
        FUZZ_CHECK(out.last == (cut ? -1 : 0));
        if (cut)
            FUZZ_CHECK(fetchLastErrCode == FETCH_E_ABORT);
        return;
    }
    Decoded ref = decode_chunked(body);
    if (length >= 0) {
        // The length bounds the chunks' data; where the two framings
        // disagree only the bound is certain.
        FUZZ_CHECK(out.data.size() <= uint64_t(length));
        FUZZ_CHECK(is_prefix(out.data, ref.data));
        // Chunks that end before the length are a cut body, never a clean end.
        if (out.last == 0)
            FUZZ_CHECK(out.data.size() == uint64_t(length));
        return;
    }
    if (ref.ok) {
        FUZZ_CHECK(out.data == ref.data && out.last == 0);
    } else {
        // A chunk whose ending is wrong keeps the bytes of its last fill.
        FUZZ_CHECK(is_prefix(out.data, ref.data) && out.last == -1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t header[4] = {0, 0, 0, 0};
    size_t used = size < sizeof header ? size : sizeof header;
    memcpy(header, data, used);
    data += used;
    size -= used;

    int chunked = header[0] & 1;
    int64_t length = (header[0] & 2) ? int64_t(header[1] | header[2] << 8) : -1;
    bool skip_line = (header[0] & 4) != 0;
    size_t count = 1 + header[3] % kMaxReadSizes;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; i++) {
        uint8_t code = i < size ? data[i] : 0;
        sizes.push_back(read_size(code));
    }
    size_t skip = count < size ? count : size;
    data += skip;
    size -= skip;

    std::string stream(reinterpret_cast<const char *>(data), size);
    size_t skipped = 0;
    Outcome a = read_body(stream, skip_line, chunked, length, sizes, &skipped);
    std::string body = stream.substr(skipped);
    check(a, body, chunked, length);

    // The same bytes read in one fixed size, large enough to take the
    // reader's direct path, give the same body.
    Outcome b = read_body(stream, skip_line, chunked, length, {70000}, &skipped);
    check(b, body, chunked, length);
    if (a.last == 0 && b.last == 0)
        FUZZ_CHECK(a.data == b.data);
    return 0;
}
