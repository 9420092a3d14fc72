// Every column class a schema can create, encoded by the sender's output buffer and decoded whole
// and cut at every legal packet size: the decoded columns must equal the encoded ones.
#include "net/korvel_proto_common/KorvelProtoDecoder.h"
#include "tests/cpp/BatchEncoder.h"
#include "tests/cpp/ColumnMatch.h"
#include "tests/cpp/DecodeRig.h"
#include "tests/cpp/WireCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <memory>
#include <type_traits>

namespace net::proto::test {
namespace {

template <class T>
struct IdTraits : std::false_type {};

template <class U, int K>
struct IdTraits<db::ID<U, K>> : std::true_type {
    using Value = U;
};

template <class T>
struct OptionalTraits : std::false_type {};

template <class T>
struct OptionalTraits<std::optional<T>> : std::true_type {
    using Value = T;
};

// Owns sample columns and the floats their embeddings view.
class Samples {
public:
    // Value number i of type T. Every 50th value from the 4th on is long enough to span many
    // packets; every third optional is null.
    template <class T>
    T value(size_t i) {
        const bool large = i % 50 == 4;
        if constexpr (OptionalTraits<T>::value) {
            return i % 3 == 2 ? std::nullopt : std::optional(value<typename OptionalTraits<T>::Value>(i));
        } else if constexpr (std::is_same_v<T, unsigned long>) {
            return i == 3 ? std::numeric_limits<unsigned long>::max() : i * 0x0102030405060708ul;
        } else if constexpr (std::is_same_v<T, long>) {
            return (i % 2 == 0 ? -1 : 1) * static_cast<long>(i * 1000003);
        } else if constexpr (std::is_same_v<T, double>) {
            // A NaN with a payload and a negative zero must arrive with their bits.
            return i == 5 ? std::bit_cast<double>(0x7FF800000000ABCDul) : i == 6 ? -0.0 : i * 0.25 - 7;
        } else if constexpr (std::is_same_v<T, db::CustomBool>) {
            return db::CustomBool::fromByte(static_cast<uint8_t>(i % 3));
        } else if constexpr (std::is_same_v<T, std::string>) {
            return std::string((i * 7) % 23 + (large ? 60 : 0), static_cast<char>('a' + i % 26));
        } else if constexpr (std::is_same_v<T, Embedding>) {
            std::vector<float>& floats = _floats.emplace_back(i % 5 + (large ? 40 : 0));
            for (size_t k = 0; k < floats.size(); ++k) {
                floats[k] = static_cast<float>(i) + static_cast<float>(k) * 0.5f;
            }
            return Embedding(floats);
        } else if constexpr (std::is_same_v<T, IdList>) {
            IdList ids;
            for (size_t k = 0; k < i % 4 + (large ? 12 : 0); ++k) {
                ids.emplace_back(i * 100 + k);
            }
            return ids;
        } else if constexpr (std::is_same_v<T, db::EntityList>) {
            db::EntityList list;
            for (size_t k = 0; k < i % 4 + (large ? 6 : 0); ++k) {
                list.getEntries().push_back({static_cast<uint8_t>(k % 3), i * 1000 + k});
            }
            return list;
        } else if constexpr (std::is_same_v<T, db::ValueType>) {
            return static_cast<db::ValueType>(i % 9 == 8 ? 200 : i % 7);
        } else if constexpr (std::is_same_v<T, db::TemplateCommitHash<1>>) {
            return db::TemplateCommitHash<1>(i * 0x9E3779B97F4A7C15ul);
        } else if constexpr (IdTraits<T>::value) {
            // Identifier 2 keeps the all-ones "no identifier" value.
            return i == 2 ? T() : T(static_cast<typename IdTraits<T>::Value>(i * 37 + 1));
        } else {
            static_assert(std::is_same_v<T, db::PropertyNull>);
            return T{};
        }
    }

    // A column of class C: a vector of `rows` values numbered from `first`, or the constant
    // numbered `first` + 4 (a large value).
    template <class C>
    const db::Column* column(size_t first, size_t rows) {
        auto col = std::make_unique<C>();
        if constexpr (C::containerKind == db::ContainerKind::Vector) {
            for (size_t i = first; i < first + rows; ++i) {
                col->getValues().push_back(value<typename std::decay_t<decltype(col->getValues())>::value_type>(i));
            }
        } else {
            col->set(value<std::decay_t<decltype(col->getValue())>>(first + 4));
        }
        _columns.push_back(std::move(col));
        return _columns.back().get();
    }

    // The column under test between two neighbours, so that its first and last bytes meet others.
    template <class C>
    std::vector<const db::Column*> batch(size_t first, size_t rows) {
        return {column<db::ColumnVector<long>>(first, 2), column<C>(first, rows),
                column<db::ColumnConst<long>>(first + 1, 1)};
    }

private:
    std::deque<std::vector<float>> _floats;
    std::vector<std::unique_ptr<db::Column>> _columns;
};

void decodeBatch(DecodeRig& rig, const std::vector<const db::Column*>& expected, size_t capacity) {
    for (const std::string& payload : encodeBatch(expected, capacity).payloads) {
        rig.data(payload);
    }
    ASSERT_EQ(rig.df.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(sameColumn(*expected[i], *rig.df.getColumnAt(i))) << "column " << i;
    }
    EXPECT_NO_THROW(rig.decoder.checkBatchComplete(rig.schemas));
}

TEST(KorvelProtoDecoderRoundTrip, EveryClassDecodesAlikeWholeAndAtEveryPacketSize) {
    forEachWireCase([]<class W>() {
        SCOPED_TRACE(::testing::Message() << "type " << W::type << ", kind " << int{W::kind});
        db::LocalMemory mem;
        Samples samples;
        // A long first batch (two bitmap words, long values, present optional constants) and a short
        // second one on the same columns, as after a BATCH_END (null optional constants).
        const std::vector<const db::Column*> first = samples.batch<typename W::Column>(0, 70);
        const std::vector<const db::Column*> second = samples.batch<typename W::Column>(100, 3);
        const std::string schema =
            schemaPayload({{1, 0, "before"}, {W::type, W::kind, "under test"}, {1, 2, "after"}});

        const EncodedBatch firstWhole = encodeBatch(first, DecodeRig::inBufCapacity);
        const EncodedBatch secondWhole = encodeBatch(second, DecodeRig::inBufCapacity);
        ASSERT_EQ(firstWhole.payloads.size(), 1u);
        const size_t smallest = std::max(firstWhole.largestWholeItem, secondWhole.largestWholeItem) + 1;
        const size_t whole = std::max(firstWhole.streamSize, secondWhole.streamSize);
        for (size_t capacity = smallest; capacity <= whole && !::testing::Test::HasFailure(); ++capacity) {
            SCOPED_TRACE(::testing::Message() << "packets of at most " << capacity << " bytes");
            DecodeRig rig(mem);
            rig.schema(schema);
            decodeBatch(rig, first, capacity);
            rig.endBatch();
            decodeBatch(rig, second, capacity);
        }
    });
}

}  // namespace
}  // namespace net::proto::test
