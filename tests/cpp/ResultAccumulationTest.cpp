// Tests of gathering query batches into one result dataframe.
#include "bindings/ResultAccumulation.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"

#include "ExpectThrow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace db;
using pybindings::appendBatch;
using pybindings::appendColumnValues;
using pybindings::prepareResultColumns;

// Gathers batches of columns into one result dataframe and checks what happens to values, storage,
// constants and names on the way. The first batch shapes the result: prepareResultColumns creates
// matching columns, and appendBatch then moves the values of that batch and later ones into them.
// The fixture builds batches by hand from the pools of one memory, and its gather keeps this order
// of calls. The last two tests call appendColumnValues directly, to see which pairs of columns it
// refuses.
constexpr const char* kAccumulationSource = "bindings/ResultAccumulation.cpp";

// Batches built the way the decoder builds them: columns from the pools of one LocalMemory.
class ResultAccumulationTest : public ::testing::Test {
public:
    // Allocates a column, gives it the next tag of the batch manager and adds it under the given
    // name. The name is copied into a string of its own on the heap, whose address stays the same
    // when batchNames grows.
    template <class C>
    C* add(Dataframe& batch, std::string_view name) {
        C* column = memory->pool<C>().alloc();
        NamedColumn* named = NamedColumn::create(&batchManager, column, batchManager.allocTag());
        batchNames.push_back(std::make_unique<std::string>(name));
        named->rename(*batchNames.back());
        batch.addColumn(named);
        return column;
    }

    template <class T>
    ColumnVector<T>* addVector(Dataframe& batch, std::string_view name, std::vector<T> values) {
        auto* column = add<ColumnVector<T>>(batch, name);
        column->getValues() = std::move(values);
        return column;
    }

    // Without a value the constant is left unset, which is how a batch that has not yet seen the
    // constant looks.
    template <class T>
    ColumnConst<T>* addConst(Dataframe& batch, std::string_view name, std::optional<T> value) {
        auto* column = add<ColumnConst<T>>(batch, name);
        if (value) {
            column->set(*value);
        }
        return column;
    }

    // A result without columns marks the first batch. That batch is appended as well, since
    // preparing creates its value columns empty.
    void gather(Dataframe& batch) {
        if (result.size() == 0) {
            prepareResultColumns(&batch, &result, &resultManager, memory.get(), &names);
        }
        appendBatch(&batch, &result);
    }

    // A column of another class is recorded as a failure and comes back as null. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    template <class C>
    C* resultColumn(size_t i) {
        auto* column = dynamic_cast<C*>(result.getColumnAt(i));
        EXPECT_NE(column, nullptr) << "column " << i << " is a " << result.getColumnAt(i)->getTypeName();
        return column;
    }

    // Declared first and so destroyed last: the pools outlive the managers and the result that
    // refer to their columns.
    std::unique_ptr<LocalMemory> memory = std::make_unique<LocalMemory>();
    DataframeManager batchManager;
    std::vector<std::unique_ptr<std::string>> batchNames;
    DataframeManager resultManager;
    Dataframe result;
    std::vector<std::string> names;
};

// Calls only the preparing step, so the value column must still be empty while the constant
// already has its value.
TEST_F(ResultAccumulationTest, PreparedColumnsCopyClassesNamesAndConstants) {
    Dataframe batch;
    addVector<long>(batch, "n", {1, 2});
    addConst<std::string>(batch, "k", "x");
    addConst<long>(batch, "", std::nullopt);
    prepareResultColumns(&batch, &result, &resultManager, memory.get(), &names);
    // Frees the batch's name strings, so the name checks below would read freed memory if the
    // result still referred to them.
    batchNames.clear();  // the result keeps names of its own

    ASSERT_EQ(result.size(), 3u);
    const std::vector<std::string> expectedNames = {"n", "k", ""};
    for (size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(result.getColumnAt(i)->getKind(), batch.getColumnAt(i)->getKind());
        EXPECT_NE(result.getColumnAt(i), batch.getColumnAt(i));
        // The result has a manager of its own, so its tags count from 0 in column order.
        EXPECT_EQ(result.columns()[i]->getTag(), i);
        EXPECT_EQ(result.columns()[i]->getName(), expectedNames[i]);
    }
    EXPECT_TRUE(resultColumn<ColumnVector<long>>(0)->getValues().empty());
    EXPECT_EQ(resultColumn<ColumnConst<std::string>>(1)->getValue(), "x");
    EXPECT_TRUE(resultColumn<ColumnConst<long>>(2)->isEmpty());
}

