// Conversion of a result dataframe into Python objects: numpy arrays, lists and type names.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

namespace db {
class Dataframe;
class StorageRecycler;
class TextSpares;
}

namespace pybindings {

namespace nb = nanobind;

// The storage that a result's numpy arrays may own besides the columns' own vectors.
struct ResultStorage {
    // Where released storage goes; null: it is freed.
    std::shared_ptr<db::StorageRecycler> recycler;
    // The float blocks that the result's embedding spans point into.
    std::vector<std::vector<float>> embeddingBlocks;
    // Where the buffers of converted texts go; null: they stay in their columns.
    db::TextSpares* textSpares = nullptr;
};

// Returns {"data": {key: values}, "dtypes": {key: type name}} with the columns in dataframe order;
// the key is the column's name, or "$<tag>" for an unnamed column. Vector columns keep their own
// length; constant columns are repeated to the dataframe's logical row count. The values of
// long, unsigned long and double vector columns are moved into their numpy arrays, which leaves
// those columns empty, and so are text vector columns when the texts' buffers go to the spares:
// the dataframe is not to be used for its values afterwards. The embedding
// rows of vector columns are views of the embedding blocks, which the result takes over. Once numpy
// releases such arrays, their storage goes to the recycler. Nothing returned refers to the
// dataframe, its columns or memory that the client uses again.
// The dataframe holds only columns that `query` takes (net::proto::QueryColumns); a column of
// another class fails an assertion. Throws ProtocolException for a value type byte without a name; a
// Python error (a name or text that is not UTF-8, a failed allocation) propagates as
// nanobind::python_error.
// With `wireColumns`, also fills it with {key: (wire type code, kind code)} of the columns, keyed as
// the dictionaries: what the SCHEMA packet said of each column, from which the package derives the
// Arrow schema that a stream of the same result has.
nb::dict dataframeToNumpy(db::Dataframe* df, ResultStorage storage, nb::dict* wireColumns = nullptr);

}  // namespace pybindings
