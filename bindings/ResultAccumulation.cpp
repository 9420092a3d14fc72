// Gathering the batches of one query into a single result dataframe.
#include "bindings/ResultAccumulation.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace pybindings {

namespace {

using db::ColumnVector;
using db::ID;

// The vector column classes whose values a result accumulates.
using AppendableColumns = db::TypeList<
    ColumnVector<long>, ColumnVector<unsigned long>, ColumnVector<ID<unsigned long, 0>>,
    ColumnVector<ID<unsigned long, 1>>, ColumnVector<ID<unsigned long, 2>>, ColumnVector<db::EntityList>,
    ColumnVector<ID<unsigned int, 6>>, ColumnVector<ID<unsigned long, 3>>, ColumnVector<ID<unsigned long, 5>>,
    ColumnVector<ID<unsigned short, 4>>, ColumnVector<std::string>, ColumnVector<db::ValueType>,
    ColumnVector<db::TemplateCommitHash<1>>, ColumnVector<double>, ColumnVector<db::CustomBool>,
    ColumnVector<std::string_view>, ColumnVector<std::span<const float>>,
    ColumnVector<std::optional<unsigned long>>, ColumnVector<std::optional<long>>,
    ColumnVector<std::optional<double>>, ColumnVector<std::optional<db::CustomBool>>,
    ColumnVector<std::optional<std::string_view>>, ColumnVector<std::optional<std::span<const float>>>,
    ColumnVector<std::optional<std::string>>, ColumnVector<const db::CommitBuilder*>,
    ColumnVector<const db::Change*>>;

bool isConstant(const db::Column* column) { return column->getContainerKind() == db::ContainerKind::Const; }

// A second schema within one result would give later batches other columns than the first.
void checkSameColumns(const db::Dataframe* batch, const db::Dataframe* result) {
    if (batch->size() != result->size()) {
        throw ProtocolException(fmt::format(
            "Result batch has {} columns, but the result's first batch had {}", batch->size(), result->size()));
    }
    for (size_t i = 0; i < batch->size(); ++i) {
        const db::Column* src = batch->getColumnAt(i);
        const db::Column* dst = result->getColumnAt(i);
        if (src->getKind() != dst->getKind()) {
            throw ProtocolException(fmt::format(
                "Result batch column {} is of class {}, but in the result's first batch of class {}", i,
                src->getTypeName(), dst->getTypeName()));
        }
    }
}

}  // namespace

void prepareResultColumns(const db::Dataframe* batch, db::Dataframe* result, db::DataframeManager* manager,
                          db::LocalMemory* memory, std::vector<std::string>* names) {
    // Named columns keep their names as views into these strings, so they must never move.
    names->reserve(batch->size());
    for (const db::NamedColumn* source : batch->columns()) {
        const db::Column* column = source->getColumn();
        db::Column* fresh = memory->allocators().at(column->getKind()).allocate();
        db::NamedColumn* named = db::NamedColumn::create(manager, fresh, manager->allocTag());
        names->emplace_back(source->getName());
        named->rename(names->back());
        result->addColumn(named);
        if (isConstant(column)) {
            fresh->assign(column);
        }
    }
}

void appendBatch(db::Dataframe* batch, db::Dataframe* result) {
    checkSameColumns(batch, result);
    for (size_t i = 0; i < batch->size(); ++i) {
        db::Column* src = batch->getColumnAt(i);
        db::Column* dst = result->getColumnAt(i);
        if (!isConstant(dst)) {
            appendColumnValues(src, dst);
        } else if (dst->size() == 0 && src->size() != 0) {
            // A first batch without rows carries no constant; the first batch that does decides.
            dst->assign(src);
        }
    }
}

void appendColumnValues(db::Column* src, db::Column* dst) {
    korvelAssert(src->getKind() == dst->getKind(), "Appending a column of kind {} to one of kind {}",
                 src->getKind(), dst->getKind());
    const bool appended = db::visitKind<AppendableColumns>(src->getKind(), [&]<class C>() {
        auto& from = static_cast<C*>(src)->getValues();
        auto& to = static_cast<C*>(dst)->getValues();
        if (to.empty()) {
            // Handing the storage over instead of copying it keeps one copy of a large result in
            // memory, not two.
            to.swap(from);
        } else {
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        }
        from.clear();
    });
    if (!appended) {
        throw ProtocolException(fmt::format("Can not check result for column of kind {}", src->getKind()));
    }
}

}  // namespace pybindings
