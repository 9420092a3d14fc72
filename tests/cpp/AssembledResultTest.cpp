// Tests of gathering query batches into one result.
#include "net/korvel_proto_client/AssembledResult.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/columns/StorageRecycler.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"

#include "ExpectThrow.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace db;
using net::proto::AssembledResult;
using net::proto::appendColumnValues;

// Feeds hand-made batches to AssembledResult::takeBatch and reads the gathered dataframe back
// through columns cast to their classes. The first batch settles the number and kinds of the
// columns and hands its storage over; later ones must match it and are appended behind its rows.
// Refused batches are followed by a look at the result and, where it matters, at the batch, to
// show that neither was changed. The last tests call appendColumnValues directly, to reach column
// classes that a batch does not bring and to watch storage pass through a StorageRecycler.
constexpr const char* kAssemblySource = "net/korvel_proto_client/AssembledResult.cpp";

// Batches built the way the decoder builds them: columns from the pools of one LocalMemory.
class AssembledResultTest : public ::testing::Test {
public:
    // Takes a column of class C from its pool, binds it to the next tag and lists it in `batch`.
    // Batches of one test share the manager, so a second batch's tags go on counting instead of
    // starting at 0.
    template <class C>
    C* add(Dataframe& batch, std::string_view name) {
        C* column = memory->pool<C>().alloc();
        NamedColumn* named = NamedColumn::create(&batchManager, column, batchManager.allocTag());
        // Each name has a heap object of its own: the named column keeps a view, and a short text
        // held directly in the vector would move when the vector grows.
        batchNames.push_back(std::make_unique<std::string>(name));
        named->rename(*batchNames.back());
        batch.addColumn(named);
        return column;
    }

    // Moves `values` in and returns the column, so that a test can look at its storage after the
    // batch is taken.
    template <class T>
    ColumnVector<T>* addVector(Dataframe& batch, std::string_view name, std::vector<T> values) {
        auto* column = add<ColumnVector<T>>(batch, name);
        column->getValues() = std::move(values);
        return column;
    }

    template <class T>
    ColumnConst<T>* addConst(Dataframe& batch, std::string_view name, std::optional<T> value) {
        auto* column = add<ColumnConst<T>>(batch, name);
        // Without a value the column is left unset, which makes an empty constant and not one that
        // holds a zero or an empty text.
        if (value) {
            column->set(*value);
        }
        return column;
    }

    // A column of another class makes the cast give null, which is reported with the position and
    // the kind found.
    template <class C>
    C* resultColumn(size_t i) {
        Column* column = result->dataframe()->getColumnAt(i);
        auto* typed = dynamic_cast<C*>(column);
        EXPECT_NE(typed, nullptr) << "column " << i << " is of kind " << column->getKind();
        return typed;
    }

    // Declared first and so destroyed last: the result holds a raw pointer to it and the batches
    // list columns from its pools.
    std::unique_ptr<LocalMemory> memory = std::make_unique<LocalMemory>();
    DataframeManager batchManager;
    std::vector<std::unique_ptr<std::string>> batchNames;
    // Its initializer reads `memory`, so it has to stay below that member.
    std::unique_ptr<AssembledResult> result = std::make_unique<AssembledResult>(memory.get());
};

TEST_F(AssembledResultTest, TheFirstBatchGivesColumnsOfTheSameClassesNamesAndConstants) {
    Dataframe batch;
    addVector<long>(batch, "n", {1, 2});
    addConst<std::string>(batch, "k", "x");
    addConst<long>(batch, "", std::nullopt);
    result->takeBatch(&batch);
    batchNames.clear();  // the result keeps names of its own

    const Dataframe* gathered = result->dataframe();
    ASSERT_EQ(gathered->size(), 3u);
    const std::vector<std::string> expectedNames = {"n", "k", ""};
    for (size_t i = 0; i < gathered->size(); ++i) {
        EXPECT_EQ(gathered->getColumnAt(i)->getKind(), batch.getColumnAt(i)->getKind());
        // The result has column objects of its own, even where a batch's values were moved into
        // them.
        EXPECT_NE(gathered->getColumnAt(i), batch.getColumnAt(i));
        // The result numbers its columns from 0 by position.
        EXPECT_EQ(gathered->columns()[i]->getTag(), i);
        EXPECT_EQ(gathered->columns()[i]->getName(), expectedNames[i]);
    }
    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues(), (std::vector<long>{1, 2}));
    EXPECT_EQ(resultColumn<ColumnConst<std::string>>(1)->getValue(), "x");
    // An empty constant stays empty and does not turn into a 0.
    EXPECT_TRUE(resultColumn<ColumnConst<long>>(2)->isEmpty());
}

