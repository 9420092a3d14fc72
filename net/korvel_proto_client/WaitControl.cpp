// The checks that bound every wait of the transport client.
#include "net/korvel_proto_client/WaitControl.h"

#include "errors/KorvelException.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace net::proto {

void WaitControl::setInterruptCheck(std::function<void()> check) { _interruptCheck = std::move(check); }

void WaitControl::beginCancellable() noexcept {
    // Cleared before the flag opens: in the reverse order, a request arriving between the two
    // stores would be lost.
    _cancelRequested.store(false);
    _cancellable.store(true);
}

void WaitControl::endCancellable() noexcept {
    _cancellable.store(false);
    _cancelRequested.store(false);
}

void WaitControl::requestCancel() noexcept {
    if (_cancellable.load()) {
        _cancelRequested.store(true);
    }
}

void WaitControl::startDeadline(std::optional<Clock::duration> limit, std::string_view what) {
    // Removed first, so that a missing limit leaves no deadline from the previous step.
    _deadline.reset();
    if (limit) {
        // A limit of 1500 ms for "Query" reads "Query timed out after 1.5 s".
        _deadlineMessage = fmt::format("{} timed out after {:g} s", what, std::chrono::duration<double>(*limit).count());
        _deadline = Clock::now() + *limit;
    }
}

void WaitControl::clearDeadline() noexcept { _deadline.reset(); }

void WaitControl::check() {
    // The interrupt check first: a signal handler may be what requests the cancel.
    if (_interruptCheck) {
        _interruptCheck();
    }
    // Read after the interrupt check, so time spent in it counts against the deadline.
    const Clock::time_point now = Clock::now();
    _nextCheck = now + tick;
    // Tested before the deadline: when both apply, the caller sees the cancellation.
    if (_cancelRequested.load()) {
        throw QueryCancelledException("Query cancelled");
    }
    if (_deadline && now >= *_deadline) {
        throw QueryTimeoutException(std::string(_deadlineMessage));
    }
}

int WaitControl::pollMilliseconds() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(tick);
    if (_deadline) {
        // Rounded up: with 0.4 ms left, truncation would give 0 and make the caller poll without
        // waiting until the deadline. The clamp turns 5000 ms into one tick of 20 and a passed
        // deadline into 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*_deadline - Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<int>(wait.count());
}

}  // namespace net::proto
