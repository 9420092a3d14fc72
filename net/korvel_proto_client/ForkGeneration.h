// The fork generation of the process: how a client tells what it set up itself from what a
// fork() child inherited of its parent (a socket, a call under way on another thread).
#pragma once

#include <cstdint>

namespace net::proto {

// Starts counting fork() calls (pthread_atfork); idempotent and thread-safe. Forks before the first
// call are not counted, so every object that compares generations calls it when it is made.
void countForks();

// The number of counted fork() calls that made this process: 0 in the first one, one more in
// each child.
uint64_t forkGeneration();

}  // namespace net::proto