TEST_F(AssembledResultTest, BatchesAreAppendedInArrivalOrder) {
    for (const std::vector<long>& rows : {std::vector<long>{1, 2}, {3, 4, 5}, {6}}) {
        Dataframe batch;
        auto* texts = addVector<std::string>(batch, "s", {});
        for (long row : rows) {
            // Forty letters do not fit the usual inline storage of a string, so these texts own
            // heap memory. Row 1 is made of 'b' and row 6 of 'g'.
            texts->getValues().push_back(std::string(40, static_cast<char>('a' + row)));
        }
        auto* numbers = addVector<long>(batch, "n", rows);
        result->takeBatch(&batch);
        // The batch's values are taken, not copied.
        EXPECT_TRUE(texts->getValues().empty());
        EXPECT_TRUE(numbers->getValues().empty());
    }
    EXPECT_EQ(resultColumn<ColumnVector<long>>(1)->getValues(), (std::vector<long>{1, 2, 3, 4, 5, 6}));
    const std::vector<std::string>& texts = resultColumn<ColumnVector<std::string>>(0)->getValues();
    ASSERT_EQ(texts.size(), 6u);
    // The last row came with the third batch, which shows that the texts kept pace with the
    // numbers.
    EXPECT_EQ(texts[5], std::string(40, 'g'));
}

TEST_F(AssembledResultTest, TheFirstBatchHandsItsStorageOverAndLaterOnesAreAppended) {
    Dataframe first;
    auto* numbers = addVector<long>(first, "n", {1, 2, 3});
    // Noted before takeBatch, which leaves the batch's column empty.
    const long* storage = numbers->getValues().data();
    result->takeBatch(&first);
    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues().data(), storage);

    Dataframe second;
    auto* more = addVector<long>(second, "n", {4});
    // Far more room than one value needs, so the capacity shows afterwards whether the column
    // still has this very storage.
    more->getValues().reserve(64);
    result->takeBatch(&second);
    // A later batch's column keeps its storage for the next batch.
    EXPECT_TRUE(more->getValues().empty());
    EXPECT_EQ(more->getValues().capacity(), 64u);
    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues(), (std::vector<long>{1, 2, 3, 4}));
}

TEST_F(AssembledResultTest, ConstantsComeFromTheFirstBatchThatHoldsOne) {
    // The batches bring no constant, then "first", then "second": an empty one leaves the place
    // open, and once it is filled later values are ignored.
    for (const std::optional<std::string>& constant :
         {std::optional<std::string>(), std::optional<std::string>("first"), std::optional<std::string>("second")}) {
        Dataframe batch;
        addConst<std::string>(batch, "k", constant);
        addConst<double>(batch, "d", 0.5);
        result->takeBatch(&batch);
    }
    EXPECT_EQ(resultColumn<ColumnConst<std::string>>(0)->getValue(), "first");
    EXPECT_FALSE(resultColumn<ColumnConst<std::string>>(0)->isEmpty());
    EXPECT_EQ(resultColumn<ColumnConst<double>>(1)->getValue(), 0.5);
}

TEST_F(AssembledResultTest, ABatchWithOtherColumnsIsRefusedBeforeAnythingIsAppended) {
    Dataframe first;
    addVector<long>(first, "n", {1});
    // Left empty, so that a value taken from a refused batch would be seen at the end.
    addConst<long>(first, "k", std::nullopt);
    result->takeBatch(&first);

    Dataframe more;
    addVector<long>(more, "n", {2});
    addConst<long>(more, "k", 5);
    // The surplus column stands last: the two before it match the result, and appending them
    // before counting would leave traces.
    addVector<double>(more, "extra", {0.5});
    EXPECT_THROW_EXACT(result->takeBatch(&more), ProtocolException,
                     "Result batch has 3 columns, but the result's first batch had 2");

    Dataframe fewer;
    addVector<long>(fewer, "n", {3});
    EXPECT_THROW_EXACT(result->takeBatch(&fewer), ProtocolException,
                     "Result batch has 1 columns, but the result's first batch had 2");

    Dataframe otherClass;
    addVector<long>(otherClass, "n", {4});
    // Column 0 matches and column 1 does not, so the kinds must all be compared before the first
    // value is moved.
    addVector<long>(otherClass, "k", {6});
    EXPECT_THROW_EXACT(result->takeBatch(&otherClass), ProtocolException,
                     "Result batch column 1 is of kind LONG VECTOR, but in the result's first batch of kind "
                     "LONG CONSTANT");

    // Any of the three refused batches would have added its 2, 3 or 4 here.
    EXPECT_EQ(resultColumn<ColumnVector<long>>(0)->getValues(), std::vector<long>{1});
    EXPECT_TRUE(resultColumn<ColumnConst<long>>(1)->isEmpty());
}

