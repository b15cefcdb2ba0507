// SPDX-License-Identifier: MIT
// Two ends of one TCP connection over 127.0.0.1, made without a server
// thread: a test wraps one end in a connection record and plays the server
// on the other, byte by byte.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace orvtest {

class TcpPair {
public:
    // Connects the pair; throws std::runtime_error when it cannot.
    TcpPair();
    // Closes whichever ends are still held and joins a pending feed().
    ~TcpPair();
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;

    // The client end.  Hand it to a connection record with take_client(),
    // after which the record owns (and closes) it.
    int client() const { return client_; }
    int take_client();

    // The test's end.
    int server() const { return server_; }

    // Sends all bytes from the test's end; fine for what fits the socket
    // buffers (some hundred KiB on loopback).
    void send(std::string_view bytes);
    // Sends bytes from a background thread, then ends the stream when
    // end_after is set: for payloads larger than the socket buffers.
    void feed(std::string bytes, bool end_after);
    // Joins the thread of feed().
    void wait_fed();
    // Ends the test's sending direction: the client reads end of file.
    void end();
    // Closes the test's end with a TCP reset: the client's read fails with
    // ECONNRESET.
    void reset();
    // Reads what the client sent up to and including the first occurrence
    // of mark (the client writes mark after what the test checks, so the
    // test knows where that ends); returns everything read when the stream
    // ends or nothing arrives for a few seconds.
    std::string read_until(std::string_view mark);
    // True when the client end was closed: the test's end reads end of file
    // (waits up to a few seconds for it).
    bool client_closed();

private:
    int client_ = -1;
    int server_ = -1;
    std::thread feeder_;
};

} // namespace orvtest
