// Typed reads of one member of a JSON object. Each returns 0 and stores the
// converted value, 2 when the member is missing, or 3 when its JSON type
// does not fit; on a non-zero code the target keeps its value.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <string>

namespace Korvalith::QVR::Utils {

inline constexpr int32_t kJsonFound = 0;
inline constexpr int32_t kJsonMissing = 2;
inline constexpr int32_t kJsonMistyped = 3;

int32_t get_json_data(const QJsonObject& object, const std::string& key, bool& target);
// A whole number within the 32-bit signed range as is; any other number 0.
int32_t get_json_data(const QJsonObject& object, const std::string& key, int32_t& target);
// Truncated toward zero to 64 bits (saturating; NaN 0), low 32 bits kept.
int32_t get_json_data(const QJsonObject& object, const std::string& key, uint32_t& target);
// The nearest single-precision value.
int32_t get_json_data(const QJsonObject& object, const std::string& key, float& target);
int32_t get_json_data(const QJsonObject& object, const std::string& key, QJsonArray& target);
// Never mistyped: a member that is not an object reads as the empty object.
int32_t get_json_data(const QJsonObject& object, const std::string& key, QJsonObject& target);
// UTF-8; the empty string is accepted.
int32_t get_json_data(const QJsonObject& object, const std::string& key, std::string& target);

// The conversions the getters apply to a JSON number, shared with the
// readers of array elements.
int32_t wholeInt32(double number);
uint32_t low32OfTruncated(double number);
float nearestFloat(double number);

} // namespace Korvalith::QVR::Utils