// Identifier lists and nullable constants are decoded, but `query` has no form for them.
TEST_F(AssembledResultTest, ColumnsThatQueryDoesNotTakeAreRefusedBeforeTheResultTakesAnything) {
    const auto refused = [&]<class C>(uint16_t code) {
        Dataframe batch;
        // A column the result does accept comes first; its values must survive the refusal of the
        // one behind it.
        ColumnVector<long>* taken = addVector<long>(batch, "n", {1, 2});
        add<C>(batch, "refused");
        // A new result for every class, so that the refusal falls on a first batch, with no
        // earlier columns to compare with.
        auto fresh = std::make_unique<AssembledResult>(memory.get());
        EXPECT_THROW_EXACT(fresh->takeBatch(&batch), ProtocolException,
                         "Can not check result for column of kind " + std::to_string(code));
        EXPECT_EQ(fresh->dataframe()->size(), 0u);
        EXPECT_EQ(taken->getValues(), (std::vector<long>{1, 2}));
    };
    // The class cannot be deduced from the argument, so the lambda's call operator is named with
    // it. The columns hold no values: the class alone decides.
    refused.operator()<ColumnVector<std::vector<ID<unsigned long, 0>>>>(270);
    refused.operator()<ColumnConst<std::optional<unsigned long>>>(554);
    refused.operator()<ColumnConst<std::optional<long>>>(555);
    refused.operator()<ColumnConst<std::optional<double>>>(556);
    refused.operator()<ColumnConst<std::optional<CustomBool>>>(557);
    refused.operator()<ColumnConst<std::optional<std::span<const float>>>>(559);
    refused.operator()<ColumnConst<std::optional<std::string>>>(560);
}

TEST_F(AssembledResultTest, ViewsAndOptionalsAreAppended) {
    // The spans in both batches point into this vector, so it has to outlive the reads from the
    // result.
    const std::vector<float> floats = {1.0f, 2.0f, 3.0f};
    Dataframe batch;
    addVector<std::span<const float>>(batch, "e", {std::span<const float>(floats).subspan(1), std::span<const float>(floats)});
    addVector<std::optional<std::string>>(batch, "o", {std::nullopt, "t"});
    addVector<EntityList>(batch, "l", {EntityList(), EntityList()});
    result->takeBatch(&batch);
    // The same columns once more, because a first batch hands its storage over and a second one is
    // really appended.
    Dataframe second;
    addVector<std::span<const float>>(second, "e", {std::span<const float>(floats).subspan(1), std::span<const float>(floats)});
    addVector<std::optional<std::string>>(second, "o", {std::nullopt, "t"});
    addVector<EntityList>(second, "l", {EntityList(), EntityList()});
    result->takeBatch(&second);

    const auto& spans = resultColumn<ColumnVector<std::span<const float>>>(0)->getValues();
    ASSERT_EQ(spans.size(), 4u);
    // Row 2 is the second batch's first. Its view still starts at the second float, so views are
    // carried over and the floats are not copied.
    EXPECT_EQ(spans[2].data(), floats.data() + 1);
    EXPECT_EQ(spans[3].data(), floats.data());
    EXPECT_EQ(resultColumn<ColumnVector<std::optional<std::string>>>(1)->getValues(),
              (std::vector<std::optional<std::string>>{std::nullopt, "t", std::nullopt, "t"}));
    EXPECT_EQ(resultColumn<ColumnVector<EntityList>>(2)->getValues().size(), 4u);
}