TEST_F(ResultAccumulationTest, BatchesAreAppendedInArrivalOrder) {
    for (const std::vector<long>& rows : {std::vector<long>{1, 2}, {3, 4, 5}, {6}}) {
        Dataframe batch;
        auto* texts = addVector<std::string>(batch, "s", {});
        for (long row : rows) {
            // Forty characters are usually too many for a string's inline buffer, so these texts
            // own heap storage, as real long values do.
            texts->getValues().push_back(std::string(40, static_cast<char>('a' + row)));
        }
        auto* numbers = addVector<long>(batch, "n", rows);
        gather(batch);
        // The batch's values are taken, not copied.
        EXPECT_TRUE(texts->getValues().empty());
        EXPECT_TRUE(numbers->getValues().empty());
    }
    EXPECT_EQ(resultColumn<ColumnVector<long>>(1)->getValues(), (std::vector<long>{1, 2, 3, 4, 5, 6}));
    const std::vector<std::string>& texts = resultColumn<ColumnVector<std::string>>(0)->getValues();
    ASSERT_EQ(texts.size(), 6u);
    // Row 6 is the sixth to arrive and its letter is 'a' + 6, which is g.
    EXPECT_EQ(texts[5], std::string(40, 'g'));
}

// An empty result column can take over the whole vector of the first batch. The equal data pointer
// shows that no element was copied.
TEST_F(ResultAccumulationTest, TheFirstBatchHandsItsStorageOverAndLaterOnesAreAppended) {
    Dataframe first;
    auto* numbers = addVector<long>(first, "n", {1, 2, 3});
    const long* storage = numbers->getValues().data();
    gather(first);
    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues().data(), storage);

    Dataframe second;
    auto* more = addVector<long>(second, "n", {4});
    // The vector has room for 64 values but holds one. Finding 64 again after the append shows
    // that the value was moved out and the vector kept.
    more->getValues().reserve(64);
    gather(second);
    // A later batch's column keeps its storage for the next batch.
    EXPECT_TRUE(more->getValues().empty());
    EXPECT_EQ(more->getValues().capacity(), 64u);
    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues(), (std::vector<long>{1, 2, 3, 4}));
}

// The first batch leaves the constant unset, the second sets it to "first", and the third must not
// replace it with "second".
TEST_F(ResultAccumulationTest, ConstantsComeFromTheFirstBatchThatHoldsOne) {
    for (const std::optional<std::string>& constant :
         {std::optional<std::string>(), std::optional<std::string>("first"), std::optional<std::string>("second")}) {
        Dataframe batch;
        addConst<std::string>(batch, "k", constant);
        addConst<double>(batch, "d", 0.5);
        gather(batch);
    }
    EXPECT_EQ(resultColumn<ColumnConst<std::string>>(0)->getValue(), "first");
    EXPECT_FALSE(resultColumn<ColumnConst<std::string>>(0)->isEmpty());
    EXPECT_EQ(resultColumn<ColumnConst<double>>(1)->getValue(), 0.5);
}

// The result holds one row and an unset constant, so a value slipped in by a refused batch would
// be visible in either column.
TEST_F(ResultAccumulationTest, ABatchWithOtherColumnsIsRefusedBeforeAnythingIsAppended) {
    Dataframe first;
    addVector<long>(first, "n", {1});
    addConst<long>(first, "k", std::nullopt);
    gather(first);

    // The first two columns match and only the third is too many, so the counts must be compared
    // before the value 2 or the constant 5 is taken over.
    Dataframe more;
    addVector<long>(more, "n", {2});
    addConst<long>(more, "k", 5);
    addVector<double>(more, "extra", {0.5});
    EXPECT_THROW_MSG(appendBatch(&more, &result), KorvelException,
                     "Result batch has 3 columns, but the result's first batch had 2");

    Dataframe fewer;
    addVector<long>(fewer, "n", {3});
    EXPECT_THROW_MSG(appendBatch(&fewer, &result), KorvelException,
                     "Result batch has 1 columns, but the result's first batch had 2");

    // Column 0 fits and column 1 does not. All classes therefore have to be checked before column
    // 0 is appended, or the result would gain the value 4.
    Dataframe otherClass;
    addVector<long>(otherClass, "n", {4});
    addVector<long>(otherClass, "k", {6});
    EXPECT_THROW_MSG(appendBatch(&otherClass, &result), KorvelException,
                     "Result batch column 1 is of class db::ColumnVector<long int>, but in the result's first "
                     "batch of class db::ColumnConst<long int>");

    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues(), std::vector<long>{1});
    EXPECT_TRUE(resultColumn<ColumnConst<long>>(1)->isEmpty());
}

