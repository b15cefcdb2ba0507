// SPDX-License-Identifier: MIT
// Small test helpers that undo what they did: a temporary directory, an
// environment variable, a redirected standard stream, the library's
// process-wide settings.
#pragma once

#include <optional>
#include <string>

#include "fetch/fetch.h"

namespace orvtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable and restores
// its earlier state on destruction.
class ScopedEnv {
public:
    ScopedEnv(const std::string &name, const std::optional<std::string> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Redirects descriptor 1 or 2 (and flushes the matching stdio stream) into a
// temporary file until text() or destruction.  Output written by the library
// through stdio or write(2) is caught alike.
class OutputCapture {
public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Restores the stream (first call only) and returns everything captured.
    std::string text();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string captured_;
};

// Saves fetchTimeout, fetchRestartCalls and fetchAuthMethod on construction
// and restores them on destruction, after closing every cached connection and
// putting the cache limits back to 0 (their value at start, which the library
// cannot report).  A test or fixture holding one may change any of these
// settings freely; the next test starts from what was there before.
class ScopedSettings {
public:
    ScopedSettings();
    ~ScopedSettings();
    ScopedSettings(const ScopedSettings &) = delete;
    ScopedSettings &operator=(const ScopedSettings &) = delete;

private:
    int timeout_;
    int restart_calls_;
    FetchAuthMethod auth_method_;
};

} // namespace orvtest
