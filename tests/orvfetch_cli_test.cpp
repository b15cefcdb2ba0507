// SPDX-License-Identifier: MIT
// The orvfetch program as a user runs it: a child process with an
// environment of PATH only (no proxy), in a directory of its own.  Covers
// the command line (usage errors, help, version, shared options on either
// side of the command), stat and list against local files and the real
// nginx of the test mirror, the checks get makes before it downloads
// (existing files, two URLs of one name, foreign partial files, -i lists),
// where get writes, and SIGINT/SIGTERM against downloads that hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback.h"
#include "support/mirror.h"
#include "support/program_run.h"
#include "support/scoped.h"
#include "support/streams.h"

namespace {

using orvtest::read_file;
using orvtest::RunOptions;
using orvtest::RunResult;
using orvtest::TempDir;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// nginx alone serves what these tests ask of a web server.
const bool kServices = orvtest::Mirror::set_shared_services("nginx");

// A run of the program is bounded; it ends far sooner unless it hangs.
constexpr std::chrono::seconds kRunTimeout{60};

// Options of a run in dir with input on standard input.
RunOptions in_dir(const std::string &dir, const std::string &input = "")
{
    // Only dir and input are set here; run() fills in the timeout afterwards, so every run gets
    // the same bound.
    RunOptions options;
    options.dir = dir;
    options.input = input;
    return options;
}

// Runs the program with args, bounded by kRunTimeout.
RunResult run(const Args &args, RunOptions options = {})
{
    // The program's path is argv[0], followed by the test's words in their order.
    Args argv = {ORVFETCH_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    // Set after the copy, so any timeout the caller put in options is replaced by kRunTimeout.
    options.timeout = kRunTimeout;
    return orvtest::run_program(argv, options);
}

// The JSON objects of the program's standard output, one a line.
std::vector<Json> json_lines(const std::string &out)
{
    std::vector<Json> objects;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // Each object must end in a newline. A trailing fragment is reported as a test failure and
        // dropped, not parsed, so a truncated last line is caught.
        if (end == std::string::npos) {
            ADD_FAILURE() << "output does not end in a newline: " << out;
            break;
        }
        // Json::parse throws on text that is not JSON, including an empty line in the middle, and
        // the exception ends the test. For "{\"a\":1}\n{\"b\":2}\n" the loop yields two objects
        // and stops when start reaches out.size().
        objects.push_back(Json::parse(out.substr(start, end - start)));
        start = end + 1;
    }
    return objects;
}

// The lines of a text.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts, and a trailing newline adds no empty line.
        // "a\nb" and "a\nb\n" both give {"a","b"}, "a\n\nb" gives {"a","","b"}, and an empty text
        // gives none.
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Compares whole lines, so an expected message must equal a line of the text, not merely appear
// inside one.
bool contains_line(const std::string &text, const std::string &line)
{
    std::vector<std::string> all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

void write_file(const std::string &path, const std::string &content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

void set_mtime(const std::string &path, time_t when)
{
    // Access and modification time both get the same whole second; flags 0 makes utimensat follow
    // a symbolic link at path.
    timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

time_t mtime_of(const std::string &path)
{
    struct stat st;
    // -1 stands for a path stat cannot read.
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat, not stat, so a symbolic link counts as existing even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

// 2021-03-04T05:06:07Z, a time the tests give files.
constexpr time_t kSomeTime = 1614834367;
// kSomeTime as the program prints it; the stat test expects kSomeTime + 60 as
// 2021-03-04T05:07:07Z, one minute later.
constexpr char kSomeTimeText[] = "2021-03-04T05:06:07Z";

// ---- The command line ----------------------------------------------------

TEST(OrvfetchCommandLine, UsageErrorsPrintTheUsageOnStandardErrorAndExitTwo)
{
    // The directory is empty, so the URL names no file; each usage error must be found without the
    // file mattering.
    TempDir dir;
    const std::string url = "file://" + dir.path() + "/nothing";
    // Each case breaks one rule. There is no command or an unknown one, or a command lacks its
    // URL. -4 and -6 clash even when split around the command, and so do --proxy and --no-proxy.
    // -j 0 or 65, --segments 0 or 17, negative retries, waits and timeouts, and words where
    // numbers belong are refused. -o is refused with two URLs, with -d or -r, and as a directory
    // or "..". "-o -" is refused with --json or --newer, and --pattern without -r.
    const std::vector<Args> cases = {
        {},
        {"fetch", url},
        {"get"},
        {"get", "--no-such-option", url},
        {"stat"},
        {"list"},
        {"list", url, url},
        {"get", "-4", "-6", url},
        {"-4", "get", "-6", url},
        {"get", "--proxy", "http://127.0.0.1:1", "--no-proxy", url},
        {"get", "-j", "0", url},
        {"get", "-j", "65", url},
        {"get", "--jobs", "many", url},
        {"get", "--segments", "0", url},
        {"get", "--segments", "17", url},
        {"get", "--retries", "-1", url},
        {"get", "--retry-wait", "-0.5", url},
        {"get", "--timeout", "-1", url},
        {"stat", "--timeout", "soon", url},
        {"get", "-o", "a", url, url},
        {"get", "-o", "-", "--json", url},
        {"get", "-o", "-", "--newer", url},
        {"get", "-o", "out/", url},
        {"get", "-o", "..", url},
        {"get", "-o", "a", "-d", dir.path(), url},
        {"get", "-o", "a", "-r", url},
        {"get", "--pattern", "*.txt", url},
    };
    for (const Args &args : cases) {
        // shown joins the case's words so each failure message names the case it came from.
        std::string shown;
        for (const std::string &a : args)
            shown += " " + a;
        RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        // rfind from position 0 matches only at the start: standard error must begin with the
        // program's prefix.
        EXPECT_EQ(r.err.rfind("orvfetch: ", 0), 0u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("Usage: orvfetch"), std::string::npos) << shown << "\n" << r.err;
        // A usage error writes nothing on standard output.
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(OrvfetchCommandLine, UrlsOfAnInputFileCountAgainstOutput)
{
    TempDir dir;
    write_file(dir.path() + "/urls", "file:///a\nfile:///b\n");
    // The command line holds one -i and no URL, but the list gives two URLs for one -o. That is
    // still a usage error, found before anything named out is created.
    RunResult r = run({"get", "-o", "out", "-i", "urls"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Usage: orvfetch get"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.path() + "/out"));
}

TEST(OrvfetchCommandLine, HelpAndVersionGoToStandardOutput)
{
    RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version line is compared verbatim: one newline after it and nothing on standard error.
    EXPECT_EQ(version.out, std::string("orvfetch ") + ORVFETCH_CLI_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    // mentions are words each help text must contain somewhere, not whole lines.
    struct Case {
        Args args;
        std::vector<std::string> mentions;
    };
    const std::vector<Case> cases = {
        {{"--help"}, {"Usage: orvfetch", "get", "stat", "list", "--timeout", "--json"}},
        {{"-h"}, {"Usage: orvfetch"}},
        {{"get", "--help"}, {"Usage: orvfetch get", "--jobs", "--segments", "--retry-wait", "--newer", "--timeout"}},
        {{"stat", "--help"}, {"Usage: orvfetch stat", "--proxy"}},
        {{"list", "--help"}, {"Usage: orvfetch list", "--pattern"}},
    };
    for (const Case &c : cases) {
        RunResult r = run(c.args);
        // c.args[0] labels a failure by the first word of the case.
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        for (const std::string &word : c.mentions)
            EXPECT_NE(r.out.find(word), std::string::npos) << c.args[0] << " lacks " << word << ":\n" << r.out;
    }
}

TEST(OrvfetchCommandLine, SharedOptionsStandBeforeOrAfterTheCommand)
{
    TempDir dir;
    write_file(dir.path() + "/a.txt", "hello");
    const std::string url = "file://" + dir.path() + "/a.txt";
    // --json is placed before the command, after it, and after the URL, and one case mixes -q,
    // --timeout and -4 around the command. Each must give the same single object for the 5-byte
    // file.
    for (const Args &args : std::vector<Args>{{"--json", "stat", url},
                                              {"stat", "--json", url},
                                              {"stat", url, "--json"},
                                              {"-q", "--timeout", "5", "stat", "-4", url, "--json"}}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Json> objects = json_lines(r.out);
        ASSERT_EQ(objects.size(), 1u) << r.out;
        EXPECT_EQ(objects[0]["url"], url);
        EXPECT_EQ(objects[0]["size"], 5);
    }
}

// ---- stat and list on local files ------------------------------------------

TEST(OrvfetchLocal, StatPrintsSizeTimeAndUrlAndGoesOnAfterAFailure)
{
    TempDir dir;
    write_file(dir.path() + "/a.txt", "hello");
    write_file(dir.path() + "/b.bin", std::string(1000, 'b'));
    set_mtime(dir.path() + "/a.txt", kSomeTime);
    set_mtime(dir.path() + "/b.bin", kSomeTime + 60);
    const std::string a = "file://" + dir.path() + "/a.txt";
    const std::string missing = "file://" + dir.path() + "/missing";
    const std::string b = dir.path() + "/b.bin"; // a bare path is a local file too

    // The missing URL fails between the other two, the run goes on to b, and status 1 reports the
    // one failure.
    RunResult text = run({"stat", a, missing, b});
    EXPECT_EQ(text.status, 1);
    // Each line is size, time and URL. b is printed as given, a bare path, and its time is
    // kSomeTime + 60 seconds.
    EXPECT_EQ(text.out, "5 " + std::string(kSomeTimeText) + " " + a + "\n" + "1000 2021-03-04T05:07:07Z " + b + "\n");
    EXPECT_EQ(text.err, missing + ": No such file or directory\n");

    // With --json the failed URL still gets an object, with nulls for size and mtime, and its
    // error also goes to standard error.
    RunResult json = run({"stat", "--json", a, missing});
    EXPECT_EQ(json.status, 1);
    std::vector<Json> objects = json_lines(json.out);
    ASSERT_EQ(objects.size(), 2u) << json.out;
    // Comparing whole Json objects checks every field and that no other field is present.
    EXPECT_EQ(objects[0], Json::parse(R"({"url":")" + a + R"(","size":5,"mtime":")" + kSomeTimeText +
                                      R"(","status":"ok","error":null})"));
    EXPECT_EQ(objects[1], Json::parse(R"({"url":")" + missing +
                                      R"(","size":null,"mtime":null,"status":"failed","error":"No such file or directory"})"));
    EXPECT_EQ(json.err, missing + ": No such file or directory\n");

    // -q does not hide failures.
    RunResult quiet = run({"stat", "-q", missing});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, missing + ": No such file or directory\n");
}

TEST(OrvfetchLocal, ListPrintsTheEntriesThatMatchThePattern)
{
    TempDir dir;
    // Each file's content is its own name, and sub/d.txt creates the subdirectory sub.
    for (const char *name : {"a.txt", "b.txt", "c.bin", "sub/d.txt"})
        write_file(dir.path() + "/list/" + name, name);
    const std::string base = "file://" + dir.path() + "/list";

    RunResult all = run({"list", base});
    EXPECT_EQ(all.status, 0) << all.err;
    std::vector<std::string> entries = lines(all.out);
    // Sorted, so the order of entries does not matter. The subdirectory appears as one entry, and
    // its contents do not.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{base + "/a.txt", base + "/b.txt", base + "/c.bin", base + "/sub"}));

    RunResult txt = run({"list", "--json", base, "--pattern", "*.txt"});
    EXPECT_EQ(txt.status, 0) << txt.err;
    std::vector<std::string> urls;
    for (const Json &object : json_lines(txt.out)) {
        // With --json a list entry carries the url field alone.
        EXPECT_EQ(object.size(), 1u) << object.dump();
        urls.push_back(object["url"]);
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{base + "/a.txt", base + "/b.txt"}));

    RunResult missing = run({"list", base + "/none"});
    // A missing directory gives status 1, no standard output and one line on standard error.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, base + "/none: No such file or directory\n");
}

// ---- get: the checks before downloading ------------------------------------

// A source directory of files to download by file:// URL, and a directory
// for the program to work in.
class OrvfetchGet : public ::testing::Test {
protected:
    std::string source(const std::string &name, const std::string &content)
    {
        write_file(src_.path() + "/" + name, content);
        return "file://" + src_.path() + "/" + name;
    }
    // With no name, work() is the working directory itself.
    std::string work(const std::string &name = "") const { return name.empty() ? work_.path() : work_.path() + "/" + name; }
    RunResult get(Args args, const std::string &input = "")
    {
        // get and --retries 0 go in front of the test's words, so a failure is reported at once
        // without retries, and the run works in work_.
        args.insert(args.begin(), {"get", "--retries", "0"});
        return run(args, in_dir(work_.path(), input));
    }

    // Sources and downloads live in separate temporary directories, so a download never lands
    // beside its source.
    TempDir src_, work_;
};

TEST_F(OrvfetchGet, AnExistingFileIsKeptWithoutForce)
{
    const std::string url = source("data.bin", "new content");
    write_file(work("data.bin"), "old");

    // The existing 3-byte data.bin must survive. The failure is one line "URL: data.bin: File
    // exists" plus a failed JSON object, and no .part file may be left behind.
    RunResult refused = get({"--json", url});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains_line(refused.err, url + ": data.bin: File exists")) << refused.err;
    std::vector<Json> objects = json_lines(refused.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0], Json::parse(R"({"url":")" + url +
                                      R"(","path":"data.bin","size":null,"status":"failed","error":"data.bin: File exists"})"));
    EXPECT_EQ(read_file(work("data.bin")), "old");
    EXPECT_FALSE(exists(work("data.bin.part")));

    // Also with -q, and under the directory of -d.
    std::filesystem::create_directory(work("dl"));
    write_file(work("dl/data.bin"), "old");
    RunResult quiet = get({"-q", "-d", "dl", url});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_TRUE(contains_line(quiet.err, url + ": data.bin: File exists")) << quiet.err;

    // --force replaces the 3-byte file with the 11-byte content, and the object reports downloaded
    // with size 11.
    RunResult forced = get({"--force", "--json", url});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_file(work("data.bin")), "new content");
    objects = json_lines(forced.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["status"], "downloaded");
    EXPECT_EQ(objects[0]["size"], 11);
}

TEST_F(OrvfetchGet, ASymbolicLinkIsAnExistingFileAndIsNotFollowed)
{
    const std::string url = source("data.bin", "payload");
    write_file(work("elsewhere"), "precious");
    // data.bin is a link to elsewhere. The run must refuse it as an existing file and leave the
    // link's target unchanged.
    ASSERT_EQ(symlink(work("elsewhere").c_str(), work("data.bin").c_str()), 0);
    RunResult r = get({url});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains_line(r.err, url + ": data.bin: File exists")) << r.err;
    EXPECT_EQ(read_file(work("elsewhere")), "precious");
}

TEST_F(OrvfetchGet, TwoUrlsOfOneNameFailTheSecond)
{
    const std::string first = source("a/data.bin", "from a");
    const std::string second = source("b/data.bin", "from b");
    // The partial file of one URL's name is the other's final name.
    const std::string third = source("c/data.bin.part", "from c");
    // first takes data.bin, and second wants the same name and fails. third's name, data.bin.part,
    // is first's partial file, so it fails too: two of three objects are failed, and data.bin
    // holds first's content.
    RunResult r = get({"--json", first, second, third});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains_line(r.err, second + ": data.bin: Also the target of another URL")) << r.err;
    EXPECT_TRUE(contains_line(r.err, third + ": data.bin.part: Also the target of another URL")) << r.err;
    EXPECT_EQ(read_file(work("data.bin")), "from a");
    std::vector<Json> objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    int failed = 0;
    for (const Json &object : objects)
        failed += object["status"] == "failed" ? 1 : 0;
    EXPECT_EQ(failed, 2);
}

