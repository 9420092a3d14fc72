// Releasing a dataframe's columns to their pools at the end of a scope.
#include "storage/dataframe/ColumnsReleaseGuard.h"

#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

namespace db {

ColumnsReleaseGuard::~ColumnsReleaseGuard() {
    for (const NamedColumn* named : _df->columns()) {
        _memory->release(named->getColumn());
    }
}

}  // namespace db