// The same three columns are gathered twice, since the first batch may hand over its storage and
// only the second is sure to reach the appending code.
TEST_F(ResultAccumulationTest, ViewsAndOptionalsAreAppended) {
    const std::vector<float> floats = {1.0f, 2.0f, 3.0f};
    Dataframe batch;
    addVector<std::span<const float>>(batch, "e", {std::span<const float>(floats).subspan(1)});
    addVector<std::optional<std::string>>(batch, "o", {std::nullopt, "t"});
    addVector<EntityList>(batch, "l", {EntityList()});
    gather(batch);
    Dataframe second;
    addVector<std::span<const float>>(second, "e", {std::span<const float>(floats).subspan(1)});
    addVector<std::optional<std::string>>(second, "o", {std::nullopt, "t"});
    addVector<EntityList>(second, "l", {EntityList()});
    gather(second);

    const auto& spans = resultColumn<ColumnVector<std::span<const float>>>(0)->getValues();
    ASSERT_EQ(spans.size(), 2u);
    // The second batch's span still points at the second float of the source: the view is
    // appended, not the floats, so their owner has to live on.
    EXPECT_EQ(spans[1].data(), floats.data() + 1);
    EXPECT_EQ(resultColumn<ColumnVector<std::optional<std::string>>>(1)->getValues(),
              (std::vector<std::optional<std::string>>{std::nullopt, "t", std::nullopt, "t"}));
    EXPECT_EQ(resultColumn<ColumnVector<EntityList>>(2)->getValues().size(), 2u);
}

// Source and destination have the same class, so the check for equal kinds passes and the refusal
// is about the kind itself.
TEST_F(ResultAccumulationTest, ColumnsWithoutAppendableValuesAreRefused) {
    const auto refused = [&]<class C>(uint16_t code) {
        C* src = memory->pool<C>().alloc();
        C* dst = memory->pool<C>().alloc();
        EXPECT_THROW_EXACT(appendColumnValues(src, dst), ProtocolException,
                           "Can not check result for column of kind " + std::to_string(code));
    };
    refused.operator()<ColumnVector<std::vector<ID<unsigned long, 0>>>>(270);
    refused.operator()<ColumnVector<PropertyType>>(283);
    refused.operator()<ColumnVector<ListView>>(312);
    refused.operator()<ColumnVector<ListElementView>>(313);
    // A constant has no rows to append here; appendBatch carries constants over by itself, as the
    // test of constants above shows.
    refused.operator()<ColumnConst<long>>(519);
    refused.operator()<ColumnSet<ID<unsigned long, 1>>>(780);
    refused.operator()<ColumnMask>(1024);
    refused.operator()<ColumnStringTable>(1280);
}

// Signed and unsigned columns differ only in their element type, yet their kinds 263 and 264 are
// distinct. The mismatch is an assertion and not a refused batch, since appendBatch compares the
// classes before it appends.
TEST_F(ResultAccumulationTest, ValuesAreNeverAppendedToAColumnOfAnotherClass) {
    auto* src = memory->pool<ColumnVector<long>>().alloc();
    auto* dst = memory->pool<ColumnVector<unsigned long>>().alloc();
    src->getValues() = {1};
    EXPECT_ASSERTION(appendColumnValues(src, dst), "src->getKind() == dst->getKind()", kAccumulationSource,
                     "Appending a column of kind 263 to one of kind 264");
    // The assertion comes before the first value is moved, so the destination is unchanged.
    EXPECT_TRUE(dst->getValues().empty());
}

}  // namespace
