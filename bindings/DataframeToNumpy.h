// Conversion of a result dataframe into Python objects: numpy arrays, lists and type names.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

namespace db {
class Dataframe;
class StorageRecycler;
}

namespace pybindings {

namespace nb = nanobind;

// Returns {"data": {key: values}, "dtypes": {key: type name}} with the columns in dataframe order;
// the key is the column's name, or "$<tag>" for an unnamed column. Vector columns keep their own
// length; constant columns are repeated to the dataframe's logical row count. The values of
// long, unsigned long and double vector columns are moved into their numpy arrays, which leaves
// those columns empty: the dataframe is not to be used for its values afterwards; once numpy
// releases such an array (and embedding rows), its storage goes to `recycler` (may be null). Nothing
// returned refers to the dataframe, its columns or their memory.
// Throws KorvelException "dataframeToNumpy: unhandled column kind: <type name>" for a column class
// without a Python form, and for a value type byte without a name; a Python error (a name or
// text that is not UTF-8, a failed allocation) propagates as nanobind::python_error.
nb::dict dataframeToNumpy(db::Dataframe* df, const std::shared_ptr<db::StorageRecycler>& recycler);

}  // namespace pybindings
