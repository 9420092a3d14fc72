// Reading a query's result as Arrow record batches.
#include "net/korvel_proto_client/ResultStreamReader.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_client/FirstConstants.h"
#include "net/korvel_proto_client/KorvelClient.h"
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "net/korvel_proto_common/ArrowBatchExport.h"
#include "net/korvel_proto_common/BatchChecks.h"
#include "storage/columns/Column.h"
#include "storage/dataframe/Dataframe.h"

#include <utility>

namespace net::proto {

ResultStreamReader::ResultStreamReader(KorvelClient* client, const std::string& query,
                                     std::shared_ptr<db::StorageRecycler> recycler, Reading reading,
                                     db::LocalMemory* memory)
    : _client(client),
      _recycler(std::move(recycler)),
      _firstConstants(reading == Reading::WholeResult ? std::make_unique<FirstConstants>(memory) : nullptr),
      _queryId(client->startQuery(query, &_packed)) {
    try {
        _ahead = readBatch();
    } catch (...) {
        // The client closed the query; nothing is left to abandon.
        _ended = true;
        throw;
    }
    // Without a batch the result had no columns: a response without SCHEMA.
    static const db::Dataframe noColumns;
    const db::Dataframe& columns = _ahead ? *_ahead->columns : noColumns;
    _schema = resultField(columns);
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns.getColumnAt(i)->getContainerKind() == db::ContainerKind::Const) {
            _constantColumns.push_back(i);
        }
    }
}

ResultStreamReader::~ResultStreamReader() { abandon(); }

bool ResultStreamReader::next(ArrowArray* out) {
    if (_ahead && !_client->isQueryOpen(_queryId)) {
        _ahead.reset();
        throw KorvelException("The query's result is no longer open on this client");
    }
    std::optional<ResultBatch> batch = _ahead ? std::exchange(_ahead, std::nullopt) : readBatch();
    for (; batch; batch = readBatch()) {
        try {
            if (exportCounted(*batch, out)) {
                return true;
            }
        } catch (...) {
            // A batch that cannot be handed over fails the query, whose rest is then unread.
            abandon();
            throw;
        }
    }
    return false;
}

bool ResultStreamReader::exportCounted(ResultBatch& batch, ArrowArray* out) {
    db::Dataframe& df = *batch.columns;
    if (!batch.hasData) {
        for (db::arrow::PackedColumn& packed : _packed) {
            packed.clear();
        }
    }
    if (_firstConstants) {
        _firstConstants->apply(df);
    }
    // A result of constants alone has one row, as query gives it: the first batch in which one of
    // them holds its value.
    const bool constantsAlone = _constantColumns.size() == df.size();
    if (constantsAlone && _constantsRowGiven) {
        df.clear();
    }
    const size_t rows = batchRowCount(df, &_packed);
    if (batch.atEnd && !batch.hasData && rows == 0) {
        return false;
    }
    // What the export builds (constants repeated for every row) is counted before it is built.
    ResultMemoryLimit& account = _client->resultMemory();
    account.addBuilt(builtBatchBytes(df, &_packed));
    exportBatch(df, &_packed, out, _recycler);
    if (_firstConstants) {
        account.keepBatch();
    }
    _constantsRowGiven = _constantsRowGiven || (constantsAlone && rows > 0);
    return true;
}

bool ResultStreamReader::isOpen() const { return !_ended && _client->isQueryOpen(_queryId); }

bool ResultStreamReader::abandon() {
    if (_ended || !_client->isQueryOpen(_queryId)) {
        return false;
    }
    _ahead.reset();
    _client->abandonQuery(_queryId);
    return true;
}

std::optional<ResultBatch> ResultStreamReader::readBatch() {
    if (_ended) {
        return std::nullopt;
    }
    std::optional<ResultBatch> batch = _client->nextBatch(_queryId);
    if (!batch) {
        _ended = true;
        _outcome = _client->lastOutcome();
    }
    return batch;
}

}  // namespace net::proto
