// SPDX-License-Identifier: MIT
// Every allocation the library makes may fail, and none may end the
// caller's process, lose memory or a descriptor, or pass for success.  For
// get (read to its end), stat and list over file, http and https, the test
// fails the 1st allocation of one call, then the 2nd, and so on until the
// call runs without reaching the failed one.  Each time the call must fail
// with the last error set, or succeed with exactly the right result (a
// failure that a fallback absorbed); afterwards every block allocated
// during the call must have been freed and the process must hold the
// descriptors it held before.
//
// malloc, calloc, realloc, free and every form of operator new and delete
// are replaced in this executable.  Only the test thread's allocations
// between AllocWatch::arm and AllocWatch::disarm are counted and failed:
// the loopback servers' threads are left alone, and so is OpenSSL, which is
// pointed at the C library's allocator before it allocates anything.  What
// the C and C++ runtimes allocate on the library's behalf (getaddrinfo,
// opendir, std::string, ...) is counted and failed like the library's own.
//
// AddressSanitizer owns malloc itself, and a second replacement would
// break it, so under it the test is compiled without the replacement and
// skipped; the sanitizer build's LeakSanitizer covers the leak side of the
// other suites instead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fetch/fetch.h"
#include "support/fd_count.h"
#include "support/loopback.h"
#include "support/scoped.h"
#include "support/test_ca.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVTEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVTEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef ORVTEST_OWN_ALLOCATOR
#define ORVTEST_OWN_ALLOCATOR 1
#endif

// ------------------------------------------------------------ allocator

namespace {

// The allocations of one armed stretch on the watching thread.
class AllocWatch {
public:
    // From now on this thread's allocations are counted, and the one whose
    // number is fail_at (1 for the first) fails as if memory were out.
    static void arm(long fail_at)
    {
        t_seen = 0;
        t_fail_at = fail_at;
        t_armed = true;
    }
    // Stops counting on this thread.  Returns how many allocations were
    // asked for since arm, the failed one included.
    static long disarm()
    {
        t_armed = false;
        return t_seen;
    }
    // Returns one line per block counted while armed and not freed since
    // (by any thread), and forgets them all.
    static std::string take_live()
    {
        // Copied out first: building the text allocates and frees, which
        // takes the lock.
        constexpr size_t kShown = 16;
        Block shown[kShown];
        lock();
        size_t count = live_count_;
        for (size_t i = 0; i < count && i < kShown; i++)
            shown[i] = live_[i];
        live_count_ = 0;
        unlock();
        std::string out;
        for (size_t i = 0; i < count && i < kShown; i++) {
            char line[96];
            snprintf(line, sizeof line, "  allocation #%ld, %zu bytes, never freed\n", shown[i].number,
                     shown[i].size);
            out += line;
        }
        if (count > kShown)
            out += "  ... " + std::to_string(count - kShown) + " more\n";
        return out;
    }

    // The replacement allocator's side: allocate (align 0: malloc's own)
    // and reallocate return NULL, errno ENOMEM, for the failed allocation.
    static void *allocate(size_t size, size_t align, bool zeroed);
    static void *reallocate(void *ptr, size_t size);
    static void release(void *ptr);

private:
    struct Block {
        void *ptr;
        size_t size;
        long number;
    };
    // Far more blocks than one call keeps at once.
    static constexpr size_t kLiveMax = 1 << 16;

    // True when this allocation is the one to fail.
    static bool fails_now() { return t_armed && ++t_seen == t_fail_at; }
    static void remember(void *ptr, size_t size);
    static bool forget(void *ptr);
    static void lock()
    {
        while (lock_.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    static void unlock() { lock_.clear(std::memory_order_release); }

    static inline thread_local bool t_armed = false;
    static inline thread_local long t_seen = 0;
    static inline thread_local long t_fail_at = 0;
    static inline std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    static inline std::atomic<size_t> live_count_{0};
    static inline Block live_[kLiveMax];
};

} // namespace

#if ORVTEST_OWN_ALLOCATOR

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *ptr);
}

