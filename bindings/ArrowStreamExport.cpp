// The Arrow C stream of a PyResultStream: its callbacks and how its failures leave.
#include "bindings/ArrowStreamExport.h"

#include "bindings/ErrorClasses.h"
#include "bindings/PyResultStream.h"

#include <Python.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

namespace pybindings {

namespace {

namespace nb = nanobind;

// The private data of an exported stream.
struct StreamState {
    nb::object owner;
    PyResultStream* stream;
    std::string lastError;
};

StreamState& stateOf(ArrowArrayStream* stream) { return *static_cast<StreamState*>(stream->private_data); }

// What get_last_error gives for the failure being handled; never throws.
std::string textOfCurrentFailure() noexcept {
    try {
        return failureText(std::current_exception());
    } catch (...) {
        return "The stream failed, and its error could not be described";
    }
}

// A pending call of the interpreter: raises the exception it is given (a reference it takes over).
int raiseException(void* exception) {
    PyObject* raised = static_cast<PyObject*>(exception);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    Py_DECREF(raised);
    return -1;
}

// Has the interpreter raise `error` at its next check on the main thread, which comes as soon as
// the consumer returns to Python code; false when it cannot take the call.
bool raiseWhenBackInPython(const nb::python_error& error) {
    nb::object exception = nb::borrow(error.value());
    if (Py_AddPendingCall(raiseException, exception.ptr()) != 0) {
        return false;
    }
    exception.release();
    return true;
}

int getSchema(ArrowArrayStream* stream, ArrowSchema* out) {
    const nb::gil_scoped_acquire lock;
    StreamState& state = stateOf(stream);
    try {
        db::arrow::exportSchema(state.stream->schema(), out);
        return 0;
    } catch (...) {
        state.lastError = textOfCurrentFailure();
        return ENOMEM;
    }
}

// Reading runs Python signal handlers on the main thread, so it takes the lock.
int getNext(ArrowArrayStream* stream, ArrowArray* out) {
    const nb::gil_scoped_acquire lock;
    StreamState& state = stateOf(stream);
    state.lastError.clear();
    try {
        if (!state.stream->readBatch(out)) {
            out->release = nullptr;
        }
        return 0;
    } catch (const nb::python_error& error) {
        // Raised by a signal handler (the transport has closed the query): the consumer sees the
        // end, then Python the exception itself.
        if (raiseWhenBackInPython(error)) {
            out->release = nullptr;
            return 0;
        }
        state.lastError = textOfCurrentFailure();
        return EIO;
    } catch (...) {
        state.lastError = textOfCurrentFailure();
        return EIO;
    }
}

const char* getLastError(ArrowArrayStream* stream) {
    const std::string& error = stateOf(stream).lastError;
    return error.empty() ? nullptr : error.c_str();
}

void releaseStream(ArrowArrayStream* stream) {
    const nb::gil_scoped_acquire lock;
    StreamState* state = static_cast<StreamState*>(stream->private_data);
    try {
        // A consumer that stopped early leaves the rest unread: the connection cannot be kept.
        state->stream->close();
    } catch (const nb::python_error& error) {
        // A release cannot fail: what Python raised meanwhile is raised once back in Python.
        raiseWhenBackInPython(error);
    } catch (...) {
        // Only refused while a read runs, which a consumer releasing its stream cannot be doing.
    }
    delete state;
    stream->release = nullptr;
}

}  // namespace

void exportStream(nb::object owner, PyResultStream* stream, ArrowArrayStream* out) {
    out->get_schema = getSchema;
    out->get_next = getNext;
    out->get_last_error = getLastError;
    out->release = releaseStream;
    out->private_data = new StreamState{std::move(owner), stream, {}};
}

}  // namespace pybindings