TEST_F(OrvfetchGet, APartialFileThatIsNotOursIsKeptWithoutForce)
{
    const std::string url = source("data.bin", "payload");
    // A .part file the program did not write is neither resumed nor replaced without --force.
    write_file(work("data.bin.part"), "somebody's notes");
    RunResult refused = get({url});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains_line(refused.err, url + ": data.bin.part: File exists")) << refused.err;
    EXPECT_EQ(read_file(work("data.bin.part")), "somebody's notes");
    EXPECT_FALSE(exists(work("data.bin")));

    RunResult forced = get({"--force", url});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_file(work("data.bin")), "payload");
    // After the forced run the foreign .part is gone and data.bin holds the payload.
    EXPECT_FALSE(exists(work("data.bin.part")));
}

TEST_F(OrvfetchGet, NamesComeFromTheDecodedLastSegment)
{
    // The cases cover a percent-decoded space, a leading dash given an underscore, and a query
    // string dropped from the name.
    struct Case {
        std::string file;  // in the source directory
        std::string url_tail; // after the source directory in the URL
        std::string name;  // what the program saves it as
    };
    const std::vector<Case> cases = {
        {"with space.txt", "/with%20space.txt", "with space.txt"},
        {"-dash", "/-dash", "_-dash"},
        {"q.txt", "/q.txt?version=2", "q.txt"},
    };
    // All cases share one work directory; their distinct names keep earlier downloads from
    // colliding with later ones.
    for (const Case &c : cases) {
        source(c.file, "content of " + c.file);
        RunResult r = get({"--json", "file://" + src_.path() + c.url_tail});
        EXPECT_EQ(r.status, 0) << c.url_tail << ": " << r.err;
        EXPECT_EQ(read_file(work(c.name)), "content of " + c.file) << c.url_tail;
        std::vector<Json> objects = json_lines(r.out);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0]["path"], c.name);
    }
}

