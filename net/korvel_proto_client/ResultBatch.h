// One batch of a result as the transport hands it over.
#pragma once

namespace db {
class Dataframe;
}

namespace net::proto {

// Valid until the next call on the client that delivered it. The caller may take the columns'
// values (the batch is cleared before the next one is decoded).
struct ResultBatch {
    db::Dataframe* columns;
    // Whether any DATA byte arrived for the batch (a batch without one holds no decoded value).
    bool hasData;
    // Delivered by the END packet because the result had no BATCH_END.
    bool atEnd;
};

}  // namespace net::proto
