// The _korvelproto extension module: the KorvelProtoClient class, the error classes, the wire
// column table and the Arrow stream.
#include "bindings/ChangeIdArgument.h"
#include "bindings/ErrorClasses.h"
#include "bindings/PyPartitionedRead.h"
#include "bindings/PyResultStream.h"
#include "bindings/PyKorvelClient.h"
#include "bindings/QueryParameters.h"
#include "bindings/WireColumnsExport.h"
#include "net/korvel_proto_client/ResultStreamReader.h"
#include "storage/arrow/ArrowExportCounters.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;
using pybindings::PyResultStream;
using pybindings::PyKorvelClient;

namespace {

// Adapts set_tls's keyword arguments to the one settings value that the client takes. Python's
// None arrives as an empty optional and leaves as an empty string, so None and "" mean the same
// from here on, and tlsSettings below turns both back into None.
void setTls(PyKorvelClient& client, bool enabled, bool verify, const std::optional<std::string>& caFile,
            const std::optional<std::string>& certFile, const std::optional<std::string>& keyFile,
            const std::optional<std::string>& serverName) {
    // The braced list is matched by position: enabled, verify, CA file, certificate file, key
    // file, server name. The last four are all strings, so two of them swapped would still
    // compile. Every call passes all six values: an argument left out goes in as its default from
    // the binding, not as "keep what was set". For example set_tls(True, ca_file="ca.pem") passes
    // {true, true, "ca.pem", "", "", ""}.
    client.setTls({enabled, verify, caFile.value_or(""), certFile.value_or(""), keyFile.value_or(""),
                   serverName.value_or("")});
}

// The TLS settings as set_tls takes them, None for a text not given.
nb::dict tlsSettings(const PyKorvelClient& client) {
    // One call gives a value held locally, so the whole dictionary is read from the same settings
    // and shares nothing with the client: changing it in Python changes no setting.
    const net::proto::TlsSettings tls = client.tls();
    // The reverse of value_or("") in setTls: "" becomes None and "ca.pem" stays "ca.pem". Both
    // branches yield an nb::object, as the conditional needs one common type.
    const auto given = [](const std::string& text) { return text.empty() ? nb::none() : nb::cast(text); };
    // The keys are exactly the argument names that set_tls is bound with, so the dictionary can be
    // passed back as set_tls(**settings). A key renamed here has to be renamed in that binding
    // too, or such a call fails with a TypeError.
    nb::dict settings;
    settings["enabled"] = tls.enabled;
    settings["verify"] = tls.verify;
    settings["ca_file"] = given(tls.caFile);
    settings["cert_file"] = given(tls.certFile);
    settings["key_file"] = given(tls.keyFile);
    settings["server_name"] = given(tls.serverName);
    return settings;
}

// The wrapper type exists for the argument conversion alone: nanobind converts the Python value
// before this body runs, so one that it refuses raises without touching the client, and the client
// itself sees only the plain value inside.
void setChangeId(PyKorvelClient& client, pybindings::ChangeIdArgument changeId) {
    client.setChangeID(changeId.value);
}

// The stream keeps the Python client object, so that the client outlives it.
PyResultStream* resultStream(PyKorvelClient& client, const std::string& cypher, bool wholeResult) {
    // nb::find yields the Python object that already wraps this client, and nb::borrow gives the
    // stream a counted reference to it, which is what makes the raw pointer beside it stay valid.
    // This works because the client came in as a bound method's self; one created in C++ alone
    // would have no such object. If startResultStream throws, the new expression frees its memory
    // and no stream exists. On success the take_ownership policy at the binding makes Python
    // delete the stream.
    return new PyResultStream(nb::borrow(nb::find(&client)), &client, client.startResultStream(cypher, wholeResult));
}

}  // namespace