TEST_F(OrvfetchGet, UrlsComeFromInputFilesAndStandardInput)
{
    // Nothing is there to download: every URL fails, and the JSON lines
    // tell which URLs the program took, in order.
    const std::string base = "file://" + src_.path() + "/";
    // The list mixes a comment, a blank line, spaces and a tab around URLs, a CRLF ending and a
    // URL commented out; only one and two are taken from it.
    write_file(work("list"), "# mirror list\n\n  " + base + "one  \n\t" + base + "two\r\n#" + base + "skipped\n");
    // A word after "-i FILE" is a URL again.
    RunResult r = get({"--json", "-i", "list", base + "zero", "-i", "-"}, base + "three\n\n# end\n");
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> urls;
    for (const Json &object : json_lines(r.out)) {
        EXPECT_EQ(object["status"], "failed");
        urls.push_back(object["url"]);
    }
    // Sorted, so the comparison holds whatever order the objects are written in. Each URL fails
    // because src_ holds nothing.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{base + "one", base + "three", base + "two", base + "zero"}));

    RunResult unreadable = get({"-i", "missing"});
    EXPECT_EQ(unreadable.status, 1);
    // An unreadable list is reported under the program's prefix rather than a URL, with status 1.
    EXPECT_EQ(unreadable.err, "orvfetch: missing: No such file or directory\n");

    // An empty list is nothing to do.
    write_file(work("empty"), "# nothing\n");
    RunResult empty = get({"-i", "empty"});
    // A list holding only a comment yields no URL, and the run ends with status 0.
    EXPECT_EQ(empty.status, 0) << empty.err;
}

