// The Python classes of native failures and the translation of C++ exceptions into them.
#include "bindings/ErrorClasses.h"

#include "errors/KorvelException.h"
#include "errors/QueryRejectedException.h"
#include "errors/QueryStatus.h"

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pybindings {

namespace {

namespace nb = nanobind;

// A Python class of the module and the C++ exceptions it stands for.
struct ErrorClass {
    bool (*matches)(const KorvelException&);
    nb::handle type;
};

// In the order of creation, so every class comes after its bases; searched from the end, so a
// subclass is found before its base. The classes live as long as the process, like the module.
std::vector<ErrorClass>& errorClasses() {
    static std::vector<ErrorClass> classes;
    return classes;
}

template <class E>
bool isA(const KorvelException& e) {
    if constexpr (std::is_same_v<E, KorvelException>) {
        return true;
    } else {
        return dynamic_cast<const E*>(&e) != nullptr;
    }
}

// Creates the class `name` of the module with `bases` (a class or a tuple of classes), raised for
// the exceptions of class E that no later class claims.
template <class E>
nb::handle addErrorClass(nb::module_& module, const char* name, nb::handle bases, const char* doc) {
    const std::string qualifiedName = std::string(nb::str(module.attr("__name__")).c_str()) + "." + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualifiedName.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) {
        throw nb::python_error();
    }
    module.attr(name) = nb::handle(type);
    errorClasses().push_back({&isA<E>, type});
    return type;
}

nb::handle classOf(const KorvelException& e) {
    for (auto entry = errorClasses().rbegin(); entry != errorClasses().rend(); ++entry) {
        if (entry->matches(e)) {
            return entry->type;
        }
    }
    return PyExc_RuntimeError;
}

// A server's text may be anything: it must not cost the error its class, nor be cut at a NUL.
nb::str textOf(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) {
        throw nb::python_error();
    }
    return nb::steal<nb::str>(text);
}

void raiseKorvelError(const KorvelException& e) {
    const nb::handle type = classOf(e);
    nb::object error = type(textOf(e.message()));
    if (const auto* rejected = dynamic_cast<const QueryRejectedException*>(&e)) {
        error.attr("status") = textOf(rejected->statusName());
        error.attr("code") = nb::int_(rejected->status());
        error.attr("server_message") = textOf(rejected->serverText());
    }
    PyErr_SetObject(type.ptr(), error.ptr());
}

void raiseTranslated(const std::exception_ptr& failure, void*) {
    try {
        std::rethrow_exception(failure);
    } catch (const KorvelException& e) {
        raiseKorvelError(e);
    } catch (const std::exception& e) {
        // Also std::bad_alloc: callers handle every native failure as RuntimeError, and a
        // MemoryError would claim the Python heap is exhausted.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

std::string utf8Of(nb::handle text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) {
        throw nb::python_error();
    }
    return {bytes, static_cast<size_t>(size)};
}

std::string withoutNul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            out += "\\x00";
        } else {
            out += c;
        }
    }
    return out;
}

std::string classAndMessage(nb::handle type, nb::handle message) {
    return utf8Of(nb::str(type.attr("__name__"))) + ": " + utf8Of(message);
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const nb::python_error& e) {
        return classAndMessage(e.type(), nb::str(e.value()));
    } catch (const QueryRejectedException& e) {
        return classAndMessage(classOf(e), textOf(e.message())) +
               " (status " + std::string(e.statusName()) + ", code " + std::to_string(e.status()) + ")";
    } catch (const KorvelException& e) {
        return classAndMessage(classOf(e), textOf(e.message()));
    } catch (const std::exception& e) {
        return classAndMessage(PyExc_RuntimeError, textOf(e.what()));
    }
}

nb::tuple queryStatusNameTuple() {
    nb::list names;
    for (const std::string_view name : queryStatusNames) {
        names.append(textOf(name));
    }
    PyObject* tuple = PyList_AsTuple(names.ptr());
    if (tuple == nullptr) {
        throw nb::python_error();
    }
    return nb::steal<nb::tuple>(tuple);
}

}  // namespace

std::string failureText(const std::exception_ptr& failure) { return withoutNul(describe(failure)); }

// One line per class, every class after its bases; a class with two bases gives them as a tuple.
void addErrorClasses(nb::module_& module) {
    const nb::handle korvelError = addErrorClass<KorvelException>(
        module, "KorvelError", PyExc_RuntimeError,
        "Any failure reported by the client; str(error) is the client's text. Raised as this class "
        "itself for a bad argument or setting.");
    const nb::handle connectionError = addErrorClass<ConnectionException>(
        module, "KorvelConnectionError", korvelError,
        "The server could not be reached, or the connection failed while a query was under way.");
    addErrorClass<QueryTimeoutException>(
        module, "QueryTimeoutError", nb::make_tuple(connectionError, nb::handle(PyExc_TimeoutError)),
        "A connect ran past ``connect_timeout`` or a query past ``timeout``; the connection is "
        "closed and the next query reconnects.");
    addErrorClass<QueryCancelledException>(
        module, "QueryCancelledError", korvelError,
        "The running query or open stream was cancelled (``Client.cancel()``); the connection is "
        "closed and the next query reconnects.");
    addErrorClass<ProtocolException>(
        module, "ProtocolError", korvelError,
        "The server's response could not be read as a result: malformed HTTP, packets or columns, "
        "or data the client does not support.");
    addErrorClass<QueryRejectedException>(
        module, "QueryError", korvelError,
        "The server ran the query and rejected it; the connection stays usable.\n\n"
        "``status`` is the status name (\"PARSE_ERROR\", ..., or \"UNKNOWN_STATUS\" for a code "
        "without a name), ``code`` its number and ``server_message`` the server's own text "
        "(possibly empty).");
    addErrorClass<ResultTooLargeException>(
        module, "ResultTooLargeError", korvelError,
        "The memory a result would be built into (its values and the Python objects made of them) "
        "crosses the client's max_result_bytes; the connection is closed and what was built freed.");
    addErrorClass<FatalException>(
        module, "InternalError", korvelError,
        "A broken internal invariant of the client: a failed check, named with its source.");
    module.attr("QUERY_STATUS_NAMES") = queryStatusNameTuple();
    nb::register_exception_translator(raiseTranslated);
}

}  // namespace pybindings