namespace {

void AllocWatch::remember(void *ptr, size_t size)
{
    lock();
    if (live_count_ == kLiveMax)
        abort();
    live_[live_count_] = Block{ptr, size, t_seen};
    live_count_++;
    unlock();
}

bool AllocWatch::forget(void *ptr)
{
    if (live_count_.load() == 0)
        return false;
    bool found = false;
    lock();
    for (size_t i = 0; i < live_count_; i++) {
        if (live_[i].ptr == ptr) {
            live_[i] = live_[live_count_ - 1];
            live_count_--;
            found = true;
            break;
        }
    }
    unlock();
    return found;
}

void *AllocWatch::allocate(size_t size, size_t align, bool zeroed)
{
    if (fails_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = align != 0 ? __libc_memalign(align, size) : zeroed ? __libc_calloc(1, size) : __libc_malloc(size);
    if (p != nullptr && t_armed)
        remember(p, size);
    return p;
}

void *AllocWatch::reallocate(void *ptr, size_t size)
{
    if (fails_now()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_realloc(ptr, size);
    if (p == nullptr && size != 0)
        return nullptr; // ptr is untouched
    // A counted block stays counted under its new address; realloc(p, 0)
    // freed it.
    bool counted = ptr != nullptr && forget(ptr);
    if (p != nullptr && (counted || t_armed))
        remember(p, size);
    return p;
}

void AllocWatch::release(void *ptr)
{
    if (ptr == nullptr)
        return;
    forget(ptr);
    __libc_free(ptr);
}

// OpenSSL allocates through the C library's allocator directly, unseen.
void *openssl_malloc(size_t size, const char *, int) { return __libc_malloc(size); }
void *openssl_realloc(void *ptr, size_t size, const char *, int) { return __libc_realloc(ptr, size); }
void openssl_free(void *ptr, const char *, int) { __libc_free(ptr); }

bool openssl_unwatched = false;

// Before any test, and before OpenSSL's first allocation, which would make
// it refuse the change.
__attribute__((constructor)) void leave_openssl_alone()
{
    openssl_unwatched = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;
}

} // namespace

extern "C" {

void *malloc(size_t size) { return AllocWatch::allocate(size, 0, false); }

void *calloc(size_t count, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return AllocWatch::allocate(total, 0, true);
}

void *realloc(void *ptr, size_t size) { return AllocWatch::reallocate(ptr, size); }

void free(void *ptr) { AllocWatch::release(ptr); }

} // extern "C"

namespace {

void *new_or_throw(size_t size, size_t align)
{
    void *p = AllocWatch::allocate(size != 0 ? size : 1, align, false);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void *new_or_null(size_t size, size_t align) noexcept
{
    return AllocWatch::allocate(size != 0 ? size : 1, align, false);
}

} // namespace

void *operator new(size_t size) { return new_or_throw(size, 0); }
void *operator new[](size_t size) { return new_or_throw(size, 0); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return new_or_null(size, 0); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return new_or_null(size, 0); }
void *operator new(size_t size, std::align_val_t align) { return new_or_throw(size, size_t(align)); }
void *operator new[](size_t size, std::align_val_t align) { return new_or_throw(size, size_t(align)); }
void *operator new(size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return new_or_null(size, size_t(align));
}
void *operator new[](size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return new_or_null(size, size_t(align));
}

void operator delete(void *ptr) noexcept { AllocWatch::release(ptr); }
void operator delete[](void *ptr) noexcept { AllocWatch::release(ptr); }
void operator delete(void *ptr, size_t) noexcept { AllocWatch::release(ptr); }
void operator delete[](void *ptr, size_t) noexcept { AllocWatch::release(ptr); }
void operator delete(void *ptr, const std::nothrow_t &) noexcept { AllocWatch::release(ptr); }
void operator delete[](void *ptr, const std::nothrow_t &) noexcept { AllocWatch::release(ptr); }
void operator delete(void *ptr, std::align_val_t) noexcept { AllocWatch::release(ptr); }
void operator delete[](void *ptr, std::align_val_t) noexcept { AllocWatch::release(ptr); }
void operator delete(void *ptr, size_t, std::align_val_t) noexcept { AllocWatch::release(ptr); }
void operator delete[](void *ptr, size_t, std::align_val_t) noexcept { AllocWatch::release(ptr); }
void operator delete(void *ptr, std::align_val_t, const std::nothrow_t &) noexcept { AllocWatch::release(ptr); }
void operator delete[](void *ptr, std::align_val_t, const std::nothrow_t &) noexcept { AllocWatch::release(ptr); }

#endif // ORVTEST_OWN_ALLOCATOR

// ---------------------------------------------------------------- tests

namespace {

using orvtest::count_open_fds;
using orvtest::describe_open_fds;
using orvtest::LoopbackServer;
using orvtest::Peer;
using orvtest::ScopedEnv;
using orvtest::TestCa;
using orvtest::TestCert;

// Far more allocations than one of the calls below makes; reaching it
// means the failed allocation never stops the call.
constexpr long kAllocationsMax = 20000;

// How long a descriptor may take to close after a call: the loopback
// server closes its end of a connection once it notices the client left.
constexpr auto kSettleTime = std::chrono::seconds(3);

constexpr std::string_view kBody = "the object's contents\n";
constexpr const char *kNames[] = {"a.txt", "b.txt", "c.txt"};
constexpr int64_t kMtime = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT

// How one call ended.
enum class End {
    succeeded,         // with exactly the expected result
    failed,            // with the last error set
    failed_silently,   // with no last error
    wrong,             // "succeeded" with another result
};

const char *name_of(End end)
{
    switch (end) {
    case End::succeeded:
        return "succeeded";
    case End::failed:
        return "failed with the last error set";
    case End::failed_silently:
        return "failed without setting the last error";
    case End::wrong:
        return "succeeded with a wrong result";
    }
    return "?";
}

// The ways a call ends in failure; the last error was cleared before it.
End failure_end() { return fetchLastErrCode != 0 && fetchLastErrString[0] != '\0' ? End::failed : End::failed_silently; }

void clear_last_error()
{
    fetchLastErrCode = 0;
    fetchLastErrString[0] = '\0';
}

// The three operations, written so that the test itself allocates nothing
// while the call runs.

End run_get(const char *url)
{
    clear_last_error();
    FetchStream *s = fetchGetStr(url, nullptr, nullptr);
    if (s == nullptr)
        return failure_end();
    char buf[4096];
    size_t got = 0;
    bool same = true;
    ssize_t n;
    for (;;) {
        clear_last_error();
        n = fetchStreamRead(s, buf, sizeof buf);
        if (n <= 0)
            break;
        size_t len = size_t(n);
        same = same && got + len <= kBody.size() && memcmp(buf, kBody.data() + got, len) == 0;
        got += len;
    }
    End end = n < 0 ? failure_end() : same && got == kBody.size() ? End::succeeded : End::wrong;
    fetchStreamClose(s);
    return end;
}

End run_stat(const char *url, bool with_mtime)
{
    clear_last_error();
    FetchUrlInfo info;
    if (fetchStatStr(url, &info, nullptr) != 0)
        return failure_end();
    bool right = info.size == int64_t(kBody.size()) && (!with_mtime || info.mtime == kMtime);
    return right ? End::succeeded : End::wrong;
}

End run_list(const char *url)
{
    clear_last_error();
    FetchUrlList entries;
    fetchUrlListInit(&entries);
    End end;
    if (fetchListStr(&entries, url, nullptr, nullptr) != 0) {
        end = failure_end();
    } else {
        bool right = entries.count == std::size(kNames);
        for (size_t i = 0; right && i < entries.count; i++) {
            const char *slash = strrchr(entries.entries[i].document, '/');
            right = slash != nullptr &&
                    std::find_if(std::begin(kNames), std::end(kNames),
                                 [&](const char *name) { return strcmp(slash + 1, name) == 0; }) != std::end(kNames);
        }
        end = right ? End::succeeded : End::wrong;
    }
    fetchUrlListFree(&entries);
    return end;
}

// Returns the path of a request head's request line ("" when there is none).
std::string path_of(const std::string &head)
{
    size_t start = head.find(' ');
    size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
    return end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
}

// What a server answers to a request that lacks the credentials it should
// carry: a page of the same length that is not the object, so that a request
// sent without them shows as a wrong result, not as a failure.
const std::string kAnonymousBody(kBody.size(), '-');

// One answer per connection, by path: the object (whole, chunked or after
// a redirect, or for the right credentials only: from the URL, and through
// a proxy with the proxy's), and a directory page.
void serve(Peer &peer)
{
    std::string head = peer.read_head();
    if (head.empty())
        return;
    std::string path = path_of(head);
    bool with_body = head.rfind("HEAD ", 0) != 0;
    const std::string stamp = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
    bool user = head.find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n") != std::string::npos; // user:secret
    bool proxy_user = head.find("\r\nProxy-Authorization: Basic cHU6cHA=\r\n") != std::string::npos; // pu:pp
    if (path.ends_with("/private") || path.ends_with("/proxied")) {
        bool right = path.ends_with("/private") ? user : proxy_user;
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n" + stamp + "\r\n" +
                   (right ? std::string(kBody) : kAnonymousBody));
    } else if (path == "/object") {
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n" + stamp + "\r\n" +
                   (with_body ? std::string(kBody) : ""));
    } else if (path == "/chunked") {
        char size[16];
        snprintf(size, sizeof size, "%zx", kBody.size());
        peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + stamp + "\r\n" + size + "\r\n" +
                   std::string(kBody) + "\r\n0\r\n\r\n");
    } else if (path == "/moved") {
        peer.write("HTTP/1.1 302 Found\r\nLocation: /object\r\nContent-Length: 6\r\n\r\nmoved\n");
    } else if (path == "/dir/") {
        std::string page = "<html><body>";
        for (const char *name : kNames)
            page += std::string("<a href=\"") + name + "\">" + name + "</a><br>";
        page += "</body></html>";
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
    } else {
        peer.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    peer.close();
}

class AllocationFailure : public ::testing::Test {
protected:
    static TestCa *ca_;
    static TestCert *cert_;
    orvtest::ScopedSettings settings_;
    orvtest::TempDir dir_;
    std::optional<ScopedEnv> trust_file_, trust_dir_;
    ScopedEnv proxy_{"HTTP_PROXY", std::nullopt};
    ScopedEnv proxy_lc_{"http_proxy", std::nullopt};
    ScopedEnv auth_{"HTTP_AUTH", std::nullopt};

    static void SetUpTestSuite()
    {
        ca_ = new TestCa("allocation failure test CA");
        cert_ = new TestCert(ca_->issue({.ip_addresses = {"127.0.0.1"}}));
    }
    static void TearDownTestSuite()
    {
        delete cert_;
        delete ca_;
        cert_ = nullptr;
        ca_ = nullptr;
    }

    void SetUp() override
    {
#if !ORVTEST_OWN_ALLOCATOR
        GTEST_SKIP() << "AddressSanitizer owns the allocator: no allocation can be failed here";
#else
        ASSERT_TRUE(openssl_unwatched) << "OpenSSL allocated before its allocator could be set";
#endif
        trust_file_.emplace("SSL_CERT_FILE", ca_->write_pem(dir_.path() + "/ca.pem"));
        trust_dir_.emplace("SSL_CERT_DIR", dir_.path());
    }

    // Waits until server (when there is one) has handled every connection
    // it accepted and the process holds fds descriptors again; false when
    // that does not happen within kSettleTime.  A connection the client
    // left before the server accepted it is accepted meanwhile.
    static bool settle(const LoopbackServer *server, size_t fds)
    {
        auto deadline = std::chrono::steady_clock::now() + kSettleTime;
        for (;;) {
            bool idle = server == nullptr || server->wait_handled(server->accepted(), std::chrono::milliseconds(100));
            if (idle && count_open_fds() == fds)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Runs call once unharmed, then fails its 1st, 2nd, ... allocation
    // until a run no longer reaches the failed one, checking each run.
    static void fail_each_allocation(const char *what, const std::function<End()> &call,
                                     const LoopbackServer *server = nullptr)
    {
        SCOPED_TRACE(what);
        // The first run makes what the process allocates once and keeps
        // (the resolver's configuration, OpenSSL's tables, ...).
        ASSERT_STREQ(name_of(call()), name_of(End::succeeded)) << fetchLastErrString;
        fetchCacheCloseAll();
        // A call read to its end was answered whole: the server has
        // accepted every connection it made.
        ASSERT_TRUE(server == nullptr || server->wait_handled(server->accepted()));
        const size_t fds = count_open_fds();
        for (long n = 1;; n++) {
            ASSERT_LT(n, kAllocationsMax) << "the failed allocation never stops the call";
            AllocWatch::arm(n);
            End end = call();
            // Connections and TLS sessions kept by the call are released
            // here, so that whatever it allocated must be gone now.
            fetchCacheCloseAll();
            bool reached = AllocWatch::disarm() >= n;
            std::string lost = AllocWatch::take_live();

            if (reached)
                EXPECT_TRUE(end == End::succeeded || end == End::failed)
                    << "failing allocation #" << n << ": the call " << name_of(end);
            else
                EXPECT_STREQ(name_of(end), name_of(End::succeeded)) << "with no allocation failed";
            EXPECT_EQ(lost, "") << "failing allocation #" << n << " (the call " << name_of(end) << ")";
            EXPECT_TRUE(settle(server, fds)) << "failing allocation #" << n << ": a descriptor is lost\n"
                                             << describe_open_fds();
            if (!reached)
                printf("%s: %ld allocations failed in turn\n", what, n - 1);
            if (::testing::Test::HasFailure() || !reached)
                return;
        }
    }
};

TestCa *AllocationFailure::ca_ = nullptr;
TestCert *AllocationFailure::cert_ = nullptr;

TEST_F(AllocationFailure, FileOperations)
{
    std::string object = dir_.path() + "/object";
    FILE *f = fopen(object.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(kBody.data(), 1, kBody.size(), f);
    fclose(f);
    std::string listed = dir_.path() + "/listed";
    ASSERT_EQ(mkdir(listed.c_str(), 0700), 0);
    for (const char *name : kNames) {
        FILE *entry = fopen((listed + "/" + name).c_str(), "w");
        ASSERT_NE(entry, nullptr);
        fclose(entry);
    }
    const std::string object_url = "file://" + object;
    const std::string listed_url = "file://" + listed;

    fail_each_allocation("file get", [&] { return run_get(object_url.c_str()); });
    fail_each_allocation("file stat", [&] { return run_stat(object_url.c_str(), false); });
    fail_each_allocation("file list", [&] { return run_list(listed_url.c_str()); });
}

TEST_F(AllocationFailure, HttpOperations)
{
    LoopbackServer server(serve);
    const std::string base = server.url();
    const std::string object = base + "/object", chunked = base + "/chunked", moved = base + "/moved",
                      dir = base + "/dir/";

    fail_each_allocation("http get", [&] { return run_get(object.c_str()); }, &server);
    fail_each_allocation("http get, chunked", [&] { return run_get(chunked.c_str()); }, &server);
    fail_each_allocation("http get, redirected", [&] { return run_get(moved.c_str()); }, &server);
    fail_each_allocation("http stat", [&] { return run_stat(object.c_str(), true); }, &server);
    fail_each_allocation("http list", [&] { return run_list(dir.c_str()); }, &server);
}

// Out of memory while a credentials line is built must fail the call, never
// send the request without the line.
TEST_F(AllocationFailure, CredentialsLinesAreNeverDropped)
{
    LoopbackServer server(serve);
    const std::string base = server.url();
    const std::string private_url = "http://user:secret@" + base.substr(strlen("http://")) + "/private";
    fail_each_allocation("http get with credentials", [&] { return run_get(private_url.c_str()); }, &server);

    ScopedEnv proxy("HTTP_PROXY", "http://pu:pp@" + base.substr(strlen("http://")));
    const std::string proxied = "http://origin.test/proxied";
    fail_each_allocation("http get through a proxy with credentials", [&] { return run_get(proxied.c_str()); },
                         &server);
}

TEST_F(AllocationFailure, HttpsOperations)
{
    LoopbackServer server(serve, {.tls = cert_});
    // A numeric host: a failed read of /etc/hosts must not send the
    // name to a DNS server.
    const std::string base = server.url("https");
    const std::string object = base + "/object", dir = base + "/dir/";

    fail_each_allocation("https get", [&] { return run_get(object.c_str()); }, &server);
    fail_each_allocation("https stat", [&] { return run_stat(object.c_str(), true); }, &server);
    fail_each_allocation("https list", [&] { return run_list(dir.c_str()); }, &server);
}

} // namespace