TEST_F(OrvfetchGet, OutputNamesTheFileOrStandardOutput)
{
    // 100000 bytes, large enough that standard output is not a trivial copy.
    const std::string body = orvtest::random_bytes(100000, 7);
    const std::string url = source("data.bin", body);

    // "-o -" writes the body to standard output and leaves the working directory empty, with no
    // partial file either.
    RunResult to_stdout = get({"-o", "-", url});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == body) << "standard output holds " << to_stdout.out.size() << " bytes";
    EXPECT_TRUE(std::filesystem::is_empty(work()));

    std::filesystem::create_directory(work("sub"));
    // The JSON path is the -o argument as given, relative to the working directory.
    RunResult to_file = get({"--json", "-o", "sub/copy", url});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(read_file(work("sub/copy")) == body);
    std::vector<Json> objects = json_lines(to_file.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["path"], "sub/copy");

    // The checks apply to the file -o names.
    RunResult again = get({"-o", "sub/copy", url});
    EXPECT_EQ(again.status, 1);
    // The existing-file error names only the last component, copy, not sub/copy.
    EXPECT_TRUE(contains_line(again.err, url + ": copy: File exists")) << again.err;

    RunResult no_dir = get({"-o", "nowhere/copy", url});
    EXPECT_EQ(no_dir.status, 1);
    // A missing directory in -o is reported under that directory's name, with status 1.
    EXPECT_TRUE(contains_line(no_dir.err, url + ": nowhere: No such file or directory")) << no_dir.err;
}

