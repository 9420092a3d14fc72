// Tests of the transport client's handling of signals that interrupt blocking system calls.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "tests/cpp/ExpectThrow.h"
#include "tests/cpp/KorvelClientTestPeer.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/PlainListener.h"
#include "tests/cpp/ResponseBytes.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace net::proto {
namespace {

using Peer = KorvelClientTestPeer;
using test::ConnectionScript;
using test::LoopbackServer;
using test::PlainListener;

std::atomic<int> signalsHandled{0};

extern "C" void countSignal(int) { signalsHandled.fetch_add(1); }

// Installs a SIGUSR1 handler without SA_RESTART, so that the signal interrupts blocking calls.
class KorvelClientSignals : public ::testing::Test {
protected:
    void SetUp() override {
        signalsHandled = 0;
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &_previous), 0);
    }
    void TearDown() override { sigaction(SIGUSR1, &_previous, nullptr); }

private:
    struct sigaction _previous {};
};

// From a helper thread, sends SIGUSR1 to the constructing thread every few milliseconds until
// `until` holds (at most 20 s), then runs `then` (typically releasing a stalled server).
class Interrupter {
public:
    Interrupter(std::function<bool()> until, std::function<void()> then)
        : _target(pthread_self()), _thread([this, until, then] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!_stop && !until() && std::chrono::steady_clock::now() < deadline) {
                  pthread_kill(_target, SIGUSR1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              then();
          }) {}
    ~Interrupter() {
        _stop = true;
        _thread.join();
    }

private:
    pthread_t _target;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A blocking read of the client, with the bytes that satisfy it and what it then yields.
struct ReadCase {
    std::string name;
    std::string bytes;
    std::function<std::string(KorvelClient&)> read;
    std::string expected;
};

std::vector<ReadCase> readCases() {
    const std::string response =
        test::okHead() + test::packet(MessageTypes::ERROR, "\x03stalled") + test::lastChunk();
    return {
        {"query", response,
         [](KorvelClient& c) { return c.sendQuery("q", [](db::Dataframe*) {}).errorMessage; }, "stalled"},
        {"connection read", "hello",
         [](KorvelClient& c) {
             char text[5];
             iovec target{text, sizeof(text)};
             size_t got = 0;
             while (got < sizeof(text)) {
                 got += Peer::connection(c).receive(std::span(&target, 1), "closed", "failed: ");
                 target = {text + got, sizeof(text) - got};
             }
             return std::string(text, 5);
         },
         "hello"},
    };
}

TEST_F(KorvelClientSignals, InterruptedReadsAreRetriedWithoutAnInterruptCheck) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({ConnectionScript().stall().send(c.bytes)});
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        client.connect();
        signalsHandled = 0;
        std::string result;
        {
            Interrupter interrupter([] { return signalsHandled >= 3; }, [&] { server.release(); });
            result = c.read(client);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_GE(signalsHandled, 3);
    }
}

TEST_F(KorvelClientSignals, InterruptCheckRunsOnEachInterruptedReadBeforeItIsRetried) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({ConnectionScript().stall().send(c.bytes)});
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        std::atomic<int> checks{0};
        client.setInterruptCheck([&checks] { ++checks; });
        client.connect();
        std::string result;
        {
            Interrupter interrupter([&checks] { return checks >= 2; }, [&] { server.release(); });
            result = c.read(client);
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_GE(checks, 2);
    }
}

TEST_F(KorvelClientSignals, InterruptCheckCanAbortARead) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        LoopbackServer server({ConnectionScript().stall().send(c.bytes)});
        KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
        std::atomic<int> checks{0};
        client.setInterruptCheck([&checks] {
            ++checks;
            throw KorvelException("interrupted");
        });
        client.connect();
        {
            Interrupter interrupter([&checks] { return checks >= 1; }, [] {});
            EXPECT_THROW_MSG(c.read(client), KorvelException, "interrupted");
        }
        EXPECT_EQ(checks, 1);
        // A connection read leaves the connection to its caller; a query abandons it.
        EXPECT_EQ(client.isConnected(), c.name == "connection read");
        client.disconnect();
        server.release();
    }
}

