// SPDX-License-Identifier: MIT
// Many threads calling the library at once, as a package tool or a download
// manager does: each thread gets, stats and lists over http and https from
// one real nginx (keep-alive, through the shared connection cache, TLS
// sessions resumed), reads local files, and fails in its own ways, while the
// others carry on.  Every body is checked byte for byte, and each failure's
// last error is read right after it: a thread must see its own, never
// another thread's.  Afterwards the process holds the descriptors it held
// before.  Built with ThreadSanitizer (make test-tsan), the same run must
// draw no report.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetch.h"
#include "support/fd_count.h"
#include "support/fetched.h"
#include "support/handles.h"
#include "support/mirror.h"
#include "support/scoped.h"
#include "support/streams.h"

namespace {

using orvtest::Fetched;
using orvtest::NginxLogEntry;

const bool services = orvtest::Mirror::set_shared_services("nginx");

constexpr int kThreads = 8;
// Rounds per thread: each makes a dozen calls, so the whole run makes some
// four thousand requests and still takes seconds (under ThreadSanitizer a
// few tens of seconds).
constexpr int kRounds = 50;
// A thread stops reporting after this many problems: the first ones tell.
constexpr size_t kProblemsShown = 5;

// The failures a round ends with, each thread starting at another one, so
// that at any moment the threads are at different ones: a last error shared
// between threads would show another thread's failure.
struct FailureCase {
    const char *what;
    int code;
    const char *text;
};
const FailureCase kFailures[] = {
    {"missing file", FETCH_E_UNAVAIL, "Not Found"},
    {"refused port", FETCH_E_DOWN, "Connection refused"},
    {"malformed URL", FETCH_E_URL, "Invalid server port"},
};
constexpr size_t kFailureKinds = sizeof kFailures / sizeof kFailures[0];

// A port on loopback where nothing accepts: a socket bound to it but not
// listening, held for the life of the object, so no other program takes
// the port meanwhile and every connect is refused at once.
class RefusedPort {
public:
    RefusedPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusedPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// What every thread fetches, as URLs made before the threads start.
struct Workload {
    struct Own {
        std::string http, https, https_redirected, missing; // a file of the thread's own on nginx
        std::string body;                                  // its bytes
    };
    std::vector<Own> own; // per thread
    std::string shared_http, shared_https, shared_body;
    std::string listing_http, listing_https; // nginx's index page of a directory
    std::vector<std::string> listed;         // the documents that page links to
    std::string file_url, file_body;         // a local file
    std::string refused_url, malformed_url;
};

// One thread's rounds.  Returns what went wrong, at most kProblemsShown
// lines; empty when every call did as expected.
std::vector<std::string> run_rounds(int thread, const Workload &w)
{
    std::vector<std::string> problems;
    int round = 0;
    auto report = [&](const std::string &what) {
        if (problems.size() < kProblemsShown)
            problems.push_back("thread " + std::to_string(thread) + ", round " + std::to_string(round) + ": " +
                               what);
    };
    auto expect_body = [&](const std::string &url, const std::string &body) {
        Fetched f = orvtest::fetch(url);
        if (!f.opened || !f.clean)
            report(url + " failed: " + f.text);
        else if (f.body != body)
            report(url + " delivered " + std::to_string(f.body.size()) + " bytes that differ from the " +
                   std::to_string(body.size()) + " expected");
    };
    auto expect_size = [&](const std::string &url, size_t size) {
        FetchUrlInfo info{};
        if (fetchStatStr(url.c_str(), &info, nullptr) != 0)
            report(url + " not stated: " + fetchLastErrString);
        else if (info.size != static_cast<int64_t>(size))
            report(url + " stated size " + std::to_string(info.size));
    };
    auto expect_listing = [&](const std::string &url, const char *flags) {
        orvtest::ScopedUrlList list;
        if (fetchListStr(&list.l, url.c_str(), nullptr, flags) != 0)
            report(url + " not listed: " + fetchLastErrString);
        else if (list.documents() != w.listed)
            report(url + " listed " + std::to_string(list.l.count) + " entries that differ from the expected");
    };
    auto expect_failure = [&](const std::string &url, const FailureCase &fc) {
        fetchLastErrCode = FETCH_E_OK;
        snprintf(fetchLastErrString, sizeof fetchLastErrString, "not set by the call");
        FetchStream *s = fetchGetStr(url.c_str(), nullptr, nullptr);
        int code = fetchLastErrCode;
        std::string text = fetchLastErrString;
        if (s != nullptr) {
            fetchStreamClose(s);
            report(std::string(fc.what) + ": " + url + " opened");
        } else if (code != fc.code || text != fc.text) {
            report(std::string(fc.what) + ": last error " + std::to_string(code) + " \"" + text + "\", not " +
                   std::to_string(fc.code) + " \"" + fc.text + "\"");
        }
    };

    const Workload::Own &own = w.own[thread];
    const std::string *failing[kFailureKinds] = {&own.missing, &w.refused_url, &w.malformed_url};
    for (round = 0; round < kRounds; round++) {
        expect_body(own.http, own.body);
        expect_body(own.https, own.body);
        // A redirect's connection is closed: the request after it connects
        // anew, resuming the TLS session another thread may have kept.
        expect_body(own.https_redirected, own.body);
        expect_body(w.shared_http, w.shared_body);
        expect_size(own.http, own.body.size());
        expect_size(w.shared_https, w.shared_body.size());
        expect_listing(w.listing_http, nullptr);
        expect_listing(w.listing_https, "c");
        expect_body(w.file_url, w.file_body);
        for (size_t i = 0; i < kFailureKinds; i++) {
            size_t kind = (static_cast<size_t>(thread + round) + i) % kFailureKinds;
            expect_failure(*failing[kind], kFailures[kind]);
        }
    }
    return problems;
}

class Threads : public orvtest::TrustingMirrorTest {};

TEST_F(Threads, ShareConnectionsSessionsAndListings)
{
    Workload w;
    for (int t = 0; t < kThreads; t++) {
        // Sizes differ, so that a body delivered to the wrong thread cannot
        // pass; most span several TLS records and socket reads.
        const std::string path = "/threads-test/own-" + std::to_string(t) + ".bin";
        Workload::Own own;
        own.body = orvtest::random_bytes(1000 + 9973 * static_cast<size_t>(t), 100 + t);
        mirror().put_file(path.substr(1), own.body);
        own.http = mirror().http_url(path);
        own.https = mirror().https_url(path);
        own.https_redirected = mirror().https_url("/redirect/to" + path);
        own.missing = mirror().http_url(path + ".missing");
        w.own.push_back(std::move(own));
    }
    const std::string shared = "/threads-test/shared.txt";
    w.shared_body = "one file every thread reads\n";
    mirror().put_file(shared.substr(1), w.shared_body);
    w.shared_http = mirror().http_url(shared);
    w.shared_https = mirror().https_url(shared);
    const std::string listing = "/autoindex/threads-test/listed/";
    for (const char *name : {"alpha.tar.gz", "beta.txt", "gamma.deb"}) {
        mirror().put_file(std::string("threads-test/listed/") + name, name);
        w.listed.push_back(listing + name);
    }
    w.listing_http = mirror().http_url(listing);
    w.listing_https = mirror().https_url(listing);
    orvtest::TempDir local;
    const std::string local_path = local.path() + "/local.bin";
    w.file_body = orvtest::random_bytes(50000, 7);
    std::ofstream(local_path, std::ios::binary) << w.file_body;
    w.file_url = "file://" + local_path;
    RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    w.refused_url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/x";
    w.malformed_url = "http://127.0.0.1:70000/x";

    fetchCacheSetLimits(4 * kThreads, 4 * kThreads);
    const size_t fds_before = orvtest::count_open_fds();
    const size_t log_before = mirror().nginx_log_size();

    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &w, &problems] { problems[t] = run_rounds(t, w); });
    for (std::thread &t : threads)
        t.join();
    for (const std::vector<std::string> &lines : problems)
        for (const std::string &line : lines)
            ADD_FAILURE() << line;

    // The connections went back to the cache and were taken again: nginx
    // saw far fewer connections than requests, and new TLS connections
    // resumed sessions.
    const std::string marker = "/threads-test/marker";
    mirror().put_file(marker.substr(1), "m");
    EXPECT_TRUE(orvtest::fetch(mirror().http_url(marker)).clean);
    ASSERT_TRUE(mirror().wait_nginx_request(marker, log_before)) << "nginx did not log " << marker;
    std::vector<NginxLogEntry> log = mirror().nginx_log();
    size_t requests = 0, resumed = 0, first_on_connection = 0;
    for (size_t i = log_before; i < log.size(); i++) {
        requests++;
        first_on_connection += log[i].request_number == 1;
        resumed += log[i].request_number == 1 && log[i].session_reused == "r";
    }
    EXPECT_GE(requests, static_cast<size_t>(kThreads * kRounds * 8));
    EXPECT_LT(first_on_connection * 3, requests);
    EXPECT_GT(resumed, 0u);

    fetchCacheCloseAll();
    EXPECT_EQ(orvtest::count_open_fds(), fds_before) << orvtest::describe_open_fds();
}

} // namespace
