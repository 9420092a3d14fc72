// Conversion of a result dataframe into Python objects, dispatched once per column on its kind.
#include "bindings/DataframeToNumpy.h"

#include "bindings/EmbeddingRows.h"
#include "bindings/NumpyArray.h"
#include "bindings/PythonObjects.h"
#include "bindings/ValueTraits.h"
#include "errors/KorvelAssert.h"
#include "errors/KorvelException.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/StorageRecycler.h"
#include "storage/columns/TextSpares.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/NamedColumn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace pybindings {

namespace {

using db::ColumnConst;
using db::ColumnVector;
using db::CustomBool;
using db::ID;

// Where the arrays of one result take their storage from and give it back to.
struct ResultArrays {
    std::shared_ptr<db::StorageRecycler> recycler;
    EmbeddingRows embeddings;
    db::TextSpares* textSpares;
};

// Values whose vector storage numpy takes over as it is.
template <class T>
concept MovableToNumpy = std::same_as<T, long> || std::same_as<T, unsigned long> || std::same_as<T, double>;

// Values that become one numpy element each, copied.
template <class T>
concept NumpyElement = MovableToNumpy<T> || IsIdentifier<T>::value ||
                       std::same_as<T, db::TemplateCommitHash<1>> || std::same_as<T, CustomBool>;

// The numpy element a value becomes: identifiers and hashes as unsigned 64-bit words, booleans as
// their stored byte.
long numpyElement(long value) { return value; }
unsigned long numpyElement(unsigned long value) { return value; }
double numpyElement(double value) { return value; }
uint8_t numpyElement(CustomBool value) { return value.getByte(); }
uint64_t numpyElement(db::TemplateCommitHash<1> hash) { return hash.getValue(); }
template <class T, int K>
uint64_t numpyElement(ID<T, K> id) {
    return id.getValue();
}

nb::object embeddingArray(std::span<const float> embedding) {
    return numpyArray(std::vector<float>(embedding.begin(), embedding.end()));
}

// The seven value type names as str objects, made once per column: every row of a type is the
// same object, which costs a list slot instead of a str per row.
class ValueTypeTexts {
public:
    ValueTypeTexts() {
        for (size_t i = 0; i < db::valueTypeNames.size(); ++i) {
            _texts[i] = utf8Str(db::valueTypeNames[i]);
        }
    }

