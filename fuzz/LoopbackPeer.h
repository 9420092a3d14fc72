// The server side of the socket targets: one listener on 127.0.0.1 for the whole process, and per
// run one accepted connection whose own thread writes the response while the client reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// Listens on 127.0.0.1 at a port the system chooses; made on first use, never closed.
class LoopbackListener {
public:
    static LoopbackListener& instance();

    const std::string& portText() const { return _portText; }
    // Accepts the connection a client has just made (its connect has completed already).
    int acceptOne() const;

private:
    LoopbackListener();

    int _fd;
    std::string _portText;
};

// One accepted connection. start() reads the client's request (its head and as many body bytes as
// its Content-Length says: an answer before the request would be bytes that no request asked for,
// which the client refuses), then writes the pieces from a thread of its own, each piece with its
// own write, then shuts the writing side (the client sees the end of the stream) and records every
// byte the client sends until the client closes. With waitForDrain, each piece is written only
// once the client has read all bytes before it, so that the client's reads end at the piece
// boundaries. finish() joins the thread and closes with a reset, which leaves no TIME_WAIT behind
// however many connections the fuzzer makes.
class LoopbackPeer {
public:
    explicit LoopbackPeer(int fd);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // clientFd is the client's own descriptor, watched for unread bytes when waitForDrain is set.
    void start(std::vector<std::string_view> pieces, int clientFd, bool waitForDrain);
    // Call after the client has closed its connection; returns the bytes the client sent.
    const std::string& finish();
    // Tells a writer that waits for the client to drain that the client reads no more.
    void clientStopped() { _clientStopped = true; }

private:
    void run(std::vector<std::string_view> pieces, int clientFd, bool waitForDrain);
    bool writeAll(std::string_view piece) const;
    void waitUntilDrained(int clientFd) const;
    // One read into the received bytes; false once the client closed.
    bool receiveSome();
    // False when the client closed before its request was whole.
    bool awaitRequest();
    void recordUntilClosed();

    int _fd;
    std::atomic<bool> _clientStopped = false;
    std::string _received;
    std::thread _thread;
};

}  // namespace fuzz
