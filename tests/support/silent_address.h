// SPDX-License-Identifier: MIT
// A loopback address that never answers a connect, for connect time-outs,
// fallbacks and interrupts.
#pragma once

namespace orvtest {

// A loopback address of one family, on a given port (0: a free one), that
// never answers a connect: its accept queue (room for one with backlog 0)
// holds a connection nobody accepts, so the kernel drops every new SYN.
class SilentAddress {
public:
    SilentAddress(int family, int port);
    ~SilentAddress();
    SilentAddress(const SilentAddress &) = delete;
    SilentAddress &operator=(const SilentAddress &) = delete;

    bool ok() const { return filler_fd_ >= 0; }
    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    int port_ = 0;
};

} // namespace orvtest
