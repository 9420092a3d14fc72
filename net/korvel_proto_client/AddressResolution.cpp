// getaddrinfo cannot be interrupted nor given a time limit, so a name is looked up on a thread
// that nobody has to wait for.
#include "net/korvel_proto_client/AddressResolution.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_client/WaitControl.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace net::proto {

namespace {

// Shared by the waiting thread and the lookup thread; whichever leaves last frees it.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Set under the mutex when the waiter gives up; from then on a successful lookup has to free
    // its own list.
    bool abandoned = false;
    int result = 0;
    addrinfo* addresses = nullptr;
};

// With AI_NUMERICSERV the port must be a number, so no service name is ever looked up.
addrinfo hintsFor(int flags) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    return hints;
}

[[noreturn]] void throwLookupFailure(const std::string& host, int result) {
    throw KorvelConnectionException(fmt::format("Failed to resolve remote address {}: {}", host, gai_strerror(result)));
}

// Runs getaddrinfo without holding the mutex, so the waiter can keep ticking, and locks only to
// publish or drop the result.
void runLookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host, const std::string& port) {
    const addrinfo hints = hintsFor(0);
    addrinfo* addresses = nullptr;
    const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    const std::lock_guard lock(pending->mutex);
    if (pending->abandoned) {
        if (result == 0) {
            freeaddrinfo(addresses);
        }
        return;
    }
    pending->result = result;
    pending->addresses = addresses;
    pending->finished = true;
    pending->done.notify_one();
}

AddressList lookUpName(const std::string& host, const std::string& port, WaitControl& wait) {
    auto pending = std::make_shared<PendingLookup>();
    // std::thread copies its arguments, so the detached lookup keeps its own strings and its share
    // of `pending` after this function has returned.
    std::thread(runLookup, pending, host, port).detach();
    std::unique_lock lock(pending->mutex);
    try {
        while (!pending->done.wait_for(lock, WaitControl::tick, [&] { return pending->finished; })) {
            // wait.check() may throw or take time, so it runs unlocked and the lookup can publish
            // meanwhile.
            lock.unlock();
            wait.check();
            lock.lock();
        }
    } catch (...) {
        // An exception from wait.check() arrives here with the lock released.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        pending->abandoned = true;
        // The lookup may have finished between the unlock and this point. It then saw `abandoned`
        // still false and left its list here, so this side frees it.
        if (pending->finished && pending->result == 0) {
            freeaddrinfo(pending->addresses);
        }
        throw;
    }
    if (pending->result != 0) {
        throwLookupFailure(host, pending->result);
    }
    return AddressList(pending->addresses, &freeaddrinfo);
}

}  // namespace

AddressList resolveAddress(const std::string& host, const std::string& port, WaitControl& wait) {
    const addrinfo hints = hintsFor(AI_NUMERICHOST);
    addrinfo* addresses = nullptr;
    const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
    if (result == 0) {
        return AddressList(addresses, &freeaddrinfo);
    }
    // EAI_NONAME is how AI_NUMERICHOST reports a host that is not a numeric address; only that
    // leads on to the name lookup.
    if (result != EAI_NONAME) {
        throwLookupFailure(host, result);
    }
    return lookUpName(host, port, wait);
}

}  // namespace net::proto
