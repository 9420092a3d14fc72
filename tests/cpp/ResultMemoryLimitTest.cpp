// Tests of the account of a result's memory against max_result_bytes.
#include "net/korvel_proto_client/ResultMemoryLimit.h"
#include "storage/columns/ColumnTypes.h"
#include "storage/columns/LocalMemory.h"
#include "storage/dataframe/Dataframe.h"
#include "storage/dataframe/DataframeManager.h"
#include "storage/dataframe/NamedColumn.h"
#include "tests/cpp/ExpectThrow.h"

#include <gtest/gtest.h>

namespace {

using net::proto::ResultMemoryLimit;

// A dataframe of one long vector column of `capacity` reserved values.
class OneColumn {
public:
    explicit OneColumn(size_t capacity) {
        auto* column = _memory.pool<db::ColumnVector<long>>().alloc();
        // Only storage is reserved and no value is added, so the 800 bytes that the tests expect
        // for 100 longs come from the capacity, not the size.
        column->getValues().reserve(capacity);
        _df.addColumn(db::NamedColumn::create(&_manager, column, _manager.allocTag()));
    }
    const db::Dataframe& df() const { return _df; }

private:
    // The dataframe is declared last and so destroyed first, before the manager and the memory
    // that its column came from.
    db::LocalMemory _memory;
    db::DataframeManager _manager;
    db::Dataframe _df;
};

TEST(ResultMemoryLimit, CountsStorageTwiceTheBytesReceivedAndTheConversion) {
    const OneColumn batch(100);
    ResultMemoryLimit limit;
    limit.start(10'000);
    limit.addReceived(1000, batch.df());
    EXPECT_EQ(limit.bytes(), 2 * 1000 + 800);
    // A second receipt for the same batch adds up the received bytes, 1000 + 500, but replaces the
    // storage figure: 800 is counted once, not 1600.
    limit.addReceived(500, batch.df());
    EXPECT_EQ(limit.bytes(), 2 * 1500 + 800);
    const OneColumn gathered(300);
    // Gathering puts the 2400 bytes of the gathered dataframe in place of the batch's 800.
    limit.gatherBatch(gathered.df());
    EXPECT_EQ(limit.bytes(), 2 * 1500 + 2400);
    limit.addConverted(4000);
    EXPECT_EQ(limit.bytes(), 2 * 1500 + 2400 + 4000);
    // The account stands at 3000 + 2400 + 4000 = 9400, so 601 more makes 10001, one byte past the
    // limit.
    EXPECT_THROW_EXACT(limit.addConverted(601), ResultTooLargeException,
                       "The result needs more memory than max_result_bytes allows: at least 10001 bytes, limit 10000");
}

TEST(ResultMemoryLimit, ADroppedBatchStopsCountingAndWithoutALimitNothingCounts) {
    const OneColumn batch(100);
    ResultMemoryLimit limit;
    limit.start(2000);
    limit.addReceived(500, batch.df());
    limit.dropBatch();
    EXPECT_EQ(limit.bytes(), 0u);
    // Dropping the batch also cleared its received bytes. Had they stayed, this call would reach 2
    // * 1000 + 800 = 2800 and pass the limit of 2000.
    limit.addReceived(500, batch.df());
    EXPECT_EQ(limit.bytes(), 1800u);

    // Starting again resets the account, and with no limit later additions leave it at zero.
    limit.start(std::nullopt);
    limit.addReceived(1'000'000, batch.df());
    limit.addConverted(1'000'000);
    EXPECT_EQ(limit.bytes(), 0u);
}

}  // namespace
