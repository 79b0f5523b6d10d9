// The request and reply envelopes: decoding "type", "op" and "data" from
// the bytes of one request, and the reply objects with their result codes
// and texts.
#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>
#include <string>

namespace Korvalith::QVR {

// Reply result codes.
inline constexpr int32_t kReplySuccess = 0;
inline constexpr int32_t kReplyFailure = 1;     // not JSON, unknown kind or op, or the operation failed
inline constexpr int32_t kReplyMissingKey = 2;  // a member or section field is absent
inline constexpr int32_t kReplyMistypedKey = 3; // "type" or "op" of the wrong JSON type

// Returns the request's "type" text, or decode_error_type once `reply`
// holds the error reply. Catches the standard exception family.
std::string decodeMessage(const QByteArray& bytes, int32_t& op, QJsonObject& data, QJsonObject& reply);

namespace Utils {
// {"result": code, "message": text up to its first NUL}.
QJsonObject set_response(int32_t code, const std::string& text);
// Result 1 with the text of an operation's non-zero code.
QJsonObject error_handle(int32_t code);
const char* errorText(int32_t code);
// Compact JSON text of a reply (members in ascending key order).
QByteArray replyBytes(const QJsonObject& reply);
} // namespace Utils

} // namespace Korvalith::QVR
