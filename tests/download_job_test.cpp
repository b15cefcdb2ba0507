// SPDX-License-Identifier: MIT
// One download over several ranged connections against real nginx over
// TLS: the file must come out byte for byte whether the server answers
// ranges or not, and a download stopped half-way must resume from the
// ranges its partial file records, fetching only the gaps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "download/job.h"
#include "support/mirror.h"
#include "support/scoped.h"

namespace {

using namespace orvfetch::download;

constexpr int64_t kMiB = int64_t(1) << 20;

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        memcpy(&s[i], &v, 8);
    }
    return s;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts what the job reports; optionally stops the job once `stop_after`
// bytes arrived, as a signal handler would.
class Counting : public JobEvents {
public:
    explicit Counting(std::atomic<int> *stop = nullptr, int64_t stop_after = -1)
        : stop_(stop), stop_after_(stop_after)
    {
    }
    void starting_over(Continuation why) override
    {
        std::lock_guard lock(mutex_);
        starting_over_.push_back(why);
    }
    void resuming(int64_t held, int64_t) override { resumed_at = held; }
    void advanced(int64_t n) override
    {
        const int64_t total = bytes.fetch_add(n) + n;
        if (stop_ != nullptr && total >= stop_after_ && stop_->load() == 0) {
            stop_->store(SIGINT);
            fetchInterrupt();
        }
    }
    std::vector<Continuation> starting_over_list()
    {
        std::lock_guard lock(mutex_);
        return starting_over_;
    }

    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> resumed_at{-1};

private:
    std::atomic<int> *stop_;
    int64_t stop_after_;
    std::mutex mutex_;
    std::vector<Continuation> starting_over_;
};

class DownloadJob : public orvtest::TrustingMirrorTest {
protected:
    void SetUp() override
    {
        TrustingMirrorTest::SetUp();
        dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fetchInterruptClear();
    }
    void TearDown() override
    {
        close(dir_fd_);
        fetchInterruptClear();
    }

    JobResult run(const std::string &url, int segments, JobEvents &events, std::atomic<int> *stop = nullptr)
    {
        JobPlan plan;
        plan.url = url.c_str();
        plan.dir_fd = dir_fd_;
        plan.part_name = "out.part";
        plan.final_name = "out";
        plan.segments = segments;
        plan.retry = RetryPolicy{3, 10};
        plan.stop = stop;
        return run_job(plan, events);
    }

    std::string out() const { return read_file(dir_.path() + "/out"); }
    off_t part_length() const
    {
        struct stat st;
        return stat((dir_.path() + "/out.part").c_str(), &st) == 0 ? st.st_size : -1;
    }

    orvtest::TempDir dir_;
    int dir_fd_ = -1;
};

TEST_F(DownloadJob, SeveralConnectionsMakeTheFileExactly)
{
    const std::string data = random_bytes(24 * kMiB + 12345, 1);
    mirror().put_file("job/whole.bin", data);
    struct Case {
        const char *label;
        const char *path;
        int segments;
        bool ranged; // nginx answers the later connections with 206
    };
    const Case cases[] = {
        {"ranges", "/job/whole.bin", 4, true},
        {"more connections than the file is worth", "/job/whole.bin", 16, true},
        {"a server that ignores ranges", "/noranges/job/whole.bin", 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unlink((dir_.path() + "/out").c_str());
        const size_t before = mirror().nginx_log_size();
        Counting events;
        JobResult r = run(mirror().https_url(c.path), c.segments, events);
        ASSERT_EQ(r.status, JobStatus::done) << r.reason;
        EXPECT_TRUE(out() == data);
        EXPECT_EQ(events.bytes.load(), static_cast<int64_t>(data.size()));
        EXPECT_EQ(part_length(), -1);
        auto log = mirror().wait_nginx_log(before + 2);
        int partial = 0;
        for (size_t i = before; i < log.size(); i++)
            partial += log[i].status == 206;
        if (c.ranged)
            EXPECT_GE(partial, 3);
        else
            EXPECT_EQ(partial, 0);
    }
}

// Stopped half-way, the partial file holds ranges with gaps; the next run
// fetches only those gaps.  If the file changed on the server meanwhile,
// the next run starts over and still makes the new file exactly.
TEST_F(DownloadJob, AStoppedDownloadResumesItsRanges)
{
    const std::string data = random_bytes(32 * kMiB, 2);
    mirror().put_file("job/resume.bin", data);
    const std::string url = mirror().https_url("/job/resume.bin");

    std::atomic<int> stop{0};
    Counting first(&stop, 20 * kMiB);
    JobResult r = run(url, 4, first, &stop);
    ASSERT_EQ(r.status, JobStatus::interrupted) << r.reason;
    ASSERT_TRUE(r.part_kept);
    ASSERT_GT(r.held, 0);
    ASSERT_LT(r.held, static_cast<int64_t>(data.size()));
    // Connections stopped at once leave gaps: the file has its whole length
    // and the range record.  (When the first connection ran through the
    // pieces before the others started, the data is one range from the
    // start, and kept with the plain record after it.)
    const int64_t held = r.held;
    EXPECT_TRUE(part_length() == static_cast<off_t>(data.size() + 4096) || part_length() == held + 128)
        << part_length();
    fetchInterruptClear();

    Counting second;
    r = run(url, 4, second);
    ASSERT_EQ(r.status, JobStatus::done) << r.reason;
    EXPECT_TRUE(out() == data);
    EXPECT_EQ(second.resumed_at.load(), held);
    EXPECT_EQ(second.bytes.load() + held, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(second.starting_over_list().empty());

    // Once more, with the file replaced on the server between the runs.
    unlink((dir_.path() + "/out").c_str());
    stop = 0;
    Counting third(&stop, 20 * kMiB);
    r = run(url, 4, third, &stop);
    ASSERT_EQ(r.status, JobStatus::interrupted) << r.reason;
    fetchInterruptClear();
    const std::string changed = random_bytes(32 * kMiB, 3);
    const std::string path = mirror().put_file("job/resume.bin", changed);
    const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    Counting fourth;
    r = run(url, 4, fourth);
    ASSERT_EQ(r.status, JobStatus::done) << r.reason;
    EXPECT_TRUE(out() == changed);
    EXPECT_EQ(fourth.starting_over_list(), std::vector<Continuation>{Continuation::changed});
}

} // namespace