    const nb::str& operator()(db::ValueType type) const {
        const auto index = static_cast<size_t>(type);
        if (index >= _texts.size()) {
            throw ProtocolException(fmt::format("dataframeToNumpy: value type {} has no name", index));
        }
        return _texts[index];
    }

private:
    std::array<nb::str, db::valueTypeNames.size()> _texts;
};

// Builds the Python form of single values; the key and type texts of entity lists and the value
// type names are made once per column.
class ValueConverter {
public:
    nb::object operator()(long value) const { return newInt(value); }
    nb::object operator()(unsigned long value) const { return newInt(value); }
    nb::object operator()(double value) const { return newFloat(value); }
    nb::object operator()(CustomBool value) const { return nb::bool_(static_cast<bool>(value)); }
    nb::object operator()(std::string_view text) const { return utf8Str(text); }
    nb::object operator()(std::span<const float> embedding) const { return embeddingArray(embedding); }
    nb::object operator()(db::ValueType type) const { return _valueTypes(type); }
    nb::object operator()(const db::EntityList& entities) const {
        const std::vector<db::EntityList::Entry>& source = entities.getEntries();
        nb::list entries = newList(source.size());
        for (size_t i = 0; i < source.size(); ++i) {
            nb::dict reference = newDict();
            reference[_typeKey] = source[i].refersToEdge() ? _edge : _node;
            reference[_idKey] = newInt(source[i].id);
            setListItem(entries, i, std::move(reference));
        }
        return entries;
    }
    template <class T>
    nb::object operator()(const std::optional<T>& value) const {
        return value ? (*this)(*value) : nb::none();
    }

private:
    nb::str _typeKey = utf8Str("type");
    nb::str _idKey = utf8Str("id");
    nb::str _node = utf8Str("node");
    nb::str _edge = utf8Str("edge");
    ValueTypeTexts _valueTypes;
};

// New references to the Python form of values that become one new object per row, made without
// an object wrapper per row; null with the Python error set when the creation fails. The forms are
// those of ValueConverter.
PyObject* newObject(const std::string& text) { return newTextObject(text); }
PyObject* newObject(long value) { return PyLong_FromLong(value); }
PyObject* newObject(unsigned long value) { return PyLong_FromUnsignedLong(value); }
PyObject* newObject(double value) { return PyFloat_FromDouble(value); }

template <class T>
concept DirectValue =
    std::same_as<T, std::string> || std::same_as<T, long> || std::same_as<T, unsigned long> || std::same_as<T, double>;

template <DirectValue T>
PyObject* newObject(const std::optional<T>& value) {
    if (!value) {
        return Py_NewRef(Py_None);
    }
    return newObject(*value);
}

template <class T>
concept DirectListValue = DirectValue<T> || (IsOptional<T>::value && DirectValue<typename T::value_type>);

// How many rows ahead the bytes of a text are fetched into the cache: a long text's bytes lie apart
// from its string object, and each is read once.
constexpr size_t textPrefetchRows = 8;

template <class T>
const char* textBytes(const T& value) {
    if constexpr (std::same_as<T, std::string>) {
        return value.data();
    } else {
        return value ? value->data() : nullptr;
    }
}

// A list of the values' objects, each stored straight into its slot. When a creation fails, the
// slots after it stay empty, which the list's release allows.
template <class T>
nb::list directList(const std::vector<T>& values) {
    constexpr bool isText = std::same_as<T, std::string> || std::same_as<T, std::optional<std::string>>;
    nb::list list = newList(values.size());
    PyObject** slots = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    const size_t count = values.size();
    for (size_t i = 0; i < count; ++i) {
        if constexpr (isText) {
            if (i + textPrefetchRows < count) {
                __builtin_prefetch(textBytes(values[i + textPrefetchRows]));
            }
        }
        PyObject* item = newObject(values[i]);
        if (item == nullptr) {
            throw nb::python_error();
        }
        slots[i] = item;
    }
    return list;
}

// The texts' str objects, made from the last row to the first. Each row's buffer goes to the
// spares as soon as its str is made, while it is still in the cache, and the row is removed, so
// that releasing the column has no row left to visit. A failure leaves the rows not made yet in
// the column.
nb::list textListKeepingBuffers(std::vector<std::string>& texts, db::TextSpares& spares) {
    nb::list list = newList(texts.size());
    PyObject** slots = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    while (!texts.empty()) {
        const size_t row = texts.size() - 1;
        if (row >= textPrefetchRows) {
            __builtin_prefetch(texts[row - textPrefetchRows].data());
        }
        PyObject* item = newTextObject(texts[row]);
        if (item == nullptr) {
            throw nb::python_error();
        }
        slots[row] = item;
        spares.keep(texts[row]);
        texts.pop_back();
    }
    return list;
}

template <class T>
nb::object toPython(ColumnVector<T>* column, size_t, const ResultArrays& arrays) {
    std::vector<T>& values = column->getValues();
    if constexpr (MovableToNumpy<T>) {
        return numpyArray(std::move(values), arrays.recycler);
    } else if constexpr (NumpyElement<T>) {
        std::vector<decltype(numpyElement(T{}))> elements;
        elements.reserve(values.size());
        for (const T& value : values) {
            elements.push_back(numpyElement(value));
        }
        return numpyArray(std::move(elements));
    } else if constexpr (std::same_as<T, std::span<const float>>) {
        return arrays.embeddings.rows(values);
    } else if constexpr (DirectListValue<T>) {
        if constexpr (std::same_as<T, std::string>) {
            if (arrays.textSpares != nullptr) {
                return textListKeepingBuffers(values, *arrays.textSpares);
            }
        }
        return directList(values);
    } else {
        const ValueConverter convert;
        nb::list list = newList(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            setListItem(list, i, convert(values[i]));
        }
        return list;
    }
}

template <class T>
nb::object toPython(ColumnConst<T>* column, size_t rowCount, const ResultArrays&) {
    if constexpr (NumpyElement<T>) {
        return numpyArray(std::vector<decltype(numpyElement(T{}))>(rowCount, numpyElement(column->getValue())));
    } else {
        // One object for every row: the rows of a constant column are the same value.
        nb::object value;
        if constexpr (std::same_as<T, db::PropertyNull>) {
            value = nb::none();
        } else {
            value = ValueConverter()(column->getValue());
        }
        nb::list list = newList(rowCount);
        for (size_t row = 0; row < rowCount; ++row) {
            setListItem(list, row, value);
        }
        return list;
    }
}

struct PythonColumn {
    nb::object values;
    std::string_view dtypeName;
};

// The columns that reach here are those `query` takes (the result refuses the others as soon as
// their first batch arrives), so each has a row in QueryColumns.
PythonColumn convertColumn(db::Column* column, size_t rowCount, const ResultArrays& arrays) {
    PythonColumn converted;
    const bool convertible = db::visitKind<net::proto::QueryColumns>(column->getKind(), [&]<class Row>() {
        converted = {toPython(static_cast<typename Row::Column*>(column), rowCount, arrays),
                     Row::WireTypeOf::dtypeName.view()};
    });
    korvelAssert(convertible, "dataframeToNumpy: unhandled column kind: {}",
                 net::proto::columnKindName(column->getKind()));
    return converted;
}

nb::str columnKey(const db::NamedColumn* column) {
    const std::string_view name = column->getName();
    if (name.empty()) {
        return utf8Str(fmt::format("${}", column->getTag()));
    }
    return utf8Str(name);
}

// The (wire type, kind) tuple of a column: one object per row of the wire column table, made on
// first use and kept for the life of the process, like the module, so that a wide result makes none.
nb::handle wireColumnTuple(const db::Column* column) {
    static std::array<PyObject*, net::proto::wireColumns.size()> made{};
    const net::proto::WireColumnInfo* row = net::proto::findWireColumn(column->getKind());
    korvelAssert(row != nullptr, "a result column of no wire type: {}", net::proto::columnKindName(column->getKind()));
    PyObject*& tuple = made[static_cast<size_t>(row - net::proto::wireColumns.data())];
    if (tuple == nullptr) {
        tuple = nb::make_tuple(row->type, row->kind).release().ptr();
    }
    return tuple;
}

}  // namespace

nb::dict dataframeToNumpy(db::Dataframe* df, ResultStorage storage, nb::dict* wireColumns) {
    const ResultArrays arrays{storage.recycler, EmbeddingRows(std::move(storage.embeddingBlocks), storage.recycler),
                              storage.textSpares};
    nb::dict data = newDict();
    nb::dict dtypes = newDict();
    const size_t rowCount = df->getLogicalRowCount();
    for (db::NamedColumn* named : df->columns()) {
        const PythonColumn converted = convertColumn(named->getColumn(), rowCount, arrays);
        const nb::str key = columnKey(named);
        data[key] = converted.values;
        dtypes[key] = utf8Str(converted.dtypeName);
        if (wireColumns != nullptr) {
            (*wireColumns)[key] = wireColumnTuple(named->getColumn());
        }
    }
    nb::dict result = newDict();
    result["data"] = data;
    result["dtypes"] = dtypes;
    return result;
}

}  // namespace pybindings
