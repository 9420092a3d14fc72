/*
 * Keeps a table as a list of column pointers and carries out whole-table work column by column,
 * pairing the columns of two tables by position. An append fixes one start and end row for the
 * whole table, then picks the typed copy or fill for each column from the kind code of its source.
 * Copies are left to the columns themselves, and a dump renders each column on its own before
 * setting the lines side by side. Row counts come from the longest column, so shorter columns are
 * padded, with default values in an append and with "_" in a dump.
 */
#include "storage/dataframe/Dataframe.h"

#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/dataframe/NamedColumn.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace db {

namespace {

// The element types that append accepts, from a vector source and from a constant source alike.
using AppendableValueTypes =
    TypeList<long, unsigned long, ID<unsigned long, 1>, ID<unsigned long, 2>, EntityList,
             ID<unsigned int, 6>, ID<unsigned long, 3>, ID<unsigned long, 5>, ID<unsigned short, 4>,
             ListView, ListElementView, std::string, ValueType, double, CustomBool, std::string_view,
             std::optional<unsigned long>, std::optional<long>, std::optional<double>,
             std::optional<CustomBool>, std::optional<std::string_view>>;

// Left undefined, so that a second argument that is not a TypeList fails to compile.
template <class T, class List>
struct Contains;

template <class T, class... Ts>
struct Contains<T, TypeList<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// Classes that are neither a vector nor a constant land here. They have no `type`, so appendColumn
// may name it only behind its `if constexpr`.
template <class C>
struct SourceValue {
    static constexpr bool appendable = false;
};

template <class T>
struct SourceValue<ColumnVector<T>> {
    using type = T;
    static constexpr bool appendable = Contains<T, AppendableValueTypes>::value;
};

template <class T>
struct SourceValue<ColumnConst<T>> {
    using type = T;
    static constexpr bool appendable = Contains<T, AppendableValueTypes>::value;
};

template <class T>
ColumnVector<T>* destinationVector(Column* dst) {
    // The element type comes from the source, so the destination must be a vector of exactly that
    // type, even for a constant source: a long does not go into a vector of std::optional<long>.
    auto* dstVec = dynamic_cast<ColumnVector<T>*>(dst);
    korvelAssert(dstVec, "Invalid destination vector to append.");
    return dstVec;
}

template <class T>
void appendRows(const ColumnVector<T>* src, ColumnVector<T>* dst, size_t start, size_t end) {
    auto& values = dst->getValues();
    // Resizing to `end`, not by the number of new rows, also fills a destination that was shorter
    // than `start`. With 2 values, start 3 and end 5, row 2 gets a default value and the source
    // goes to rows 3 and 4.
    values.resize(end);
    // `src` is `dst` itself when a dataframe is appended to itself: its rows are then read after
    // the resize (which may have moved them), and only those from before the append are copied.
    const auto& from = src->getValues();
    // In a self-append of 3 rows, from.size() is already 6 but end - start is 3, so rows 0 to 2
    // are copied to rows 3 to 5 without overlap.
    std::copy_n(from.begin(), std::min(from.size(), end - start), values.begin() + start);
}

template <class T>
void appendRows(const ColumnConst<T>* src, ColumnVector<T>* dst, size_t start, size_t end) {
    auto& values = dst->getValues();
    values.resize(end);
    std::fill(values.begin() + start, values.begin() + end, src->getValue());
}

[[noreturn]] void throwUnsupported(const Column* src) {
    throw FatalException(fmt::format("Unsupported unary operation on column of type {}", src->getTypeName()));
}

// Appends `src` to `dst` so that `dst` holds `end` values, the source's from position `start`.
void appendColumn(const Column* src, Column* dst, size_t start, size_t end) {
    switch (src->getContainerKind()) {
        case ContainerKind::Vector:
        case ContainerKind::Const:
            break;
        case ContainerKind::Set:
        case ContainerKind::Mask:
            throwUnsupported(src);
        default:
            throw FatalException("Unknown container kind");
    }
    // The kind code selects the class C at compile time, which is what allows the static_cast of
    // the source below; the destination gets a checked cast instead.
    visitKind(src->getKind(), [&]<class C>() {
        if constexpr (SourceValue<C>::appendable) {
            using T = typename SourceValue<C>::type;
            appendRows(static_cast<const C*>(src), destinationVector<T>(dst), start, end);
        } else {
            throwUnsupported(src);
        }
    });
}

// A column's dump split into lines; a final line without "\n" counts, a trailing "\n" adds none.
std::vector<std::string> dumpLines(const Column* column) {
    std::ostringstream text;
    column->dump(text);
    std::vector<std::string> lines;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

Column* Dataframe::getColumnAt(size_t i) const { return _columns[i]->getColumn(); }

void Dataframe::addColumn(NamedColumn* column) {
    const ColumnTag tag = column->getTag();
    _columns.push_back(column);
    if (_tagIndex.size() <= tag) {
        // Tags without a column here stay null: tag 4 on an empty index makes five entries.
        // Widening before the + 1 keeps the largest tag from wrapping to 0.
        _tagIndex.resize(size_t{tag} + 1, nullptr);
    }
    _tagIndex[tag] = column;
}

void Dataframe::clear() {
    for (NamedColumn* named : _columns) {
        named->getColumn()->clear();
    }
}

size_t Dataframe::getLogicalRowCount() const {
    size_t rows = 0;
    for (NamedColumn* named : _columns) {
        rows = std::max(rows, named->getColumn()->size());
    }
    return rows;
}

bool Dataframe::isRectangular() const {
    // A separate flag, because 0 is a valid reference size: an empty first column must still be
    // compared with the later ones. Without any non-constant column the result is true.
    bool haveReference = false;
    size_t reference = 0;
    for (NamedColumn* ncol : _columns) {
        korvelAssert(ncol && ncol->getColumn(), "Attempted to check shape of dataframe with null column.");
        const Column* column = ncol->getColumn();
        if (column->getContainerKind() == ContainerKind::Const) {
            continue;
        }
        if (!haveReference) {
            haveReference = true;
            reference = column->size();
        } else if (column->size() != reference) {
            return false;
        }
    }
    return true;
}

bool Dataframe::hasSameShape(const Dataframe* other) const {
    if (size() != other->size()) {
        return false;
    }
    for (size_t i = 0; i < size(); ++i) {
        // Only kinds are compared, so tables with different row counts can have the same shape.
        if (getColumnAt(i)->getKind() != other->getColumnAt(i)->getKind()) {
            return false;
        }
    }
    return true;
}

void Dataframe::append(const Dataframe* other) {
    korvelAssert(this->size() == other->size(),
                 "Attempted to append a Dataframe of size {} to a Dataframe of size {}.", other->size(),
                 this->size());
    // Both bounds are taken before the loop, since each appended column raises the logical row
    // count, also that of `other` when it is this dataframe. An exception at one column leaves the
    // columns before it extended.
    const size_t start = getLogicalRowCount();
    const size_t end = start + other->getLogicalRowCount();
    for (size_t i = 0; i < size(); ++i) {
        appendColumn(other->getColumnAt(i), getColumnAt(i), start, end);
    }
}

void Dataframe::copyFrom(const Dataframe* other) {
    // Columns beyond the shorter of the two lists are left as they are.
    const size_t n = std::min(size(), other->size());
    for (size_t i = 0; i < n; ++i) {
        getColumnAt(i)->assign(other->getColumnAt(i));
    }
}

void Dataframe::copyFromLine(const Dataframe* other, size_t startRow, size_t rowCount) {
    const size_t n = std::min(size(), other->size());
    for (size_t i = 0; i < n; ++i) {
        getColumnAt(i)->assignFromLine(other->getColumnAt(i), startRow, rowCount);
    }
}

void Dataframe::dump(std::ostream& out) const {
    if (_columns.empty()) {
        return;
    }
    // Every column is rendered before anything is written, because the number of lines is known
    // only after the last one.
    std::vector<std::vector<std::string>> renderings;
    size_t lineCount = 0;
    for (NamedColumn* named : _columns) {
        renderings.push_back(dumpLines(named->getColumn()));
        lineCount = std::max(lineCount, renderings.back().size());
    }
    for (NamedColumn* named : _columns) {
        out << "Column $" << named->getTag() << '[' << named->getName() << "]\t";
    }
    out << '\n';
    for (size_t row = 0; row < lineCount; ++row) {
        for (const auto& lines : renderings) {
            // Dumps of 3 lines and 1 line give 3 table rows, the last two with "_" in the second
            // column.
            out << (row < lines.size() ? lines[row] : std::string("_")) << '\t';
        }
        out << '\n';
    }
}

}  // namespace db
