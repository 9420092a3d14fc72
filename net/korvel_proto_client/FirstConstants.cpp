// Keeping the first value of each constant column of a result.
#include "net/korvel_proto_client/FirstConstants.h"

#include "storage/columns/Column.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"

namespace net::proto {

// Gives each constant column of a result one value across its batches. The first batch with
// columns lays out one slot per position; each slot then takes the first value that comes and is
// written back into that batch and the later ones.
bool keepFirstConstant(const db::Column* batchColumn, db::Column* kept) {
    if (kept->size() == 0 && batchColumn->size() != 0) {
        kept->assign(batchColumn);
    }
    return kept->size() != 0;
}

FirstConstants::~FirstConstants() {
    for (db::Column* column : _kept) {
        if (column != nullptr) {
            _memory->release(column);
        }
    }
}

void FirstConstants::apply(db::Dataframe& batch) {
    if (_kept.empty()) {
        for (size_t i = 0; i < batch.size(); ++i) {
            const db::Column* column = batch.getColumnAt(i);
            _kept.push_back(column->getContainerKind() == db::ContainerKind::Const
                                ? _memory->allocators().at(column->getKind()).allocate()
                                : nullptr);
        }
    }
    for (size_t i = 0; i < _kept.size(); ++i) {
        // While no batch has brought a value, the kept column is empty and the batch's column
        // stays untouched.
        if (_kept[i] != nullptr && keepFirstConstant(batch.getColumnAt(i), _kept[i])) {
            batch.getColumnAt(i)->assign(_kept[i]);
        }
    }
}

}  // namespace net::proto
