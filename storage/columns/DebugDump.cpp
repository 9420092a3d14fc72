// Diagnostic texts of column values.
#include "storage/columns/DebugDump.h"

#include "errors/KorvelException.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace db {

namespace {

// Copies the value that follows the one-byte tag into a properly aligned local. T must be the type
// the tag stands for, as nothing here checks it. For std::string_view and ListView only the view
// itself is copied, so the characters or elements it points to must still be alive.
template <class T>
T readRecordValue(ListElementView element) {
    T value;
    // Records are packed without alignment.
    std::memcpy(&value, element.record + 1, sizeof(T));
    return value;
}

// Defined for every double: NaN gives 0, values beyond the 64-bit range saturate, and negative
// values keep the bits of their truncated signed value, like a dumped `long`.
unsigned long truncateToDumpNumber(double value) {
    // Both limits are powers of two and therefore exact as doubles. The largest unsigned long,
    // 2^64 - 1, is not: it would round up to 2^64.
    constexpr double twoTo63 = 9223372036854775808.0;
    constexpr double twoTo64 = 18446744073709551616.0;
    // NaN fails every comparison below and would otherwise reach the last cast, which is undefined
    // for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= twoTo64) {
        return std::numeric_limits<unsigned long>::max();
    }
    if (value >= 0) {
        return static_cast<unsigned long>(value);
    }
    // Converting a double outside the target's range is undefined, so values at or below -2^63 are
    // settled here and give 9223372036854775808.
    if (value <= -twoTo63) {
        return static_cast<unsigned long>(std::numeric_limits<long>::min());
    }
    // The step through long is needed because a negative double such as -1.5 has no defined direct
    // conversion to unsigned. It truncates to -1, which becomes 18446744073709551615.
    return static_cast<unsigned long>(static_cast<long>(value));
}

// Declared early because the dump overload for an element calls it, while its definition calls
// dump again for nested lists.
void writeListElement(std::ostream& out, ListElementView element);

}  // namespace

void DebugDump::dump(std::ostream& out, std::string_view text) { out << text << '\n'; }

void DebugDump::dump(std::ostream& out, const std::string& text) { out << text << '\n'; }

void DebugDump::dumpString(std::ostream& out, const std::string& text) { out << text << '\n'; }

void DebugDump::dumpImpl(std::ostream& out, unsigned long value) { out << value << '\n'; }

void DebugDump::dumpNull(std::ostream& out) { out << "null\n"; }

void DebugDump::dump(std::ostream& out, long value) { dumpImpl(out, static_cast<unsigned long>(value)); }

void DebugDump::dump(std::ostream& out, unsigned long value) { dumpImpl(out, value); }

void DebugDump::dump(std::ostream& out, double value) { dumpImpl(out, truncateToDumpNumber(value)); }

// Prints the stored byte, not its truth value: a byte of 2 gives "2".
void DebugDump::dump(std::ostream& out, CustomBool value) { dumpImpl(out, value.getByte()); }

void DebugDump::dump(std::ostream& out, ValueType value) {
    dumpImpl(out, static_cast<unsigned long>(value));
}

void DebugDump::dump(std::ostream& out, PropertyType value) { dumpImpl(out, value.typeId); }

void DebugDump::dump(std::ostream& out, PropertyNull) { dumpNull(out); }

void DebugDump::dump(std::ostream& out, TemplateCommitHash<1> value) { dumpImpl(out, value.getValue()); }

// Prints the address in decimal and never reads the object, whose class is only declared here.
void DebugDump::dump(std::ostream& out, const CommitBuilder* value) {
    dumpImpl(out, reinterpret_cast<unsigned long>(value));
}

void DebugDump::dump(std::ostream& out, const Change* value) {
    dumpImpl(out, reinterpret_cast<unsigned long>(value));
}

void DebugDump::dump(std::ostream&, std::span<const float>) {}

void DebugDump::dump(std::ostream&, const EntityList&) {}

void DebugDump::dump(std::ostream&, const std::vector<ID<unsigned long, 0>>&) {}

void DebugDump::dump(std::ostream& out, ListView list) {
    if (list.count == 0) {
        out << "[]\n";
        return;
    }
    out << '[';
    for (uint64_t i = 0; i < list.count; ++i) {
        if (i > 0) {
            out << ", ";
        }
        // Separators do not depend on the element's text: 1, an embedding and 2 give "[1, , 2]".
        dump(out, list.elements[i], true);
    }
    out << "]\n";
}

void DebugDump::dump(std::ostream& out, ListElementView element, bool inList) {
    if (!inList) {
        writeListElement(out, element);
        return;
    }
    // The writers end their text with a newline, so the element is rendered apart, where that
    // newline can be removed before the text joins the list line.
    std::ostringstream rendered;
    writeListElement(rendered, element);
    std::string text = std::move(rendered).str();
    // An embedding renders as empty text, on which back() would be undefined. Just one newline is
    // removed, so a string element that ends in its own newline keeps it.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    out << text;
}

namespace {

// The element's text with its trailing "\n"; embeddings have no text.
void writeListElement(std::ostream& out, ListElementView element) {
    switch (static_cast<ListBufferTypeTag>(element.record[0])) {
        // Both integer types share one path because the output is unsigned anyway: an Int64 of -1
        // prints as 18446744073709551615, as dump(long) does.
        case ListBufferTypeTag::Int64:
        case ListBufferTypeTag::UInt64:
            return DebugDump::dumpImpl(out, readRecordValue<unsigned long>(element));
        case ListBufferTypeTag::Double:
            return DebugDump::dump(out, readRecordValue<double>(element));
        case ListBufferTypeTag::Bool:
            return DebugDump::dump(out, readRecordValue<CustomBool>(element));
        case ListBufferTypeTag::StringView:
            return DebugDump::dump(out, readRecordValue<std::string_view>(element));
        case ListBufferTypeTag::Embedding:
            return;
        // Recurses once per nesting level; the inner list's closing newline is removed by the
        // element dump that called this.
        case ListBufferTypeTag::List:
            return DebugDump::dump(out, readRecordValue<ListView>(element));
    }
    // Reached only by a tag without a case, since each case returns. Inside a list, the "[" and
    // the earlier elements are already in the output by then.
    throw FatalException("Unknown ListBufferTypeTag.");
}

}  // namespace

}  // namespace db
