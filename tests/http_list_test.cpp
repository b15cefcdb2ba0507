// Listing real servers' directory pages: nginx's autoindex and lighttpd's
// dir-listing, each started on loopback with a configuration written into a
// temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fetch/fetch.h"
#include "support/handles.h"
#include "support/scoped.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A port on 127.0.0.1 that was free a moment ago.
int unused_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

bool accepts_connections(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (s >= 0)
        close(s);
    return ok;
}

// A web server in the foreground in a child process, serving dir/www on a
// loopback port, with its logs in dir.  Stopped (SIGTERM, then waited for)
// on destruction.
class WebServer {
public:
    enum Kind { NGINX, LIGHTTPD };

    WebServer(Kind kind, const fs::path &dir) : kind_(kind), dir_(dir) {}
    ~WebServer() { stop(); }
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    static const char *program(Kind kind)
    {
        return kind == NGINX ? "/usr/sbin/nginx" : "/usr/sbin/lighttpd";
    }

    // Starts the server; returns "" or what went wrong.  A port taken by
    // someone else between choosing and binding it is retried.
    std::string start()
    {
        fs::create_directories(dir_ / "www");
        fs::create_directories(dir_ / "tmp");
        for (int attempt = 0; attempt < 5; attempt++) {
            port_ = unused_port();
            write_config();
            pid_ = fork();
            if (pid_ < 0)
                return strerror(errno);
            if (pid_ == 0)
                exec_server();
            if (wait_until_ready())
                return "";
            stop();
        }
        return "could not start " + std::string(program(kind_)) + ":\n" +
               slurp(dir_ / "error.log") + slurp(dir_ / "stderr.log");
    }

    int port() const { return port_; }
    fs::path www() const { return dir_ / "www"; }
    fs::path access_log() const { return dir_ / "access.log"; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void write_config()
    {
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "server.conf", std::ios::trunc);
        if (kind_ == NGINX) {
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                 << "pid " << d << "/server.pid;\nerror_log " << d << "/error.log;\n"
                 << "events { worker_connections 64; }\n"
                 << "http {\n"
                 << "  access_log " << d << "/access.log;\n"
                 << "  client_body_temp_path " << d << "/tmp/body;\n"
                 << "  proxy_temp_path " << d << "/tmp/proxy;\n"
                 << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
                 << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
                 << "  scgi_temp_path " << d << "/tmp/scgi;\n"
                 << "  server {\n"
                 << "    listen 127.0.0.1:" << port_ << ";\n"
                 << "    root " << d << "/www;\n"
                 << "    autoindex on;\n"
                 << "  }\n"
                 << "}\n";
        } else {
            conf << "server.modules = (\"mod_dirlisting\", \"mod_accesslog\")\n"
                 << "server.document-root = \"" << d << "/www\"\n"
                 << "server.bind = \"127.0.0.1\"\n"
                 << "server.port = " << port_ << "\n"
                 << "server.errorlog = \"" << d << "/error.log\"\n"
                 << "server.upload-dirs = (\"" << d << "/tmp\")\n"
                 // Through a pipe: a log file would be written only every few seconds.
                 << "accesslog.filename = \"|/bin/cat >> " << d << "/access.log\"\n"
                 << "dir-listing.activate = \"enable\"\n";
        }
    }

    [[noreturn]] void exec_server()
    {
        const std::string conf = (dir_ / "server.conf").string();
        const std::string prefix = dir_.string() + "/";
        const std::string err = (dir_ / "error.log").string();
        const std::string out = (dir_ / "stderr.log").string();
        // A test process that dies leaves no server behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (kind_ == NGINX)
            execl(program(kind_), "nginx", "-e", err.c_str(), "-p", prefix.c_str(), "-c",
                  conf.c_str(), static_cast<char *>(nullptr));
        else
            execl(program(kind_), "lighttpd", "-D", "-f", conf.c_str(),
                  static_cast<char *>(nullptr));
        _exit(127);
    }

