// Tests of the I/O vector cursor behind partial sends and scatter reads.
#include "net/korvel_proto_client/IovecCursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net::proto {
namespace {

TEST(IovecCursor, PartialTransfersResumeWhereTheyStopped) {
    struct Case {
        size_t headLen;
        size_t bodyLen;
        std::vector<size_t> steps;
        size_t remainingVectors;
        size_t offsetInCurrent;  // bytes already taken from the current vector
    };
    const Case cases[] = {
        {10, 20, {3}, 2, 3},          // part of the head
        {10, 20, {3, 7}, 1, 0},       // the rest of the head
        {10, 20, {10}, 1, 0},         // exactly the head
        {10, 20, {12}, 1, 2},         // head and part of the body in one call
        {10, 20, {12, 5, 1}, 1, 8},   // several partial body transfers
        {10, 20, {30}, 0, 0},         // everything at once
        {10, 0, {10}, 0, 0},          // empty body: done after the head
        {0, 5, {}, 1, 0},             // empty first vector is passed over from the start
        {0, 0, {}, 0, 0},
    };
    for (const Case& c : cases) {
        std::string head(c.headLen, 'h');
        std::string body(c.bodyLen, 'b');
        iovec vectors[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
        IovecCursor cursor(vectors);
        for (size_t step : c.steps) {
            cursor.advance(step);
        }
        ASSERT_EQ(cursor.remainingCount(), c.remainingVectors) << c.headLen << "/" << c.bodyLen;
        EXPECT_EQ(cursor.done(), c.remainingVectors == 0);
        if (c.remainingVectors > 0) {
            std::string& current = c.remainingVectors == 2 ? head : body;
            EXPECT_EQ(cursor.remaining()->iov_base, current.data() + c.offsetInCurrent);
            EXPECT_EQ(cursor.remaining()->iov_len, current.size() - c.offsetInCurrent);
        }
    }
}

TEST(IovecCursor, FillFromSpreadsBytesOverTheTargetsAndStopsWhenFull) {
    char header[5] = {};
    std::string payload(4, '.');
    iovec targets[2] = {{header, sizeof(header)}, {payload.data(), payload.size()}};
    IovecCursor cursor(targets);
    EXPECT_EQ(cursor.fillFrom("ABC", 3), 3u);
    EXPECT_EQ(cursor.fillFrom("DEFGHIJKLMN", 11), 6u);
    EXPECT_TRUE(cursor.done());
    EXPECT_EQ(std::string(header, 5), "ABCDE");
    EXPECT_EQ(payload, "FGHI");
    EXPECT_EQ(cursor.fillFrom("X", 1), 0u);
}

}  // namespace
}  // namespace net::proto
