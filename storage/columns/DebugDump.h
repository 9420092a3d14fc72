// Writers of the one-line diagnostic text of each column value type, used by the column dumps.
// Every writer ends its text with "\n", except those of types whose text is empty (embeddings,
// entity lists, identifier lists), which write nothing at all.
#pragma once

#include "storage/columns/InternalKind.h"

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class DebugDump {
public:
    DebugDump() = delete;

    static void dump(std::ostream& out, std::string_view text);
    static void dump(std::ostream& out, const std::string& text);
    static void dumpString(std::ostream& out, const std::string& text);
    // Every integer-like value and every double reaches the stream through this function.
    static void dumpImpl(std::ostream& out, unsigned long value);
    static void dumpNull(std::ostream& out);

    // A list: "[]" or "[" + elements separated by ", " + "]", then "\n".
    static void dump(std::ostream& out, ListView list);
    // One element by its tag; with `inList` the trailing "\n" is left out so that the element can
    // stand inside a list line. A tag above 6 throws FatalException "Unknown ListBufferTypeTag.".
    static void dump(std::ostream& out, ListElementView element, bool inList = false);

    // A signed value is written with the same bits as unsigned: -1 gives 18446744073709551615.
    static void dump(std::ostream& out, long value);
    static void dump(std::ostream& out, unsigned long value);
    // Truncated toward zero to an unsigned 64-bit integer.
    static void dump(std::ostream& out, double value);
    static void dump(std::ostream& out, CustomBool value);
    static void dump(std::ostream& out, ValueType value);
    static void dump(std::ostream& out, PropertyType value);
    static void dump(std::ostream& out, PropertyNull value);
    static void dump(std::ostream& out, TemplateCommitHash<1> value);
    static void dump(std::ostream& out, const CommitBuilder* value);
    static void dump(std::ostream& out, const Change* value);
    static void dump(std::ostream& out, std::span<const float> value);
    static void dump(std::ostream& out, const EntityList& value);
    static void dump(std::ostream& out, const std::vector<ID<unsigned long, 0>>& value);

    template <class T, int K>
    static void dump(std::ostream& out, ID<T, K> id) {
        dumpImpl(out, id.getValue());
    }

    template <class T>
    static void dump(std::ostream& out, const std::optional<T>& value) {
        if (value) {
            dump(out, *value);
        } else {
            dumpNull(out);
        }
    }
};

}  // namespace db
