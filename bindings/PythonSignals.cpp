// Running Python's signal handlers from a wait that released the interpreter lock.
#include "bindings/PythonSignals.h"

#include "net/korvel_proto_client/ForkGeneration.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>

namespace pybindings {

namespace nb = nanobind;

// Lets a wait made without the interpreter lock react to Python's signals: the caller asks
// onMainThread() beforehand and, if it is true, passes this function as the wait's check.
void runPythonSignalHandlers() {
    const nb::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) {
        throw nb::python_error();
    }
}

bool onMainThread() {
    static uint64_t knownGeneration = std::numeric_limits<uint64_t>::max();
    static unsigned long mainThreadIdent = 0;
    const uint64_t generation = net::proto::forkGeneration();
    // The initial maximum differs from the generation on the first call, which forces the lookup.
    if (generation != knownGeneration) {
        const nb::object threading = nb::module_::import_("threading");
        mainThreadIdent = nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident"));
        // Stored last, so a lookup that raised is tried again.
        knownGeneration = generation;
    }
    return mainThreadIdent == PyThread_get_thread_ident();
}

}  // namespace pybindings
