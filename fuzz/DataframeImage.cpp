// Byte images of decoded dataframes.
#include "fuzz/DataframeImage.h"

#include "fuzz/FuzzCheck.h"
#include "net/korvel_proto_common/WireColumnTable.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/dataframe/Dataframe.h"

#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace fuzz {

namespace {

// Flattens a dataframe into one byte string, so that two decodings can be compared as plain
// strings. imageOf walks the columns in order and picks a column overload by kind; that writes a
// class tag and a size, then passes the values to the value overload for their type. Those append
// to the shared image through raw or blob, while decodedWeight grows separately from the bytes.
class ImageWriter {
public:
    explicit ImageWriter(DataframeImage* image) : _image(image) {}

    template <class T>
    void column(const db::ColumnVector<T>& col) {
        raw('V');
        raw(uint64_t{col.getValues().size()});
        _image->decodedWeight += col.getValues().size();
        for (const T& value : col.getValues()) {
            this->value(value);
        }
    }

    template <class T>
    void column(const db::ColumnConst<T>& col) {
        // The row of a constant column adds nothing to decodedWeight, though a text or embedding
        // in it still adds its bytes through blob.
        raw('C');
        raw(uint64_t{col.size()});
        if (col.size() == 1) {
            value(col.getValue());
        }
    }

private:
    template <class T>
    void raw(const T& word) {
        // Keeps structs out, whose padding bytes could differ between equal values.
        static_assert(std::is_arithmetic_v<T>);
        _image->bytes.append(reinterpret_cast<const char*>(&word), sizeof(T));
    }

    void blob(const void* data, size_t size) {
        // Without the length in front, the texts "ab", "c" and "a", "bc" would both give abc.
        raw(uint64_t{size});
        _image->bytes.append(static_cast<const char*>(data), size);
        _image->decodedWeight += size;
    }

    template <class T>
        requires std::is_arithmetic_v<T>
    void value(T v) {
        raw(v);
    }
    void value(db::CustomBool v) { raw(v.getByte()); }
    void value(db::ValueType v) { raw(static_cast<uint8_t>(v)); }
    void value(db::PropertyNull) { raw('N'); }
    void value(db::TemplateCommitHash<1> v) { raw(v.getValue()); }
    template <class T, int K>
    void value(db::ID<T, K> v) {
        raw(v.getValue());
    }
    void value(const std::string& v) { blob(v.data(), v.size()); }
    void value(std::span<const float> v) { blob(v.data(), v.size_bytes()); }
    void value(const std::vector<db::ID<unsigned long, 0>>& v) {
        raw(uint64_t{v.size()});
        _image->decodedWeight += v.size() * sizeof(unsigned long);
        for (db::ID<unsigned long, 0> id : v) {
            raw(id.getValue());
        }
    }
    void value(const db::EntityList& v) {
        raw(uint64_t{v.getEntries().size()});
        // An entry weighs 1 here, not its size in bytes, unlike the identifier list above.
        _image->decodedWeight += v.getEntries().size();
        for (const db::EntityList::Entry& entry : v.getEntries()) {
            raw(entry.isEdge);
            raw(entry.id);
        }
    }
    template <class T>
    void value(const std::optional<T>& v) {
        // The flag keeps an absent text (one 0 byte) apart from an empty one (a 1, then a zero
        // length).
        raw(static_cast<uint8_t>(v.has_value()));
        if (v.has_value()) {
            value(*v);
        }
    }

    DataframeImage* _image;
};

}  // namespace

DataframeImage imageOf(const db::Dataframe& df) {
    DataframeImage image;
    ImageWriter writer(&image);
    for (size_t i = 0; i < df.size(); ++i) {
        const db::Column* col = df.getColumnAt(i);
        // The cast is unchecked and relies on the column's kind naming its real class.
        const bool known = db::visitKind<net::proto::DecodedColumnTypes>(
            col->getKind(), [&]<class C>() { writer.column(static_cast<const C&>(*col)); });
        check(known, "a result column is of a class the decoder never creates");
    }
    return image;
}

}  // namespace fuzz