    bool wait_until_ready()
    {
        for (int i = 0; i < 500; i++) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (accepts_connections(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    Kind kind_;
    fs::path dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

struct List : orvtest::ScopedUrlList {
    // The entries' decoded last path components, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < l.count; i++) {
            char *name = fetchUrlDecodeFilename(&l.entries[i]);
            out.emplace_back(name);
            free(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// One server of each kind per test executable, started when a test first
// needs it (ctest runs every test in its own process).  Each test lists a
// directory of its own, since the listing cache lives as long as the process.
class Listing : public ::testing::TestWithParam<WebServer::Kind> {
protected:
    static void TearDownTestSuite()
    {
        for (auto &s : servers_)
            s.reset();
    }

    void SetUp() override
    {
        const WebServer::Kind kind = GetParam();
        if (access(WebServer::program(kind), X_OK) != 0)
            GTEST_SKIP() << WebServer::program(kind) << " is not installed";
        if (servers_[kind] == nullptr) {
            servers_[kind] = std::make_unique<WebServer>(
                kind, fs::path(tmp_.path()) / (kind == WebServer::NGINX ? "nginx" : "lighttpd"));
            problem_[kind] = servers_[kind]->start();
        }
        ASSERT_EQ(problem_[kind], "");
        server_ = servers_[kind].get();
        // A directory named after the test, unique in the process.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = "/" + name + "/";
        fs::create_directories(server_->www() / name);
    }

    // Writes a file into this test's directory.
    void put(const std::string &name, const std::string &content = "x")
    {
        std::ofstream(server_->www() / dir_.substr(1) / name, std::ios::binary) << content;
    }

    // Access log lines that name path in their request.
    size_t requests_for(const std::string &path) const
    {
        std::istringstream log(slurp(server_->access_log()));
        size_t n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find(" " + path + " HTTP/") != std::string::npos)
                n++;
        return n;
    }

    // Makes a request for a path of its own and waits until the server has
    // logged it.  A server logs a request once its reply is out, so every
    // request the client made before this one is in the log afterwards.
    void sync_log()
    {
        const std::string marker = dir_ + "marker-" + std::to_string(markers_++);
        FetchUrlInfo info;
        fetchStatStr(server_->url(marker).c_str(), &info, nullptr);
        for (int i = 0; i < 500 && requests_for(marker) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(requests_for(marker), 1u) << "the server did not log " << marker;
    }

    static inline orvtest::TempDir tmp_;
    static inline std::unique_ptr<WebServer> servers_[2];
    static inline std::string problem_[2];

    // No proxy from the environment may stand between the test and the server.
    orvtest::ScopedEnv http_proxy_{"http_proxy", std::nullopt};
    orvtest::ScopedEnv HTTP_PROXY_{"HTTP_PROXY", std::nullopt};
    WebServer *server_ = nullptr;
    std::string dir_;
    int markers_ = 0;
};

TEST_P(Listing, EntriesAreTheDirectorysFiles)
{
    const std::vector<std::string> files = {
        "a.tar.gz", "b c.txt", "p%q", "plain", "semi;colon", "x(1)+y",
        std::string(80, 'n') + ".long", // longer than a listing's name column
    };
    for (const std::string &f : files)
        put(f);
    fs::create_directory(server_->www() / dir_.substr(1) / "subdir");

    List list;
    ASSERT_EQ(fetchListStr(&list.l, server_->url(dir_).c_str(), nullptr, nullptr), 0)
        << fetchLastErrString;
    std::vector<std::string> expected = files;
    std::sort(expected.begin(), expected.end());
    // The subdirectory's link ends in "/" and the parent's is "../": neither
    // names a child, so only the files remain.
    EXPECT_EQ(list.names(), expected);
    for (const std::string &doc : list.documents())
        EXPECT_EQ(doc.rfind(dir_, 0), 0u) << doc << " is not directly below " << dir_;
    for (size_t i = 0; i < list.l.count; i++) {
        EXPECT_STREQ(list.l.entries[i].host, "127.0.0.1");
        EXPECT_EQ(list.l.entries[i].port, server_->port());
    }
}

TEST_P(Listing, PatternSelectsEntries)
{
    for (const char *f : {"one.gz", "two.gz", "three.txt"})
        put(f);
    List list;
    ASSERT_EQ(fetchListStr(&list.l, server_->url(dir_).c_str(), "*.gz", nullptr), 0)
        << fetchLastErrString;
    EXPECT_EQ(list.names(), (std::vector<std::string>{"one.gz", "two.gz"}));
}

TEST_P(Listing, MissingDirectoryFails)
{
    List list;
    EXPECT_EQ(fetchListStr(&list.l, server_->url(dir_ + "absent/").c_str(), nullptr, nullptr),
              -1);
    EXPECT_EQ(fetchLastErrCode, FETCH_E_UNAVAIL);
    EXPECT_EQ(list.l.count, 0u);
}

TEST_P(Listing, CachedListingFetchesThePageOnce)
{
    put("a");
    put("b");
    const std::string url = server_->url(dir_);
    List first, second;
    ASSERT_EQ(fetchListStr(&first.l, url.c_str(), nullptr, "c"), 0) << fetchLastErrString;
    // The cached answer is appended to what the list already holds.
    ASSERT_EQ(fetchListStr(&second.l, url.c_str(), nullptr, "c"), 0) << fetchLastErrString;
    ASSERT_EQ(fetchListStr(&second.l, url.c_str(), nullptr, "dc"), 0) << fetchLastErrString;
    put("c"); // not seen: the cache is never refreshed
    List third;
    ASSERT_EQ(fetchListStr(&third.l, url.c_str(), nullptr, "c"), 0);
    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_), 1u);
    EXPECT_EQ(first.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(second.names(), (std::vector<std::string>{"a", "a", "b", "b"}));
    EXPECT_EQ(third.documents(), first.documents());

    // Without "c" the page is fetched, and the cache is neither used nor changed.
    List fresh;
    ASSERT_EQ(fetchListStr(&fresh.l, url.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(fresh.names(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(fetchListStr(&third.l, url.c_str(), nullptr, "c"), 0);
    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_), 2u);
}

TEST_P(Listing, CacheKeyIsTheWholeUrlAndThePattern)
{
    put("a.gz");
    put("b.txt");
    const std::string url = server_->url(dir_);
    List list;
    ASSERT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, "c"), 0);
    // Another user, another pattern: cache misses that fetch again, and a
    // filtered listing is not answered from an unfiltered one.
    const std::string with_user =
        "http://someone@127.0.0.1:" + std::to_string(server_->port()) + dir_;
    List user_list, gz, gz_again;
    ASSERT_EQ(fetchListStr(&user_list.l, with_user.c_str(), nullptr, "c"), 0);
    ASSERT_EQ(fetchListStr(&gz.l, url.c_str(), "*.gz", "c"), 0);
    ASSERT_EQ(fetchListStr(&gz_again.l, url.c_str(), "*.gz", "c"), 0);
    // The restart offset plays no part.
    FetchUrl *u = fetchUrlParse(url.c_str());
    ASSERT_NE(u, nullptr);
    u->offset = 100;
    List offset_list;
    EXPECT_EQ(fetchList(&offset_list.l, u, nullptr, "c"), 0);
    fetchUrlFree(u);

    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_), 3u);
    EXPECT_EQ(user_list.names(), (std::vector<std::string>{"a.gz", "b.txt"}));
    EXPECT_STREQ(user_list.l.entries[0].user, "someone");
    EXPECT_EQ(gz.names(), std::vector<std::string>{"a.gz"});
    EXPECT_EQ(gz_again.names(), std::vector<std::string>{"a.gz"});
    EXPECT_EQ(offset_list.names(), (std::vector<std::string>{"a.gz", "b.txt"}));
}

TEST_P(Listing, FailedCachedListingIsNotRemembered)
{
    const std::string url = server_->url(dir_ + "later/");
    List list;
    EXPECT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, "c"), -1);
    fs::create_directory(server_->www() / dir_.substr(1) / "later");
    std::ofstream(server_->www() / dir_.substr(1) / "later" / "now") << "x";
    ASSERT_EQ(fetchListStr(&list.l, url.c_str(), nullptr, "c"), 0) << fetchLastErrString;
    EXPECT_EQ(list.names(), std::vector<std::string>{"now"});
    ASSERT_NO_FATAL_FAILURE(sync_log());
    EXPECT_EQ(requests_for(dir_ + "later/"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, Listing, ::testing::Values(WebServer::NGINX, WebServer::LIGHTTPD),
                         [](const ::testing::TestParamInfo<WebServer::Kind> &info) {
                             return std::string(info.param == WebServer::NGINX ? "nginx"
                                                                               : "lighttpd");
                         });

} // namespace
