// The _korvelproto extension module: the KorvelProtoClient class, the error classes and the wire
// column table.
#include "bindings/ChangeIdArgument.h"
#include "bindings/ErrorClasses.h"
#include "bindings/PyKorvelClient.h"
#include "bindings/WireColumnsExport.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;
using pybindings::PyKorvelClient;

namespace {

void setChangeId(PyKorvelClient& client, pybindings::ChangeIdArgument changeId) {
    client.setChangeID(changeId.value);
}

}  // namespace

NB_MODULE(_korvelproto, m) {
    m.doc() = "KorvelDB Binary Protocol Python bindings (nanobind)";

    nb::class_<PyKorvelClient>(m, "KorvelProtoClient")
        .def(nb::init<const std::string&, const std::string&>(), nb::arg("host"), nb::arg("port"))
        .def("connect", &PyKorvelClient::connect)
        .def("disconnect", &PyKorvelClient::disconnect)
        .def("is_connected", &PyKorvelClient::isConnected)
        .def("set_remote_address", &PyKorvelClient::setRemoteAddress, nb::arg("address"))
        .def("set_remote_port", &PyKorvelClient::setRemotePort, nb::arg("port"))
        .def("set_graph_name", &PyKorvelClient::setGraphName, nb::arg("name"))
        .def("set_change_id", &setChangeId, nb::arg("change_id"))
        .def("clear_change_id", &PyKorvelClient::clearChangeID)
        .def("set_commit_hash", &PyKorvelClient::setCommitHash, nb::arg("commit_hash"))
        .def("clear_commit_hash", &PyKorvelClient::clearCommitHash)
        .def("query", &PyKorvelClient::query, nb::arg("cypher"))
        .def("reconnects_at_next_query", &PyKorvelClient::reconnectsAtNextQuery)
        .def("remote_address", &PyKorvelClient::remoteAddress)
        .def("remote_port", &PyKorvelClient::remotePort)
        .def("graph_name", &PyKorvelClient::graphName)
        .def("change_id", &PyKorvelClient::changeID)
        .def("commit_hash", &PyKorvelClient::commitHash);

    m.attr("WIRE_COLUMNS") = pybindings::wireColumnsTuple();

    pybindings::addErrorClasses(m);
}