TEST_F(OrvfetchGet, RecursiveTakesTheFilesOfALocalListing)
{
    for (const char *name : {"a.txt", "b.txt", "c.bin", "sub/d.txt"})
        source(std::string("tree/") + name, name);
    const std::string base = "file://" + src_.path() + "/tree";
    // -r with --pattern "*.txt" takes only the top-level files that match; c.bin is skipped and
    // sub is not entered.
    RunResult r = get({"--json", "-r", base, "--pattern", "*.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> urls;
    for (const Json &object : json_lines(r.out))
        urls.push_back(object["url"]);
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{base + "/a.txt", base + "/b.txt"}));
    EXPECT_EQ(read_file(work("a.txt")), "a.txt");
    EXPECT_EQ(read_file(work("b.txt")), "b.txt");
    EXPECT_FALSE(exists(work("c.bin")));
    EXPECT_FALSE(exists(work("sub")));

    // A missing base still yields one failed object, for the base URL itself.
    RunResult missing = get({"--json", "-r", base + "/none"});
    EXPECT_EQ(missing.status, 1);
    std::vector<Json> objects = json_lines(missing.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["url"], base + "/none");
    EXPECT_EQ(objects[0]["status"], "failed");
}

// ---- Against the real nginx ---------------------------------------------

class OrvfetchMirror : public orvtest::MirrorTest {
protected:
    // Places content at www/orvfetch_cli/<name> with the given time.
    std::string put(const std::string &name, const std::string &content, time_t when)
    {
        // put_file returns the file's path on disk. Its time is set to when so that stat over HTTP
        // reports it, and the URL is returned.
        std::string path = mirror().put_file("orvfetch_cli/" + name, content);
        set_mtime(path, when);
        return mirror().http_url("/orvfetch_cli/" + name);
    }
};