// The body is far larger than what the socket buffers of both ends can hold, so while the server
// does not read, the send blocks; a signal then ends sendmsg early with a partial count, and the
// next call, blocked without progress, is interrupted: the request goes out in several calls.
TEST_F(KorvelClientSignals, LargeRequestIsSentInPiecesWithNothingLostOrRepeated) {
    LoopbackServer server({ConnectionScript().stall().awaitRequest()});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    std::atomic<int> checks{0};
    client.setInterruptCheck([&checks] { ++checks; });
    client.connect();
    std::string query(32 << 20, '\0');
    for (size_t i = 0; i < query.size(); ++i) {
        query[i] = static_cast<char>('a' + (i * 31 + i / 4096) % 26);
    }
    {
        Interrupter interrupter([&checks] { return checks >= 2; }, [&] { server.release(); });
        Peer::sendRequest(client, query);
    }
    EXPECT_GE(checks, 2);
    client.disconnect();
    server.waitUntilDone();
    const std::string received = server.received(0);
    const std::string head = "POST /query?graph=default&commit=head&change=head HTTP/1.1\r\nHost: 127.0.0.1:" +
                             server.portText() +
                             "\r\nContent-type: application/korvel-proto\r\nContent-Length: " +
                             std::to_string(query.size()) + "\r\nConnection: Keep-Alive\r\n\r\n";
    ASSERT_EQ(received.size(), head.size() + query.size());
    EXPECT_EQ(received.substr(0, head.size()), head);
    EXPECT_TRUE(received.compare(head.size(), query.size(), query) == 0);
}

TEST_F(KorvelClientSignals, InterruptCheckCanAbortASend) {
    LoopbackServer server({ConnectionScript().stall()});
    KorvelClient client("127.0.0.1", server.portText(), nullptr, 64);
    std::atomic<int> checks{0};
    client.setInterruptCheck([&checks] {
        ++checks;
        throw KorvelException("interrupted");
    });
    client.connect();
    const std::string query(32 << 20, 'q');
    {
        Interrupter interrupter([&checks] { return checks >= 1; }, [] {});
        EXPECT_THROW_MSG(Peer::sendRequest(client, query), KorvelException, "interrupted");
    }
    EXPECT_EQ(checks, 1);
    client.disconnect();
    server.release();
}

// A listener with a backlog of one, already taken, drops further handshakes, so a connect blocks
// until the queue has room and the handshake is retried by the kernel.
struct FullBacklog {
    FullBacklog() { filler.connect(); }

    PlainListener listener{0};
    KorvelClient filler{"127.0.0.1", listener.portText(), nullptr, 0};
};

TEST_F(KorvelClientSignals, InterruptedConnectWaitsForTheHandshakeInsteadOfFailing) {
    FullBacklog backlog;
    KorvelClient client("127.0.0.1", backlog.listener.portText(), nullptr, 64);
    std::atomic<int> checks{0};
    int acceptedFiller = -1;
    client.setInterruptCheck([&] {
        if (checks++ == 0) {
            acceptedFiller = backlog.listener.accept();  // makes room for the retried handshake
        }
    });
    {
        Interrupter interrupter([&checks] { return checks >= 1; }, [] {});
        client.connect();
    }
    EXPECT_TRUE(client.isConnected());
    EXPECT_GE(checks, 1);
    const int accepted = backlog.listener.accept();
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(acceptedFiller);
}

TEST_F(KorvelClientSignals, CancelEndsAConnectThatWaitsForTheHandshake) {
    FullBacklog backlog;
    KorvelClient client("127.0.0.1", backlog.listener.portText(), nullptr, 64);
    std::atomic<int> checks{0};
    client.setInterruptCheck([&checks] { ++checks; });
    std::thread canceller([&] {
        while (checks < 1) {  // the connect waits for its handshake
            std::this_thread::yield();
        }
        client.requestCancel();
    });
    EXPECT_THROW_MSG(client.connect(), QueryCancelledException, "Query cancelled");
    canceller.join();
    EXPECT_FALSE(client.isConnected());
}

TEST_F(KorvelClientSignals, InterruptCheckCanAbortAConnectAndNoDescriptorIsLeft) {
    FullBacklog backlog;
    KorvelClient client("127.0.0.1", backlog.listener.portText(), nullptr, 64);
    std::atomic<int> checks{0};
    client.setInterruptCheck([&checks] {
        ++checks;
        throw KorvelException("interrupted");
    });
    const int probe = ::dup(0);
    ::close(probe);
    {
        Interrupter interrupter([&checks] { return checks >= 1; }, [] {});
        EXPECT_THROW_MSG(client.connect(), KorvelException, "interrupted");
    }
    EXPECT_FALSE(client.isConnected());
    // The lowest free descriptor is free again: the socket of the attempt was closed.
    const int again = ::dup(0);
    EXPECT_EQ(again, probe);
    ::close(again);
}

}  // namespace
}  // namespace net::proto
