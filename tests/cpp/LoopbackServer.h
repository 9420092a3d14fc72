// Scripted TCP server on 127.0.0.1 for C++ tests of the transport: records every byte it receives
// and answers with scripted bytes, optionally with faults.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net::proto::test {

// What the server does on one accepted connection: its steps run in order. After the last step
// the server keeps reading (and recording) until the peer closes, then closes its side. Any step
// ends the script early when the peer closes or the server is stopped.
class ConnectionScript {
public:
    // Reads until one whole HTTP request has arrived: the head up to the blank line, then as many
    // body bytes as its Content-Length says. Requests on one connection are read one after another.
    ConnectionScript& awaitRequest();
    // Writes bytes to the peer.
    ConnectionScript& send(std::string bytes);
    // Neither reads nor writes until LoopbackServer::release() is called (once per stall).
    ConnectionScript& stall();

    // Fault: every write carries a single byte (TCP_NODELAY is always set).
    ConnectionScript& oneBytePerWrite();
    // Fault: once n bytes have been sent on this connection, stop sending and shut the writing
    // side (the peer sees end of stream); the remaining steps are skipped.
    ConnectionScript& closeAfter(size_t n);

private:
    friend class LoopbackServer;
    struct Step {
        enum class Kind { AWAIT_REQUEST, SEND, STALL } kind;
        std::string bytes;
    };
    std::vector<Step> _steps;
    bool _oneBytePerWrite = false;
    std::optional<size_t> _closeAfter;
};

// Listens on 127.0.0.1 with a port chosen by the system and serves one connection per script, in
// the order given, on its own thread. Destruction stops the server wherever it is (also in a stall
// or a blocked write) and joins the thread.
class LoopbackServer {
public:
    explicit LoopbackServer(std::vector<ConnectionScript> scripts);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return _port; }
    std::string portText() const { return std::to_string(_port); }

    // Lets one stall() step go on (a release before the stall is reached is kept for it).
    void release();
    // Bytes received so far on the connection-th accepted connection (empty if not yet accepted).
    std::string received(size_t connection) const;
    // Blocks until every scripted connection has been served and closed by its peer; the test must
    // therefore have closed (or disconnected) its clients first.
    void waitUntilDone();

private:
    void run();
    void serve(size_t index, int fd, const ConnectionScript& script);
    bool awaitRequest(size_t index, int fd, size_t& consumed);
    bool sendBytes(int fd, const std::string& bytes, const ConnectionScript& script, size_t& sent);
    bool stall();
    void drainUntilClosed(size_t index, int fd);
    // Receives once and records; false when the peer closed or the server stops.
    bool recvSome(size_t index, int fd);
    // Waits until fd has one of events; false when the server is being stopped.
    bool waitFor(int fd, short events);
    void wake();

    const std::vector<ConnectionScript> _scripts;
    int _listenFd = -1;
    int _wakePipe[2] = {-1, -1};
    uint16_t _port = 0;

    mutable std::mutex _mutex;
    std::condition_variable _doneChanged;
    std::vector<std::string> _received;
    size_t _releases = 0;
    size_t _stallsPassed = 0;
    bool _stopping = false;
    bool _done = false;

    std::thread _thread;
};

}  // namespace net::proto::test
