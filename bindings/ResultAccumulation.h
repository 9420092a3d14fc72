// Gathering the batches of one query into a single result dataframe.
#pragma once

#include <string>
#include <vector>

namespace db {
class Column;
class Dataframe;
class DataframeManager;
class LocalMemory;
}  // namespace db

namespace pybindings {

// Gives `result` one new, empty column of the same class for every column of `batch`, allocated
// from `memory` and named after it (the names are copied into `names`, which must stay unchanged
// while `result` is used); tags are handed out by `manager`. A constant column takes the batch's
// constant, or stays empty when the batch's holds none.
void prepareResultColumns(const db::Dataframe* batch, db::Dataframe* result, db::DataframeManager* manager,
                          db::LocalMemory* memory, std::vector<std::string>* names);

// Appends the rows of `batch` to `result` column by column, taking them: the vector columns of
// `batch` are left empty (a batch is cleared after its callback anyway). A constant column of
// `result` keeps the first constant that held a value (an empty one takes the batch's). A batch
// whose column count or column classes differ from `result`'s throws ProtocolException before
// anything is appended.
void appendBatch(db::Dataframe* batch, db::Dataframe* result);

// Moves all values of the vector column `src` to the end of `dst`, which must be of the same class
// (FatalException otherwise), and leaves `src` empty. An empty `dst` (the first batch of a result)
// takes `src`'s storage as it is, without touching a value; otherwise the values are moved one by
// one and `src` keeps its storage for the next batch. A class whose values cannot be appended
// throws ProtocolException "Can not check result for column of kind <code>".
void appendColumnValues(db::Column* src, db::Column* dst);

}  // namespace pybindings