// The name here must equal the extension's import name, since Python looks up the init function by
// it. The body runs during the import, and an exception leaving it makes the import fail.
NB_MODULE(_korvelproto, m) {
    m.doc() = "KorvelDB Binary Protocol Python bindings (nanobind)";

    // Methods are bound straight to the class's members, except set_change_id, set_tls, tls and
    // result_stream, which go through the functions above because their arguments or results need
    // reshaping. The nb::arg names are part of the Python interface, as callers may pass them as
    // keywords. No binding has a call guard, so every method is entered holding the interpreter
    // lock; another Python thread can reach cancel during a query only where the query's own code
    // gives that lock up.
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
        .def("query", &PyKorvelClient::query, nb::arg("cypher"), nb::arg("progress").none() = nb::none())
        .def("query_with_wire_columns", &PyKorvelClient::queryWithWireColumns, nb::arg("cypher"),
             nb::arg("progress").none() = nb::none(),
             "query's dictionary and {column: (wire type, kind)} of its columns, as the SCHEMA packet gave them; "
             "progress (if not None) is called after each batch as progress(rows, batches, response bytes), each so far.")
        .def("set_basic_auth", &PyKorvelClient::setBasicAuth, nb::arg("user"), nb::arg("password"),
             "Sends Authorization: Basic with this user and password (UTF-8) from the next request on.")
        .def("set_bearer_token", &PyKorvelClient::setBearerToken, nb::arg("token"),
             "Sends Authorization: Bearer with this token from the next request on.")
        .def("clear_authorization", &PyKorvelClient::clearAuthorization, "Sends no Authorization header.")
        .def("authorization_scheme", &PyKorvelClient::authorizationScheme,
             "Which credentials are set: \"Basic\", \"Bearer\" or \"\" for none.")
        .def("set_headers", &PyKorvelClient::setHeaders, nb::arg("headers"),
             "Header fields (name, value) sent with every request from the next one on.")
        .def("headers", &PyKorvelClient::headers)
        .def("set_max_result_bytes", &PyKorvelClient::setMaxResultBytes, nb::arg("max_result_bytes").none(),
             "The most memory one result may be built into, its Python objects included; None: no limit.")
        .def("max_result_bytes", &PyKorvelClient::maxResultBytes)
        .def("set_reuse_bytes", &PyKorvelClient::setReuseBytes, nb::arg("reuse_bytes"),
             "The cap of what the client keeps for reuse between queries.")
        .def("reuse_bytes", &PyKorvelClient::reuseBytes)
        .def("held_for_reuse", &PyKorvelClient::heldForReuse, "What the client keeps for reuse now, in bytes.")
        .def("release_memory", &PyKorvelClient::releaseMemory, "Frees what the client keeps for reuse.")
        .def("reconnects_at_next_query", &PyKorvelClient::reconnectsAtNextQuery)
        .def("reconnects", &PyKorvelClient::reconnects,
             "(count, reason, after_error): how many times queries connected again, the latest reason and "
             "whether it followed a fault.")
        .def("response_counts", &PyKorvelClient::responseCounts,
             "(batches, bytes) of the running or last query's response so far: the batches handed out, and the "
             "bytes of its HTTP response received (head, framing, packets).")
        .def("remote_address", &PyKorvelClient::remoteAddress)
        .def("remote_port", &PyKorvelClient::remotePort)
        .def("graph_name", &PyKorvelClient::graphName)
        .def("change_id", &PyKorvelClient::changeID)
        .def("commit_hash", &PyKorvelClient::commitHash)
        .def("set_tls", &setTls, nb::arg("enabled"), nb::arg("verify") = true, nb::arg("ca_file").none() = nb::none(),
             nb::arg("cert_file").none() = nb::none(), nb::arg("key_file").none() = nb::none(),
             nb::arg("server_name").none() = nb::none(),
             "TLS for the next connections: with enabled, the server's certificate chain is verified against "
             "ca_file (else the system's CA store) and its name against server_name (else the host) unless "
             "verify is False, which is unsafe; cert_file and key_file are the client's own certificate.")
        .def("tls", &tlsSettings, "The TLS settings, as set_tls takes them.")
        .def("connect_timeout", &PyKorvelClient::connectTimeout)
        .def("set_connect_timeout", &PyKorvelClient::setConnectTimeout, nb::arg("seconds").none(),
             "Bounds name resolution plus connect, in seconds; None means no limit.")
        .def("query_timeout", &PyKorvelClient::queryTimeout)
        .def("set_query_timeout", &PyKorvelClient::setQueryTimeout, nb::arg("seconds").none(),
             "Bounds one query from its first byte sent to its end, in seconds; None means no limit.")
        .def("cancel", &PyKorvelClient::cancel,
             "Makes the running query or open stream raise QueryCancelledError; safe from any thread "
             "and from a signal handler.")
        .def("result_stream", &resultStream, nb::arg("cypher"), nb::arg("whole_result") = false,
             nb::rv_policy::take_ownership,
             "Runs a query whose result is read as Arrow batches through PyCapsules; with whole_result the "
             "batches form one result: a constant column holds its first value in every batch, and "
             "max_result_bytes bounds all batches together.")
        .def("query_running", &PyKorvelClient::isQueryRunning,
             "Whether a call that uses the connection (a query, a stream's read, connect) runs now.")
        .def("stream_open", &PyKorvelClient::hasOpenQuery,
             "Whether a query of this client is open: a stream not read to its end nor closed.");

    // Computed during the import and stored as a plain attribute, so Python reads the table
    // without a call.
    m.attr("WIRE_COLUMNS") = pybindings::wireColumnsTuple();

    // Runs within the import, so the translator is in place before Python code can call a bound
    // method. From then on a QueryException leaving query is raised as the class of its kind with
    // status, code and server_message, and a std::out_of_range as a RuntimeError. This is to run
    // once per process: the class list it fills is static, and base classes are found in it by
    // their row in the table.
    pybindings::addErrorClasses(m);

    // No constructor is bound, so Python gets a stream only from KorvelProtoClient.result_stream.
    // That method may be bound before this class, because nanobind looks up the returned type when
    // the method is called, not when it is defined.
    nb::class_<PyResultStream>(m, "ResultStream")
        .def("schema_capsule", &PyResultStream::schemaCapsule, "An \"arrow_schema\" PyCapsule of the result's schema.")
        .def("next_array_capsule", &PyResultStream::nextArrayCapsule,
             "An \"arrow_array\" PyCapsule of the next batch (a struct array), or None after the last.")
        .def("stream_capsule", &PyResultStream::streamCapsule,
             "An \"arrow_array_stream\" PyCapsule of the batches not read yet; this object reads no more.")
        .def("close", &PyResultStream::close,
             "Abandons the query unless it has ended; returns whether that closed the connection.")
        .def_prop_ro("time", &PyResultStream::time, "The server's execution time once the result has ended.")
        .def_prop_ro("ended", &PyResultStream::ended)
        .def_prop_ro("constant_columns", &PyResultStream::constantColumns,
                     "Positions of the constant columns, whose every batch repeats its own value.");

    // The clients come in as Python objects rather than C++ pointers, so that references to them
    // can be counted. The queries are converted into a vector of their own: changing the Python
    // list later has no effect on the read. A negative queued_batches does not convert to size_t
    // and raises a TypeError before the constructor runs.
    nb::class_<pybindings::PyPartitionedRead>(m, "PartitionedRead")
        .def(nb::init<const std::vector<nb::object>&, std::vector<std::string>, size_t>(), nb::arg("clients"),
             nb::arg("queries"), nb::arg("queued_batches"),
             "Reads query i as partition i over these clients at once, one thread each, each closing its "
             "connection at its end; at most queued_batches batches wait to be taken.")
        .def("next_event", &pybindings::PyPartitionedRead::nextEvent,
             "(\"started\", partition, schema capsule), (\"batch\", partition, array capsule) or "
             "(\"ended\", partition, time); None after the last. Raises the read's first failure.")
        .def("cancel", &pybindings::PyPartitionedRead::cancel,
             "Stops the read: its parts end within a tick and next_event raises QueryCancelledError.")
        .def("close", &pybindings::PyPartitionedRead::close,
             "Stops the read unless it has ended and waits for its threads, which close their connections.")
        .def_prop_ro("failed_partition", &pybindings::PyPartitionedRead::failedPartition,
                     "The partition whose failure next_event raises; None before a failure and after a cancel.");

    // Belongs to the module, not to the client, as it needs no connection: text and parameters go
    // in, text comes out. The caller passes that text on as the cypher argument of query or
    // result_stream, which take no parameters themselves.
    m.def("bind_parameters", &pybindings::bindParameters, nb::arg("cypher"), nb::arg("params").none() = nb::none(),
          nb::arg("ignore_unused") = false,
          "The query text to send: each $name token outside string literals, quoted names and comments "
          "replaced by the Cypher literal of params[name]; raises ParameterError or TypeError otherwise.");
    // Takes no client or stream, so the number covers all exports together. It counts nodes, not
    // batches: a struct array with three flat columns is 1 + 3 = 4. To find out whether a consumer
    // released what it took, compare the number before and after instead of expecting zero, as
    // other arrays may still be held.
    m.def("live_arrow_arrays", &db::arrow::liveArrowArrayNodes,
          "Exported Arrow array nodes (arrays, children) whose release has not run yet.");
    // Counted apart from the arrays because Arrow's C data interface gives schemas and arrays
    // separate release callbacks, so either can outlive the other.
    m.def("live_arrow_schemas", &db::arrow::liveArrowSchemaNodes,
          "Exported Arrow schema nodes whose release has not run yet.");
    // Needs no query or connection. The input is what query_with_wire_columns returns, with the
    // name moved into each tuple: an entry {"age": (t, k)} becomes ("age", t, k).
    m.def("arrow_schema", &pybindings::arrowSchemaCapsule, nb::arg("columns"),
          "An \"arrow_schema\" PyCapsule of the schema that a stream of a result with these columns, "
          "(name, wire type, kind) each, has.");
}
