/*
 * Searches the kIOTypes table by word or by type and turns a missing row into a fallback value, so
 * callers may pass unknown words and types.
 */
#include "framework/core/io_type.h"

namespace Vantorel {

// The match is exact and case-sensitive: "float2" finds its row, "Float2" gives null.
const IOTypeInfo* findIOType(std::string_view word) {
    for (const IOTypeInfo& row : kIOTypes)
        if (word == row.word) return &row;
    return nullptr;
}

KorvalithIOType ioTypeOf(std::string_view word) {
    const IOTypeInfo* row = findIOType(word);
    return row != nullptr ? row->type : kUnknownIOType;
}

const char* ioTypeWord(KorvalithIOType type) {
    const IOTypeInfo* row = findIOType(type);
    return row != nullptr ? row->word : "unknown";
}

unsigned int getComponentsCount(KorvalithIOType type) {
    const IOTypeInfo* row = findIOType(type);
    return row != nullptr ? row->components : 0;
}

bool isFloatType(KorvalithIOType type) {
    const IOTypeInfo* row = findIOType(type);
    return row != nullptr && row->isFloat;
}

} // namespace Vantorel