TEST_F(OrvfetchMirror, StatOverHttp)
{
    const std::string url = put("stat/data.bin", std::string(12345, 'x'), kSomeTime);
    const std::string missing = mirror().http_url("/orvfetch_cli/stat/missing");
    RunResult r = run({"stat", url, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "12345 " + std::string(kSomeTimeText) + " " + url + "\n");
    // A missing file over HTTP is reported as "URL: Not Found".
    EXPECT_EQ(r.err, missing + ": Not Found\n");
}

TEST_F(OrvfetchMirror, ListOverHttp)
{
    for (const char *name : {"a.txt", "b.txt", "c.bin", "sub/d.txt"})
        put(std::string("list/") + name, name, kSomeTime);
    // Listing goes through the mirror's /autoindex/ path. The base ends in a slash, so each entry
    // URL is the base plus the name.
    const std::string base = mirror().http_url("/autoindex/orvfetch_cli/list/");
    RunResult r = run({"list", "--json", base, "--pattern", "*.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> urls;
    for (const Json &object : json_lines(r.out))
        urls.push_back(object["url"]);
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{base + "a.txt", base + "b.txt"}));
}

TEST_F(OrvfetchMirror, NewerAsksWithTheLocalFileTime)
{
    const std::string url = put("newer/data.bin", "server copy", kSomeTime);
    TempDir work;

    // A local file as new as the server's: nothing is downloaded.
    write_file(work.path() + "/data.bin", "local");
    set_mtime(work.path() + "/data.bin", kSomeTime);
    // before marks the log, so only this run's request is awaited.
    size_t before = mirror().nginx_log_size();
    RunResult same = run({"get", "--newer", "--json", url}, in_dir(work.path()));
    EXPECT_EQ(same.status, 0) << same.err;
    std::vector<Json> objects = json_lines(same.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["status"], "unchanged");
    // size is the local file's 5 bytes of "local", not the server's.
    EXPECT_EQ(objects[0]["size"], 5);
    EXPECT_EQ(read_file(work.path() + "/data.bin"), "local");
    auto request = mirror().wait_nginx_request("/orvfetch_cli/newer/data.bin", before);
    ASSERT_TRUE(request.has_value());
    // The 304 answer shows the request asked with the local file's time.
    EXPECT_EQ(request->status, 304);

    // An older local file is replaced, and takes the server's time.
    set_mtime(work.path() + "/data.bin", kSomeTime - 3600);
    // The local file is now an hour older than the server's, so it is replaced, and its time
    // becomes the server's.
    RunResult older = run({"get", "--newer", url}, in_dir(work.path()));
    EXPECT_EQ(older.status, 0) << older.err;
    EXPECT_EQ(read_file(work.path() + "/data.bin"), "server copy");
    EXPECT_EQ(mtime_of(work.path() + "/data.bin"), kSomeTime);
}

// ---- The network options -------------------------------------------------

// A scripted server that answers every HEAD or GET with a size of its own
// and closes the connection.
std::unique_ptr<orvtest::LoopbackServer> sized_server(int size)
{
    // Each connection reads one request head, answers 200 with the given Content-Length and no
    // body, then closes. That is enough for stat, which only reads the size.
    return std::make_unique<orvtest::LoopbackServer>([size](orvtest::Peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                   "\r\nConnection: close\r\n\r\n");
        peer.close();
    });
}

