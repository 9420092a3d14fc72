// One client used by several threads as its users may: one thread runs queries while others change
// the settings, read the connection state and request cancels. Built with ThreadSanitizer as well
// (KORVEL_SANITIZE_THREAD), where any data race between them fails the run.
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "storage/columns/LocalMemory.h"
#include "tests/cpp/LoopbackServer.h"
#include "tests/cpp/ResponseBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace net::proto {
namespace {

using test::ConnectionScript;
using test::LoopbackServer;

constexpr int queryCount = 300;

std::string emptyResult() {
    return test::okHead() + test::packet(MessageTypes::END, test::bytesOf(0.5f)) + test::lastChunk();
}

// A cancelled query closes its connection and the next one connects anew: one script per query.
std::vector<ConnectionScript> answeringScripts() {
    std::vector<ConnectionScript> scripts(queryCount + 1);
    for (ConnectionScript& script : scripts) {
        for (int i = 0; i < queryCount; ++i) {
            script.awaitRequest().send(emptyResult());
        }
    }
    return scripts;
}

// Runs `step` on a thread of its own until stopped.
class Loop {
public:
    explicit Loop(std::function<void(int)> step)
        : _thread([this, step = std::move(step)] {
              for (int i = 0; !_stop.load(); ++i) {
                  step(i);
              }
          }) {}
    ~Loop() {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST(KorvelClientThreads, SettingsStateAndCancelFromOtherThreadsWhileQueriesRun) {
    LoopbackServer server(answeringScripts());
    db::LocalMemory memory;
    KorvelClient client("127.0.0.1", server.portText(), &memory, 4096);
    client.connect();
    int completed = 0;
    int cancelled = 0;
    {
        const Loop settings([&](int i) {
            client.setGraphName(i % 2 == 0 ? "even" : "odd");
            client.setCommitHash(static_cast<uint64_t>(i));
            client.setQueryTimeout(std::chrono::seconds(30 + i % 2));
            EXPECT_FALSE(client.graphName().empty());
            EXPECT_TRUE(client.queryTimeout().has_value());
        });
        const Loop state([&](int) {
            (void)client.isConnected();
            (void)client.reconnectsAtNextQuery();
            (void)client.remoteAddress();
        });
        const Loop canceller([&](int) {
            client.requestCancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        for (int i = 0; i < queryCount; ++i) {
            try {
                EXPECT_EQ(client.sendQuery("RETURN 1", [](db::Dataframe*) {}).time, 0.5f);
                ++completed;
            } catch (const QueryCancelledException&) {
                ++cancelled;
            }
        }
    }
    EXPECT_EQ(completed + cancelled, queryCount);
    client.setGraphName("after");
    EXPECT_EQ(client.sendQuery("RETURN 1", [](db::Dataframe*) {}).time, 0.5f);
    client.disconnect();
}

}  // namespace
}  // namespace net::proto
