// net::proto::ResultStreamReader: the result of one query read as Arrow record batches.
#pragma once

#include "net/korvel_proto_client/QueryOutcome.h"
#include "net/korvel_proto_client/ResultBatch.h"
#include "storage/arrow/ArrowCDataInterface.h"
#include "storage/arrow/ArrowField.h"
#include "storage/arrow/PackedColumn.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db {
class LocalMemory;
class StorageRecycler;
}

namespace net::proto {

class FirstConstants;
class KorvelClient;

// Runs one query on a client and hands its batches out as Arrow struct arrays, one per batch the
// server sends, as they arrive; texts, embeddings and nullable numbers and bools are decoded
// straight into Arrow's buffers. The schema
// (resultField) follows from the SCHEMA packet alone, so every batch has it; it is
// known once the first batch, or the end of the result, has arrived. A batch that received no DATA
// byte has no rows; the batch that the END packet hands over for a result without BATCH_END is
// left out when it has no DATA. The client must outlive the reader and runs no other query until
// the result has ended or the reader abandoned it. Failures are the client's (KorvelException);
// each closes the connection and the query.
class ResultStreamReader {
public:
    // How the batches are used. Batches: each one is handed over for good, carries its own
    // constants, and the client's max_result_bytes bounds it alone. WholeResult: the batches form
    // one result, so the constants rule holds across them (FirstConstants) and max_result_bytes
    // bounds all of them together.
    enum class Reading { Batches, WholeResult };

    // Starts `query` and reads up to the first batch (or the end of a result without one). Storage
    // that the arrays take over goes to `recycler` (if any) when they are released, for the
    // client's later results (the LocalMemory's recycler). A whole result keeps its first constants
    // in columns of `memory`.
    ResultStreamReader(KorvelClient* client, const std::string& query,
                      std::shared_ptr<db::StorageRecycler> recycler = nullptr, Reading reading = Reading::Batches,
                      db::LocalMemory* memory = nullptr);
    // Abandons the query if it is still open.
    ~ResultStreamReader();
    ResultStreamReader(const ResultStreamReader&) = delete;
    ResultStreamReader& operator=(const ResultStreamReader&) = delete;

    const db::arrow::ArrowField& schema() const { return _schema; }
    // Positions of the constant columns (plain and optional), whose every batch repeats the value
    // the server sent for that batch.
    const std::vector<size_t>& constantColumns() const { return _constantColumns; }
    // Exports the next batch into `out`; false once the result has ended (outcome() tells how).
    // When the query is no longer open on the client (its connection was closed) it throws
    // KorvelException "The query's result is no longer open on this client".
    bool next(ArrowArray* out);
    // Whether the response was read to its end; outcome() holds its status, error text and time.
    bool ended() const { return _ended; }
    const QueryOutcome& outcome() const { return _outcome; }
    // Whether the query is still open on the client: not ended, and its connection not closed.
    bool isOpen() const;
    // Abandons the query unless it has ended: the connection is closed. Returns whether it did.
    bool abandon();

private:
    std::optional<ResultBatch> readBatch();
    // Exports one batch, counted against the result's memory account; false for a batch that END
    // handed over without data or rows, which is left out.
    bool exportCounted(ResultBatch& batch, ArrowArray* out);

    KorvelClient* _client;
    std::shared_ptr<db::StorageRecycler> _recycler;
    // Only for a whole result.
    std::unique_ptr<FirstConstants> _firstConstants;
    // Filled by the decoder for every batch; must outlive the open query.
    std::vector<db::arrow::PackedColumn> _packed;
    uint64_t _queryId;
    // The first batch, read ahead for the schema.
    std::optional<ResultBatch> _ahead;
    db::arrow::ArrowField _schema;
    std::vector<size_t> _constantColumns;
    bool _ended = false;
    // A result of constants alone has given its one row.
    bool _constantsRowGiven = false;
    QueryOutcome _outcome;
};

}  // namespace net::proto