TEST(OrvfetchNetwork, TheProxyComesFromTheOptionOrTheEnvironment)
{
    // The proxy and the origin answer with different sizes, so the printed size tells which one
    // was asked.
    auto proxy = sized_server(111);
    auto origin = sized_server(222);
    const std::string url = origin->url() + "/file";
    // Port 1 refuses connections. Cases that put it in the environment pass only if the option
    // wins over it.
    const std::string refused = "http://127.0.0.1:1";
    struct Case {
        const char *what;
        std::vector<std::string> env;
        Args args;
        std::string size; // the size stat prints: whose answer it got
    };
    const std::vector<Case> cases = {
        {"no proxy anywhere", {}, {"stat", url}, "222"},
        {"HTTP_PROXY", {"HTTP_PROXY=" + proxy->url()}, {"stat", url}, "111"},
        {"--no-proxy over HTTP_PROXY", {"HTTP_PROXY=" + proxy->url()}, {"stat", "--no-proxy", url}, "222"},
        {"--proxy over HTTP_PROXY", {"HTTP_PROXY=" + refused}, {"--proxy", proxy->url(), "stat", url}, "111"},
        {"--proxy over http_proxy", {"http_proxy=" + refused}, {"stat", url, "--proxy", proxy->url()}, "111"},
    };
    for (const Case &c : cases) {
        RunOptions options;
        options.env = c.env;
        RunResult r = run(c.args, options);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        // stat prints "-" in the time column because these answers carry no date.
        EXPECT_EQ(r.out, c.size + " - " + url + "\n") << c.what;
    }
    // The proxy was asked for the origin's URL.
    std::vector<std::string> requests = proxy->requests();
    ASSERT_FALSE(requests.empty());
    // The first request the proxy saw carries the origin's absolute URL in its request line.
    EXPECT_EQ(requests[0].rfind("HEAD " + url + " HTTP/1.1\r\n", 0), 0u) << requests[0];
}

