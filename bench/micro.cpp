// SPDX-License-Identifier: MIT
// Microbenchmarks of the library's hot pure functions: URL parsing, response
// head parsing (status line and header classification), chunk-size lines and
// chunked decoding, the HTML link scanner and Base64.
//
// Header parsing runs on an in-memory connection: the bytes sit
// in the connection's line buffer as read-ahead, so the line reader hands them
// out without a system call.  Chunked decoding runs over a socketpair, the
// way a body arrives from the network.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fetch/fetch.h"
#include "fetch/list.h"
#include "http/auth.h"
#include "http/body.h"
#include "http/links.h"
#include "http/reply_head.h"
#include "net/conn.h"
#include "net/io.h"

using namespace orvfetch;

namespace {

// A connection whose only data is text, held as read-ahead in its line
// buffer.  reload() puts the text back before each round.
class MemoryConn {
public:
    explicit MemoryConn(std::string text) : text_(std::move(text))
    {
        conn_ = fetch_conn_new(-1);
        // Room for all of the text keeps the buffer from growing or moving
        // during a round.
        conn_->read_cap = text_.size() + FETCH_LINE_INITIAL;
        conn_->read_buf = static_cast<char *>(malloc(conn_->read_cap));
    }
    MemoryConn(const MemoryConn &) = delete;
    MemoryConn &operator=(const MemoryConn &) = delete;

    void reload()
    {
        memcpy(conn_->read_buf, text_.data(), text_.size());
        conn_->pending = conn_->read_buf;
        conn_->pending_len = text_.size();
    }
    FetchConn *get() { return conn_.get(); }
    size_t size() const { return text_.size(); }

private:
    std::string text_;
    FetchConnPtr conn_;
};

void BM_UrlParse(benchmark::State &state)
{
    const char *url = "https://alice:wonderland@downloads.orvane.com:8443/Orvane/releases/"
                      "Orvane-IDE-latest-linux-x86_64.tar.gz";
    for (auto _ : state) {
        FetchUrl *u = fetchUrlParse(url);
        benchmark::DoNotOptimize(u);
        fetchUrlFree(u);
    }
}
BENCHMARK(BM_UrlParse);

// A typical nginx reply head: status line and eleven header lines, of which
// five are of kinds the client acts on.
const char kResponseHead[] = "HTTP/1.1 200 OK\r\n"
                             "Server: nginx\r\n"
                             "Date: Tue, 15 Dec 2026 04:12:51 GMT\r\n"
                             "Content-Type: application/gzip\r\n"
                             "Content-Length: 1073741824\r\n"
                             "Last-Modified: Tue, 15 Dec 2026 03:56:10 GMT\r\n"
                             "Connection: keep-alive\r\n"
                             "ETag: \"693f8a1a-40000000\"\r\n"
                             "Accept-Ranges: bytes\r\n"
                             "Content-Range: bytes 0-1073741823/1073741824\r\n"
                             "Cache-Control: max-age=3600\r\n"
                             "X-Content-Type-Options: nosniff\r\n"
                             "\r\n";

void BM_ResponseHead(benchmark::State &state)
{
    MemoryConn mc(kResponseHead);
    for (auto _ : state) {
        mc.reload();
        HttpHeaderReader fields(mc.get());
        int version = 0;
        Result<int> status = http_read_status(&fields, &version);
        benchmark::DoNotOptimize(status);
        const char *value = nullptr;
        for (;;) {
            Result<HttpHeaderKind> kind = http_read_header(&fields, &value);
            if (!kind.ok() || kind.value() == HTTP_HEADER_END)
                break;
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mc.size()));
}
BENCHMARK(BM_ResponseHead);

void BM_HeaderMatch(benchmark::State &state)
{
    // The last header the classifier tries, and one it tries them all for.
    const char *lines[] = {"WWW-Authenticate: Basic realm=\"orvfetch mirror\"",
                           "X-Content-Type-Options: nosniff"};
    for (auto _ : state) {
        for (const char *line : lines)
            for (const HttpHeaderName *row = http_header_names; row->name != nullptr; row++)
                benchmark::DoNotOptimize(http_header_match(row->name, line));
    }
}
BENCHMARK(BM_HeaderMatch);

void BM_ChunkSizeLine(benchmark::State &state)
{
    const char line[] = "7fA3c;name=value\r";
    uint64_t size = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(http_chunk_size(line, sizeof line - 1, &size));
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_ChunkSizeLine);

// Chunked coding of size bytes in chunks of chunk bytes, with the last chunk
// and the empty line that ends the body.
std::string chunked_body(size_t size, size_t chunk)
{
    std::string out;
    std::string data(chunk, 'x');
    char line[32];
    for (size_t done = 0; done < size; done += chunk) {
        size_t n = size - done < chunk ? size - done : chunk;
        snprintf(line, sizeof line, "%zx\r\n", n);
        out += line;
        out.append(data, 0, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

// Decodes a 64 KiB body sent over a socketpair in chunks of range(0) bytes
// (nginx sends chunks of up to 32 KiB), read with a buffer of range(1) bytes.
void BM_ChunkedDecode(benchmark::State &state)
{
    constexpr size_t kBodySize = 64 * 1024;
    const std::string wire = chunked_body(kBodySize, size_t(state.range(0)));
    const size_t read_size = size_t(state.range(1));
    // The whole encoded body must fit the socket's buffer: it is written
    // before it is read.
    int sock_buf = int(wire.size() * 2);
    std::string dst(read_size, '\0');
    for (auto _ : state) {
        state.PauseTiming();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            state.SkipWithError("socketpair");
            break;
        }
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sock_buf, sizeof sock_buf);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sock_buf, sizeof sock_buf);
        if (write(sv[0], wire.data(), wire.size()) != ssize_t(wire.size())) {
            state.SkipWithError("short write to the socketpair");
            close(sv[0]);
            close(sv[1]);
            break;
        }
        FetchStream *body = http_body_open(fetch_conn_new(sv[1]), true, false, -1).take().release();
        state.ResumeTiming();
        size_t total = 0;
        ssize_t n;
        while ((n = fetchStreamRead(body, dst.data(), read_size)) > 0)
            total += size_t(n);
        state.PauseTiming();
        if (total != kBodySize)
            state.SkipWithError("body came short");
        fetchStreamClose(body); // closes sv[1]
        close(sv[0]);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBodySize));
}
BENCHMARK(BM_ChunkedDecode)
    ->Args({32 * 1024, 4096})
    ->Args({32 * 1024, 32 * 1024})
    ->Args({32 * 1024, 256 * 1024})
    ->Args({1024, 4096})
    ->Args({1024, 32 * 1024});

