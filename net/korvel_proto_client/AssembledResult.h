// net::proto::AssembledResult: the whole result of one query, its batches gathered into one
// dataframe.
#pragma once

#include "net/korvel_proto_client/QueryOutcome.h"
#include "storage/dataframe/ColumnsReleaseGuard.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"

#include <optional>
#include <string>
#include <vector>

namespace db {
class Column;
class LocalMemory;
class StorageRecycler;
}  // namespace db

namespace net::proto {

class ResultMemoryLimit;

// Owns the result's dataframe with its named columns and their names, the float blocks that its
// embedding values view, and the server's outcome (status, error text, time). Its columns come from
// the pools of the LocalMemory and return to them when the result is destroyed, so that memory
// follows the largest result, not the number of queries. Built by KorvelClient::query; neither
// copyable nor movable (the column names view strings of its own).
class AssembledResult {
public:
    // What the result gathers is counted in `limit` (may be null: not counted), which must outlive
    // it; the conversion of the result tells it what it will make (reserveConversion).
    AssembledResult(db::LocalMemory* memory, ResultMemoryLimit* limit = nullptr);
    AssembledResult(const AssembledResult&) = delete;
    AssembledResult& operator=(const AssembledResult&) = delete;

    // Takes the rows of one batch (the batch callback of KorvelClient::sendQuery), leaving its
    // vector columns empty. The first batch fixes the result's columns: count, order, names,
    // classes; its constants are the result's constants (an empty one takes the first later batch's
    // that holds a value). A column `query` does not take (WireColumn.h) throws ProtocolException
    // "Can not check result for column of kind <code>" before the result takes anything; a later
    // batch with other columns than the first throws ProtocolException before anything is appended.
    // A batch whose vector columns differ in length is taken as it is, but rows of a later batch
    // then throw ProtocolException (BatchChecks.h's raggedBatchMessage of that batch).
    void takeBatch(db::Dataframe* batch);

    // Throws the ProtocolException of the ragged batch the result took, if it took one.
    void throwIfRagged() const;

    // Whether the result's memory is counted against a limit: only then is the conversion worth
    // sizing.
    bool countsMemory() const;
    // Counts `bytes` that the conversion of the result will make; ResultTooLargeException when
    // they cross the limit.
    void reserveConversion(size_t bytes);

    // Called once the response is read to its end.
    void finish(QueryOutcome outcome, std::vector<std::vector<float>> embeddingBlocks);

    // Its values may be moved out; its columns stay the result's.
    db::Dataframe* dataframe() { return &_dataframe; }
    const QueryOutcome& outcome() const { return _outcome; }
    // The float blocks that the embedding values of the result point into, handed over to the
    // caller, who keeps them for as long as those values are read.
    std::vector<std::vector<float>> takeEmbeddingBlocks();

private:
    void prepareResultColumns(const db::Dataframe* batch);
    void appendBatch(db::Dataframe* batch);

    db::LocalMemory* _memory;
    ResultMemoryLimit* _limit;
    db::DataframeManager _manager;
    // The names of the result's columns, which view them; reserved once, so they never move.
    std::vector<std::string> _names;
    db::Dataframe _dataframe;
    db::ColumnsReleaseGuard _releaseColumns;
    std::vector<std::vector<float>> _embeddingBlocks;
    QueryOutcome _outcome;
    // The message for the ragged batch taken, if one was.
    std::optional<std::string> _raggedBatch;
};

// Moves all values of the vector column `src` to the end of `dst`, which must be of the same class
// (FatalException otherwise), and leaves `src` empty. An empty `dst` (the first batch of a result)
// takes `src`'s storage as it is, without touching a value; otherwise the values are moved one by
// one; room for them comes from the largest spare of `recycler` (may be null) when it holds all
// values, and `src`'s storage of numbers, when the recycler keeps storage of its size, goes there
// (other storage stays with `src` for the next batch). A class whose values a result does not
// gather throws FatalException "Can not check result for column of kind <code>".
void appendColumnValues(db::Column* src, db::Column* dst, db::StorageRecycler* recycler);

}  // namespace net::proto
