// What decides, while the transport client waits for the network or reads a flowing response,
// whether it goes on: a cancel request, the deadline of the current step, and an interrupt check
// (signal handlers) that runs at least every tick.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net::proto {

class WaitControl {
public:
    using Clock = std::chrono::steady_clock;
    // The longest a blocking system call waits before the checks run (the socket's receive and send
    // timeouts, the poll of a connect); also how often they run while data keeps arriving.
    static constexpr std::chrono::milliseconds tick{20};

    // Runs at every check, on the waiting thread; an exception it throws ends the wait. An empty
    // function runs nothing.
    void setInterruptCheck(std::function<void()> check);

    // From here until endCancellable, requestCancel makes the next check throw
    // QueryCancelledException "Query cancelled". Clears an earlier request.
    void beginCancellable() noexcept;
    void endCancellable() noexcept;
    // Safe from any thread and from a signal handler: only stores to lock-free atomics. Does
    // nothing outside beginCancellable / endCancellable.
    void requestCancel() noexcept;

    // The next checks throw QueryTimeoutException "<what> timed out after <limit> s" once `limit`
    // has passed from now; no limit clears the deadline.
    void startDeadline(std::optional<Clock::duration> limit, std::string_view what);
    void clearDeadline() noexcept;

    // A wait ended without data (a timeout tick, EAGAIN, EINTR): runs every check.
    void check();
    // Data arrived: runs the checks when a tick has passed since they last ran.
    void onProgress() {
        if (Clock::now() >= _nextCheck) {
            check();
        }
    }
    // How long one poll may wait: a tick, or less when the deadline is nearer.
    int pollMilliseconds() const;

private:
    std::function<void()> _interruptCheck;
    std::atomic<bool> _cancellable{false};
    std::atomic<bool> _cancelRequested{false};
    std::optional<Clock::time_point> _deadline;
    std::string _deadlineMessage;
    Clock::time_point _nextCheck{};
};

static_assert(std::atomic<bool>::is_always_lock_free, "requestCancel must be safe in a signal handler");

}  // namespace net::proto
