// Gathering the batches of one query into a single result dataframe.
#include "net/korvel_proto_client/AssembledResult.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_client/FirstConstants.h"
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "net/korvel_proto_common/BatchChecks.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/columns/HugePages.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/StorageRecycler.h"
#include "storage/dataframe/NamedColumn.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace net::proto {

namespace {

std::string refusedColumnMessage(uint16_t kindCode) {
    return fmt::format("Can not check result for column of kind {}", kindCode);
}

bool isConstant(const db::Column* column) { return column->getContainerKind() == db::ContainerKind::Const; }

// Before the result takes anything: the query path has no form for some columns the decoder reads.
void refuseColumnsNotTakenByQuery(const db::Dataframe* batch) {
    for (const db::NamedColumn* named : batch->columns()) {
        const uint16_t kindCode = named->getColumn()->getKind();
        if (!isTakenByQuery(kindCode)) {
            throw ProtocolException(refusedColumnMessage(kindCode));
        }
    }
}

// A second schema within one result would give later batches other columns than the first.
void checkSameColumns(const db::Dataframe* batch, const db::Dataframe* result) {
    if (batch->size() != result->size()) {
        throw ProtocolException(fmt::format(
            "Result batch has {} columns, but the result's first batch had {}", batch->size(), result->size()));
    }
    for (size_t i = 0; i < batch->size(); ++i) {
        const uint16_t batchKind = batch->getColumnAt(i)->getKind();
        const uint16_t resultKind = result->getColumnAt(i)->getKind();
        if (batchKind != resultKind) {
            throw ProtocolException(fmt::format("Result batch column {} is of kind {}, but in the result's first batch "
                                                "of kind {}",
                                                i, columnKindName(batchKind), columnKindName(resultKind)));
        }
    }
}

// Makes room in `to` for `size` values before a later batch is appended. The largest spare of the
// recycler usually is the previous result's column, whose pages are in place: growing into it
// costs one copy of the rows so far and no page faults, where doubling fresh storage faults in
// every page of every step. The storage left behind (the first batch's, from the decoder) goes back
// to the recycler, so that the next result's first batch decodes into pages in place as well.
template <class T>
void growForAppend(std::vector<T>& to, size_t size, db::StorageRecycler* recycler) {
    if (size <= to.capacity()) {
        return;
    }
    if constexpr (db::StorageRecycler::recycles<T>) {
        std::vector<T> spare = recycler != nullptr ? recycler->takeLargestSpare<T>(size) : std::vector<T>{};
        if (spare.capacity() >= size) {
            spare.insert(spare.end(), to.begin(), to.end());
            to.swap(spare);
            recycler->giveBack(std::move(spare));
            return;
        }
    }
    db::reserveAdvised(to, std::max(size, 2 * to.capacity()));
}

// The decoder's storage of a batch whose values were copied out waits in the recycler, where the
// next batch takes it back; the last batch's is then not freed with the decoder's columns but
// serves the next result's later batches, so that they too decode into pages in place.
template <class T>
void keepBatchStorage(std::vector<T>& from, db::StorageRecycler* recycler) {
    if constexpr (db::StorageRecycler::recycles<T>) {
        // Smaller storage would only be freed there; it stays with the decoder instead.
        if (recycler != nullptr && from.capacity() * sizeof(T) >= db::StorageRecycler::minSpareBytes) {
            recycler->giveBack(std::move(from));
        }
    }
}

}  // namespace

AssembledResult::AssembledResult(db::LocalMemory* memory, ResultMemoryLimit* limit)
    : _memory(memory), _limit(limit), _releaseColumns(&_dataframe, memory) {}

void AssembledResult::takeBatch(db::Dataframe* batch) {
    if (_dataframe.size() == 0) {
        prepareResultColumns(batch);
    }
    // A ragged batch may end the result, whose columns then keep their own lengths; rows after it
    // would be paired with values of other rows.
    if (batchRowCount(*batch, nullptr) > 0) {
        throwIfRagged();
    }
    std::optional<std::string> ragged = raggedBatchMessage(*batch, nullptr);
    appendBatch(batch);
    if (ragged) {
        _raggedBatch = std::move(ragged);
    }
    if (_limit != nullptr) {
        _limit->gatherBatch(_dataframe);
    }
}

void AssembledResult::throwIfRagged() const {
    if (_raggedBatch) {
        throw ProtocolException(std::string(*_raggedBatch));
    }
}

bool AssembledResult::countsMemory() const { return _limit != nullptr && _limit->active(); }

void AssembledResult::reserveConversion(size_t bytes) {
    if (_limit != nullptr) {
        _limit->addConverted(bytes);
    }
}

void AssembledResult::finish(QueryOutcome outcome, std::vector<std::vector<float>> embeddingBlocks) {
    _outcome = std::move(outcome);
    _embeddingBlocks = std::move(embeddingBlocks);
}

std::vector<std::vector<float>> AssembledResult::takeEmbeddingBlocks() { return std::move(_embeddingBlocks); }

void AssembledResult::prepareResultColumns(const db::Dataframe* batch) {
    refuseColumnsNotTakenByQuery(batch);
    _names.reserve(batch->size());
    for (const db::NamedColumn* source : batch->columns()) {
        const db::Column* column = source->getColumn();
        db::Column* fresh = _memory->allocators().at(column->getKind()).allocate();
        db::NamedColumn* named = db::NamedColumn::create(&_manager, fresh, _manager.allocTag());
        _names.emplace_back(source->getName());
        named->rename(_names.back());
        _dataframe.addColumn(named);
        if (isConstant(column)) {
            fresh->assign(column);
        }
    }
}

void AssembledResult::appendBatch(db::Dataframe* batch) {
    checkSameColumns(batch, &_dataframe);
    for (size_t i = 0; i < batch->size(); ++i) {
        db::Column* src = batch->getColumnAt(i);
        db::Column* dst = _dataframe.getColumnAt(i);
        if (!isConstant(dst)) {
            appendColumnValues(src, dst, _memory->storageRecycler().get());
        } else {
            keepFirstConstant(src, dst);
        }
    }
}

void appendColumnValues(db::Column* src, db::Column* dst, db::StorageRecycler* recycler) {
    korvelAssert(src->getKind() == dst->getKind(), "Appending a column of kind {} to one of kind {}",
                 src->getKind(), dst->getKind());
    const bool appended = db::visitKind<QueryVectorColumns>(src->getKind(), [&]<class C>() {
        auto& from = static_cast<C*>(src)->getValues();
        auto& to = static_cast<C*>(dst)->getValues();
        if (to.empty()) {
            // Handing the storage over instead of copying it keeps one copy of a large result in
            // memory, not two.
            to.swap(from);
        } else {
            growForAppend(to, to.size() + from.size(), recycler);
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            keepBatchStorage(from, recycler);
        }
        from.clear();
    });
    if (!appended) {
        throw FatalException(refusedColumnMessage(src->getKind()));
    }
}

}  // namespace net::proto