// An nginx directory listing of 200 files.
std::string listing_page()
{
    std::string page = "<html>\r\n<head><title>Index of /autoindex/</title></head>\r\n<body>\r\n"
                       "<h1>Index of /autoindex/</h1><hr><pre><a href=\"../\">../</a>\r\n";
    char line[256];
    for (int i = 0; i < 200; i++) {
        snprintf(line, sizeof line,
                 "<a href=\"Orvane-IDE-2026.%d-linux-x86_64.tar.gz\">Orvane-IDE-2026.%d-linux-x86_64.tar.gz</a>"
                 "                 15-Dec-2026 03:56           1073741824\r\n",
                 i, i);
        page += line;
    }
    page += "</pre><hr></body>\r\n</html>\r\n";
    return page;
}

void BM_LinkScan(benchmark::State &state)
{
    const std::string page = listing_page();
    std::string buf;
    FetchUrl *base = fetchUrlParse("http://downloads.orvane.com/autoindex/");
    for (auto _ : state) {
        state.PauseTiming();
        buf = page; // the scanner may write into its buffer
        FetchUrlList list;
        fetchUrlListInit(&list);
        state.ResumeTiming();
        HttpLinkScanner scanner{&list, base, SCAN_TEXT, nullptr};
        char *p = buf.data();
        size_t left = buf.size();
        while (left > 0) {
            Result<size_t> used = http_scan_links(&scanner, p, left);
            if (!used.ok() || used.value() == 0)
                break;
            p += used.value();
            left -= used.value();
        }
        benchmark::DoNotOptimize(list.count);
        state.PauseTiming();
        fetchUrlListFree(&list);
        state.ResumeTiming();
    }
    fetchUrlFree(base);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
BENCHMARK(BM_LinkScan);

void BM_Base64(benchmark::State &state)
{
    const std::string text(size_t(state.range(0)), 'a');
    for (auto _ : state) {
        char *out = http_base64_encode(text.c_str());
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64)->Arg(16)->Arg(513);

} // namespace

BENCHMARK_MAIN();
