// The _korvelproto extension module.
#include <nanobind/nanobind.h>

NB_MODULE(_korvelproto, m) {
    m.doc() = "KorvelDB Binary Protocol Python bindings (nanobind)";
}
