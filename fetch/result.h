// SPDX-License-Identifier: MIT
// How an internal operation ended, carried back by value to the public
// entry point, which alone writes fetchLastErrCode and fetchLastErrString.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "fetch/fetch.h"

namespace orvfetch {

struct FetchErrEntry;

// Success, or a failure with the pair the caller of the library will see:
// a FETCH_E_* category and a text of at most FETCH_ERR_STRING_LEN - 1
// characters, and the errno it came from (0 when none).  The text is held
// inline, so a failure costs no allocation and cannot fail to be recorded.
class [[nodiscard]] Status {
public:
    // Success.
    Status() = default;

    // A failure with the given pair; text is cut to fit.
    static Status failure(int category, const char *text);

    // A failure whose text is printf-formatted.
    static Status failuref(int category, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // A failure from an errno value: its category and strerror text.
    static Status from_errno(int err);

    // A failure from the row of table that fetch_find_error finds for number.
    static Status from_table(const FetchErrEntry *table, int number);

    bool ok() const { return !failed_; }
    int category() const { return category_; }
    const char *text() const { return failed_ ? text_ : ""; }
    int sys_errno() const { return errno_; }

    // Writes the pair into fetchLastErrCode and fetchLastErrString.  Only
    // the public entry points and the stream callbacks call this.
    void publish() const;

private:
    bool failed_ = false;
    int category_ = FETCH_E_OK;
    int errno_ = 0;
    char text_[FETCH_ERR_STRING_LEN]; // meaningful only when failed_
};

// A value, or the failure that prevented it.  T must be default
// constructible; it holds its default value in a failure.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    // status must be a failure.
    Result(const Status &status) : status_(status) {}

    bool ok() const { return status_.ok(); }
    const Status &status() const { return status_; }
    T &value() { return value_; }
    const T &value() const { return value_; }
    T take() { return std::move(value_); }

private:
    T value_{};
    Status status_;
};

// The public edge's two shapes of return: 0 or -1, and a released handle
// or NULL.  Each publishes a failure before returning.
int publish(const Status &status);

template <class Ptr> auto publish(Result<Ptr> result) -> decltype(result.value().release())
{
    if (!result.ok()) {
        result.status().publish();
        return nullptr;
    }
    return result.value().release();
}

// Publishes FETCH_E_MEMORY with the out-of-memory text.
void publish_out_of_memory() noexcept;

// Runs body, the work of a public entry point or of a callback that C code
// calls, and returns what it returns, so that no exception leaves the
// library: a std::bad_alloc (or any other std::exception, which the
// standard library throws only for sizes it cannot hold) is published as
// FETCH_E_MEMORY and failure is returned in place of body's result.
// Whatever body owned is released by its destructors as the exception
// passes.
template <class Body>
auto guard(std::invoke_result_t<Body &> failure, Body &&body) noexcept -> std::invoke_result_t<Body &>
{
    try {
        return body();
    } catch (const std::exception &) {
        publish_out_of_memory();
        return failure;
    }
}

// The same for a body that returns nothing.
template <class Body> void guard(Body &&body) noexcept
{
    try {
        body();
    } catch (const std::exception &) {
        publish_out_of_memory();
    }
}

} // namespace orvfetch
