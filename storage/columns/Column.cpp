// The column base class: its destructor anchors the virtual table.
#include "storage/columns/Column.h"

namespace db {

Column::~Column() = default;

}  // namespace db
