// The count of fork() calls that made this process.
#include "net/korvel_proto_client/ForkGeneration.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace net::proto {

namespace {

std::atomic<uint64_t> generation{0};

}  // namespace

void countForks() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1); }); });
}

uint64_t forkGeneration() { return generation.load(); }

}  // namespace net::proto
