// Python's signal handlers run from native waits: the interrupt check of a call on the main thread.
#pragma once

namespace pybindings {

// Takes the interpreter lock back and runs Python's signal handlers; a handler that raises
// (Ctrl-C's KeyboardInterrupt) throws nb::python_error with its exception. Called without the lock.
void runPythonSignalHandlers();

// Whether the calling thread is Python's main thread, where signal handlers run (the thread that
// forked, in a child). Called with the interpreter lock held, which guards the cache; may raise
// (it runs Python code once per fork generation), so it is asked before anything that must be undone.
bool onMainThread();

}  // namespace pybindings
