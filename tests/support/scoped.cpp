// SPDX-License-Identifier: MIT
#include "support/scoped.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvtest {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, which is why it is
    // given the string's own buffer.
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvfetch-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string &name, const std::optional<std::string> &value) : name_(name)
{
    // The old value is copied before setenv or unsetenv runs, because the pointer getenv returned
    // may not stay valid after either call.
    if (const char *old = getenv(name.c_str()))
        old_ = old;
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    // A variable that was unset before construction is unset again, not set to an empty value.
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

namespace {
FILE *stream_of(int fd) { return fd == 1 ? stdout : stderr; }
} // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd)
{
    if (fd != 1 && fd != 2)
        throw std::invalid_argument("OutputCapture: fd must be 1 or 2");
    char path[] = "/tmp/orvfetch-capture-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    // The name is removed at once, so the file lives only as long as file_ is open and nothing is
    // left behind in /tmp.
    unlink(path);
    // Anything stdio still holds in its buffer is flushed to the real stream first, so it does not
    // end up in the capture.
    fflush(stream_of(fd));
    saved_ = dup(fd);
    dup2(file_, fd);
}

std::string OutputCapture::text()
{
    // saved_ >= 0 means the stream is still redirected. Later calls, including the one from the
    // destructor, only return captured_.
    if (saved_ >= 0) {
        // The flush comes before the restore, so output still in stdio's buffer lands in the file
        // and is not printed.
        fflush(stream_of(fd_));
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        // fd and file_ share one open file description after dup2, so the offset sits at the end
        // of what was written. Reading starts again from 0.
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(file_, buf, sizeof buf)) > 0)
            captured_.append(buf, static_cast<size_t>(n));
        close(file_);
        file_ = -1;
    }
    return captured_;
}

OutputCapture::~OutputCapture() { text(); }

ScopedSettings::ScopedSettings()
    : timeout_(fetchTimeout), restart_calls_(fetchRestartCalls), auth_method_(fetchAuthMethod)
{
}

ScopedSettings::~ScopedSettings()
{
    // Cached connections are closed before the limits are set, and both run before the saved
    // settings come back.
    fetchCacheCloseAll();
    fetchCacheSetLimits(0, 0);
    fetchTimeout = timeout_;
    fetchRestartCalls = restart_calls_;
    fetchAuthMethod = auth_method_;
}

} // namespace orvtest
