// Conversions shared by every JSON body the server writes.
#pragma once

#include "framework/core/io_type.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Korvalith::QVR::Json {

// UTF-8 up to the text's first NUL, as the framework's C texts end.
inline QString text(const std::string& value) {
    return QString::fromUtf8(value.c_str(), int(std::strlen(value.c_str())));
}

// Truncated toward zero and saturated to the 32-bit range (NaN gives 0):
// integer values travel through single-precision floats, which hold every
// integer up to 2^24 exactly.
inline int32_t truncatedInt(float value) {
    if (std::isnan(value)) return 0;
    constexpr float kMin = float(std::numeric_limits<int32_t>::min());
    constexpr float kLimit = 2147483648.0f; // the first float above the range
    if (value < kMin) return std::numeric_limits<int32_t>::min();
    if (value >= kLimit) return std::numeric_limits<int32_t>::max();
    return int32_t(value);
}

// A numerical value by its type word: one number for "float" and "integer"
// (0 when there is none), an array for any other word; components of the
// integer types truncated to integers, all others widened to double.
inline QJsonValue numericalValue(const std::string& typeWord, const std::vector<float>& values) {
    const Vantorel::IOTypeInfo* type = Vantorel::findIOType(typeWord);
    const bool integers = type != nullptr && type->components != 0 && !type->isFloat;
    auto element = [&](float value) { return integers ? QJsonValue(truncatedInt(value)) : QJsonValue(double(value)); };
    if (type != nullptr && type->components == 1) return values.empty() ? QJsonValue(0) : element(values.front());
    QJsonArray array;
    for (float value : values) array.append(element(value));
    return array;
}

} // namespace Korvalith::QVR::Json
