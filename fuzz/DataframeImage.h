// An exact byte image of a decoded dataframe's values, for comparing two decodings of the same
// bytes and for reading every byte that the columns reference.
#pragma once

#include <cstddef>
#include <string>

namespace db {
class Dataframe;
}

namespace fuzz {

struct DataframeImage {
    // Column classes, sizes and every value, byte for byte (floats and doubles as their bits).
    std::string bytes;
    // Rows of the vector columns plus the bytes of the variable-length values (texts, embeddings,
    // identifier lists, entity entries): each costs at least one received byte, so a decoding that
    // claims more than it received shows here.
    size_t decodedWeight = 0;
};

// Builds the image of every column; every column must be of a class that the decoder creates
// (else the check fails). Reads all values, so a view into freed memory shows under ASan.
DataframeImage imageOf(const db::Dataframe& df);

}  // namespace fuzz