TEST_F(AssembledResultTest, ColumnsWithoutGatheredValuesAreRefused) {
    const auto refused = [&]<class C>(uint16_t code) {
        // Source and destination are of the same class, so what is refused is the class and not a
        // mismatch between the two.
        C* src = memory->pool<C>().alloc();
        C* dst = memory->pool<C>().alloc();
        EXPECT_THROW_EXACT(appendColumnValues(src, dst, nullptr), FatalException,
                           "Can not check result for column of kind " + std::to_string(code));
    };
    refused.operator()<ColumnVector<std::vector<ID<unsigned long, 0>>>>(270);
    refused.operator()<ColumnVector<PropertyType>>(283);
    refused.operator()<ColumnVector<ListView>>(312);
    refused.operator()<ColumnVector<ListElementView>>(313);
    // takeBatch accepts this class, but a constant has no rows to append.
    refused.operator()<ColumnConst<long>>(519);
    refused.operator()<ColumnSet<ID<unsigned long, 1>>>(780);
    refused.operator()<ColumnMask>(1024);
    refused.operator()<ColumnStringTable>(1280);
}

TEST_F(AssembledResultTest, ValuesAreNeverAppendedToAColumnOfAnotherClass) {
    // The two classes differ just in the sign of their numbers, which is enough to make them
    // different kinds.
    auto* src = memory->pool<ColumnVector<long>>().alloc();
    auto* dst = memory->pool<ColumnVector<unsigned long>>().alloc();
    src->getValues() = {1};
    EXPECT_ASSERTION(appendColumnValues(src, dst, nullptr), "src->getKind() == dst->getKind()", kAssemblySource,
                     "Appending a column of kind 263 to one of kind 264");
    EXPECT_TRUE(dst->getValues().empty());
}

// A previous result's storage, given back to the recycler, takes a later result's rows: a result
// that grows batch by batch writes into pages in place instead of doubling fresh storage, and the
// storage it leaves behind (the first batch's) and a later batch's copied storage are kept for the
// decoding of the next batches and results.
TEST_F(AssembledResultTest, LaterBatchesGrowIntoTheLargestSpareAndEveryBatchsStorageIsKept) {
    // The storage of one batch is exactly the smallest that the recycler keeps.
    constexpr size_t batchRows = StorageRecycler::minSpareBytes / sizeof(long);
    StorageRecycler recycler;
    // The largest spare is given back second, so taking simply the first or the last one would not
    // pass.
    for (size_t capacity : {4 * batchRows, 16 * batchRows, 2 * batchRows}) {
        std::vector<long> spare;
        spare.reserve(capacity);
        recycler.giveBack(std::move(spare));
    }
    auto* first = memory->pool<ColumnVector<long>>().alloc();
    auto* second = memory->pool<ColumnVector<long>>().alloc();
    auto* dst = memory->pool<ColumnVector<long>>().alloc();
    first->getValues().resize(batchRows);
    std::iota(first->getValues().begin(), first->getValues().end(), 0);
    const long* firstStorage = first->getValues().data();
    second->getValues().assign(batchRows, -1);
    const long* secondStorage = second->getValues().data();

    // The destination is still empty, so it takes the source's storage and needs no spare.
    appendColumnValues(first, dst, &recycler);
    EXPECT_EQ(dst->getValues().data(), firstStorage) << "the first batch hands its storage over";
    // The destination is full now, so its rows move to a spare and these are added behind them.
    appendColumnValues(second, dst, &recycler);

    const std::vector<long>& values = dst->getValues();
    EXPECT_EQ(values.capacity(), 16 * batchRows) << "the largest spare takes the rows";
    ASSERT_EQ(values.size(), 2 * batchRows);
    // The two rows on either side of the seam between the batches.
    EXPECT_EQ(values[batchRows - 1], static_cast<long>(batchRows - 1));
    EXPECT_EQ(values[batchRows], -1);
    EXPECT_TRUE(second->getValues().empty());
    // Three spares were given; one now holds the rows, and the storage of both batches has joined
    // the rest: 3 - 1 + 2.
    EXPECT_EQ(recycler.spareCount(), 4u);
    // What the next result's first two batches take: the storage of this result's two batches.
    std::vector<long> next;
    std::vector<long> after;
    // The spares hold 4, 2, 1 and 1 times batchRows; a request for batchRows gets the ones that
    // fit exactly and leaves the larger ones.
    ASSERT_TRUE(recycler.takeSpare(next, batchRows));
    ASSERT_TRUE(recycler.takeSpare(after, batchRows));
    EXPECT_EQ(next.data(), firstStorage);
    EXPECT_EQ(after.data(), secondStorage);
}

}  // namespace