TEST(OrvfetchNetwork, AddressFamilyTimeoutAndDiagnostics)
{
    auto server = sized_server(333);
    // The server listens on 127.0.0.1 only, and "localhost" names it.
    const std::string url = "http://localhost:" + std::to_string(server->port()) + "/file";

    RunResult v4 = run({"stat", "-4", url});
    EXPECT_EQ(v4.status, 0) << v4.err;
    EXPECT_EQ(v4.out, "333 - " + url + "\n");
    EXPECT_EQ(v4.err, "");

    RunResult v6 = run({"stat", "-6", url});
    // With -6 the name gives no address the server listens on, so stat fails. Only the prefix of
    // the message is checked.
    EXPECT_EQ(v6.status, 1);
    EXPECT_EQ(v6.out, "");
    EXPECT_EQ(v6.err.rfind(url + ": ", 0), 0u) << v6.err;

    RunResult verbose = run({"-v", "stat", "-4", url});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    // -v adds a "requesting URL" line on standard error.
    EXPECT_NE(verbose.err.find("requesting " + url), std::string::npos) << verbose.err;

    // A server that never answers fails the request after --timeout.
    orvtest::LoopbackServer silent([](orvtest::Peer &peer) {
        peer.read_head();
        peer.wait_client_close();
    });
    const std::string stalled = silent.url() + "/file";
    // --timeout 1 makes the stat against the silent server fail long before kRunTimeout.
    RunResult timed_out = run({"stat", "--timeout", "1", stalled});
    EXPECT_EQ(timed_out.status, 1);
    EXPECT_EQ(timed_out.err.rfind(stalled + ": ", 0), 0u) << timed_out.err;
}

TEST(OrvfetchNetwork, JobsRunDownloadsAtOnce)
{
    // Two servers (each serves its connections in turn) that answer only
    // once both requests have arrived: the two downloads must run at once.
    std::atomic<int> arrived{0};
    // arrived counts request heads across both servers; met counts handlers that saw both heads.
    std::atomic<int> met{0};
    auto handler = [&arrived, &met](orvtest::Peer &peer) {
        peer.read_head();
        arrived++;
        // Each handler waits up to 10 seconds for the other request. Downloads run one after
        // another would let the first time out, answer anyway and leave met below 2.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (arrived.load() >= 2)
            met++;
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        peer.close();
    };
    // Both servers share the handler and its two counters.
    orvtest::LoopbackServer first(handler), second(handler);
    TempDir work;
    RunResult r = run({"get", "-j", "2", first.url() + "/one", second.url() + "/two"}, in_dir(work.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    // Both handlers saw both requests, so the two downloads were open at once.
    EXPECT_EQ(met.load(), 2);
    EXPECT_EQ(read_file(work.path() + "/one"), "ok");
    EXPECT_EQ(read_file(work.path() + "/two"), "ok");
}

// ---- Signals --------------------------------------------------------------

// A server that reads each request and never answers: downloads hang until
// the program is stopped.
class OrvfetchSignal : public ::testing::TestWithParam<int> {};

TEST_P(OrvfetchSignal, StopsEveryDownloadAndExitsWith128PlusTheSignal)
{
    const int sig = GetParam();
    orvtest::LoopbackServer server([](orvtest::Peer &peer) {
        peer.read_head();
        peer.wait_client_close();
    });
    TempDir work;
    RunOptions options;
    options.dir = work.path();
    // while_running gets the child's pid. It waits up to 20 seconds for the first request to reach
    // the server, then sends the signal.
    options.while_running = [&server, sig](pid_t pid) {
        // Stopped once the first request has arrived.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, sig);
    };
    // -j 1 keeps the second download queued, so only one request reaches the server, yet both
    // objects must say interrupted.
    RunResult r = run({"get", "-j", "1", "--json", server.url() + "/first.bin", server.url() + "/second.bin"}, options);
    // Exit status 128 plus the signal: 130 for SIGINT, 143 for SIGTERM.
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    std::vector<Json> objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    for (const Json &object : objects)
        EXPECT_EQ(object["status"], "interrupted") << object.dump();
    EXPECT_EQ(server.requests().size(), 1u);
    // Neither final file may exist after the stop.
    EXPECT_FALSE(exists(work.path() + "/first.bin"));
    EXPECT_FALSE(exists(work.path() + "/second.bin"));
}

INSTANTIATE_TEST_SUITE_P(Signals, OrvfetchSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Names the two instances after their signals.
                             return std::string(info.param == SIGINT ? "Sigint" : "Sigterm");
                         });

} // namespace
