/*
 * Reads single members of a JSON object into C++ values. The get_json_data overloads share one
 * pattern: look the member up, return early when it is undefined, test its JSON type, and only
 * then write the target. Numbers arrive as doubles and pass through one of three free conversions,
 * which check ranges before casting because an out-of-range cast to an integer is undefined in
 * C++. The functions keep no state, so calls may come in any order.
 */
#include "server/protocol/json_getters.h"

#include <cmath>
#include <limits>

namespace Korvalith::QVR::Utils {

namespace {

// The member, or an undefined value when the object has none.
QJsonValue member(const QJsonObject& object, const std::string& key) {
    // The length is passed along, so a NUL inside the key does not cut the lookup short.
    return object.value(QString::fromUtf8(key.data(), int(key.size())));
}

} // namespace

int32_t wholeInt32(double number) {
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // gives 0.
    if (!(number >= double(std::numeric_limits<int32_t>::min()) &&
          number <= double(std::numeric_limits<int32_t>::max())))
        return 0;
    // 7.0 gives 7, while 7.5 differs from its truncation and gives 0 rather than 7.
    return std::trunc(number) == number ? int32_t(number) : 0;
}

float nearestFloat(double number) {
    // Beyond the float range the conversion is not defined by the language;
    // IEEE rounding gives the infinity of the same sign.
    constexpr double kFloatMax = double(std::numeric_limits<float>::max());
    if (number > kFloatMax) return std::numeric_limits<float>::infinity();
    if (number < -kFloatMax) return -std::numeric_limits<float>::infinity();
    // NaN fails both tests above and reaches this cast, which keeps it NaN.
    return float(number);
}

uint32_t low32OfTruncated(double number) {
    if (std::isnan(number)) return 0;
    // 2^63 is the first double above the 64-bit range.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    // -1 gives 4294967295 and 4294967297 gives 1. Saturation shows in the low bits too: 1e300 ends
    // as 4294967295, -1e300 as 0.
    int64_t whole;
    if (number >= kTwoPow63)
        whole = std::numeric_limits<int64_t>::max();
    else if (number < -kTwoPow63)
        whole = std::numeric_limits<int64_t>::min();
    else
        whole = int64_t(number);
    return uint32_t(uint64_t(whole));
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, bool& target) {
    const QJsonValue value = member(object, key);
    // JSON null is a present value, not an undefined one, so it goes on to the type check and
    // gives 3.
    if (value.isUndefined()) return kJsonMissing;
    if (!value.isBool()) return kJsonMistyped;
    target = value.toBool();
    return kJsonFound;
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, int32_t& target) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined()) return kJsonMissing;
    if (!value.isDouble()) return kJsonMistyped;
    target = wholeInt32(value.toDouble());
    return kJsonFound;
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, uint32_t& target) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined()) return kJsonMissing;
    if (!value.isDouble()) return kJsonMistyped;
    target = low32OfTruncated(value.toDouble());
    return kJsonFound;
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, float& target) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined()) return kJsonMissing;
    if (!value.isDouble()) return kJsonMistyped;
    target = nearestFloat(value.toDouble());
    return kJsonFound;
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, QJsonArray& target) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined()) return kJsonMissing;
    if (!value.isArray()) return kJsonMistyped;
    target = value.toArray();
    return kJsonFound;
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, QJsonObject& target) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined()) return kJsonMissing;
    // A mismatch still overwrites the target; only a missing member leaves it as it was.
    target = value.isObject() ? value.toObject() : QJsonObject();
    return kJsonFound;
}

int32_t get_json_data(const QJsonObject& object, const std::string& key, std::string& target) {
    const QJsonValue value = member(object, key);
    if (value.isUndefined()) return kJsonMissing;
    if (!value.isString()) return kJsonMistyped;
    target = value.toString().toStdString();
    return kJsonFound;
}

} // namespace Korvalith::QVR::Utils
