// The Python classes of native failures, made from the table of error kinds, and the translation
// of C++ exceptions into them.
#include "bindings/ErrorClasses.h"

#include "errors/ErrorKinds.h"
#include "errors/KorvelException.h"
#include "errors/QueryException.h"
#include "errors/QueryStatus.h"

#include <Python.h>

#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pybindings {

namespace {

namespace nb = nanobind;

using KindTest = bool (*)(const KorvelException&);

// A Python class of the module and the test of the C++ exceptions it stands for.
struct ErrorClass {
    KindTest matches;
    nb::handle type;
};

// In the table's order, so every class comes after its bases; searched from the end, so a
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

// The test of a row's class; also checks that a class declared by hand derives from the row's base.
template <class E, class Base>
constexpr KindTest kindTest() {
    static_assert(std::is_base_of_v<Base, E> && !std::is_same_v<Base, E>, "a kind derives from its base");
    return &isA<E>;
}

#define KORVEL_ERROR_KIND_TEST(cls, base, ...) kindTest<cls, base>(),
constexpr std::array<KindTest, errorKinds.size()> kindTests = {
    KORVEL_ERROR_KINDS(KORVEL_ERROR_KIND_TEST, KORVEL_ERROR_KIND_TEST)};
#undef KORVEL_ERROR_KIND_TEST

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

nb::tuple tupleOf(const nb::list& items) {
    PyObject* tuple = PyList_AsTuple(items.ptr());
    if (tuple == nullptr) {
        throw nb::python_error();
    }
    return nb::steal<nb::tuple>(tuple);
}

// The Python bases of the row `index`: its base row's class (none for the root), then its built-in.
nb::tuple basesOf(size_t index) {
    const ErrorKind& kind = errorKinds[index];
    nb::list bases;
    const size_t base = errorKindIndex(kind.baseName);
    if (base < index) {
        bases.append(errorClasses()[base].type);
    }
    if (!kind.builtin.empty()) {
        bases.append(nb::module_::import_("builtins").attr(textOf(kind.builtin)));
    }
    return tupleOf(bases);
}

// Creates the class of the row `index` in the module and registers it for translation.
void addErrorClass(nb::module_& module, size_t index) {
    const ErrorKind& kind = errorKinds[index];
    const std::string name(kind.pythonName);
    const std::string qualifiedName = std::string(nb::str(module.attr("__name__")).c_str()) + "." + name;
    const std::string doc(kind.doc);
    PyObject* type = PyErr_NewExceptionWithDoc(qualifiedName.c_str(), doc.c_str(), basesOf(index).ptr(), nullptr);
    if (type == nullptr) {
        throw nb::python_error();
    }
    module.attr(name.c_str()) = nb::handle(type);
    errorClasses().push_back({kindTests[index], type});
}

// The table as the package reads it: (Python name, base's Python name or None, exit code, meaning).
nb::tuple errorKindTuple() {
    nb::list rows;
    for (const ErrorKind& kind : errorKinds) {
        const size_t base = errorKindIndex(kind.baseName);
        const nb::object baseName =
            base < errorKinds.size() ? nb::object(textOf(errorKinds[base].pythonName)) : nb::none();
        rows.append(nb::make_tuple(textOf(kind.pythonName), baseName, kind.exitCode, textOf(kind.exitMeaning)));
    }
    return tupleOf(rows);
}

void raiseKorvelError(const KorvelException& e) {
    const nb::handle type = classOf(e);
    nb::object error = type(textOf(e.message()));
    if (const auto* rejected = dynamic_cast<const QueryException*>(&e)) {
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
    } catch (const QueryException& e) {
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
    return tupleOf(names);
}

}  // namespace

std::string failureText(const std::exception_ptr& failure) { return withoutNul(describe(failure)); }

void addErrorClasses(nb::module_& module) {
    for (size_t index = 0; index < errorKinds.size(); ++index) {
        addErrorClass(module, index);
    }
    module.attr("ERROR_KINDS") = errorKindTuple();
    module.attr("QUERY_STATUS_NAMES") = queryStatusNameTuple();
    nb::register_exception_translator(raiseTranslated);
}

}  // namespace pybindings
