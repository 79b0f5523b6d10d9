/*
 * Splits a message into its type, operation number and data, and builds the reply objects and
 * texts used for answers. Decoding goes from the duplicate-name check through the parser to the
 * three members in a fixed order. The first failure fills the reply and returns decode_error_type
 * in place of a type. Callers test for that value before they use any of the outputs.
 */
#include "server/protocol/envelope.h"

#include "server/app/result_codes.h"
#include "server/protocol/duplicate_keys.h"
#include "server/protocol/json_getters.h"
#include "server/protocol/message_types.h"

#include <QJsonDocument>

#include <cstring>
#include <exception>

namespace Korvalith::QVR {

namespace {

// The getter's own code becomes the reply's result, so the client sees it beside the name of the
// key.
QJsonObject keyError(int32_t code, const char* key) {
    return Utils::set_response(code, std::string("Error with key [") + key + "]");
}

std::string decodeEnvelope(const QByteArray& bytes, int32_t& op, QJsonObject& data, QJsonObject& reply) {
    QJsonParseError error{};
    // A repeated member name is refused before the parser sees it (it would
    // leak the container the repetition replaces).
    const QJsonDocument document = hasDuplicateKey(bytes) ? QJsonDocument() : QJsonDocument::fromJson(bytes, &error);
    // After a repeated name the parser has not run and `error` still says NoError; the null
    // document is what brings that case here.
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        reply = Utils::set_response(kReplyFailure, "Message is not in JSON format");
        return decode_error_type;
    }
    // A top-level array counts as an empty object.
    const QJsonObject envelope = document.isObject() ? document.object() : QJsonObject();
    std::string type;
    // The order decides which key is reported when several are bad: an empty object, or a
    // top-level array, gives "Error with key [type]".
    if (int32_t code = Utils::get_json_data(envelope, "type", type); code != Utils::kJsonFound) {
        reply = keyError(code, "type");
        return decode_error_type;
    }
    if (int32_t code = Utils::get_json_data(envelope, "op", op); code != Utils::kJsonFound) {
        reply = keyError(code, "op");
        return decode_error_type;
    }
    // By now `op` has already been written, so a failure here leaves it changed; only the returned
    // type tells whether the outputs may be used.
    if (int32_t code = Utils::get_json_data(envelope, "data", data); code != Utils::kJsonFound) {
        reply = keyError(code, "data");
        return decode_error_type;
    }
    return type;
}

} // namespace

std::string decodeMessage(const QByteArray& bytes, int32_t& op, QJsonObject& data, QJsonObject& reply) {
    try {
        return decodeEnvelope(bytes, op, data, reply);
    } catch (const std::exception&) {
        reply = Utils::set_response(kReplyFailure, "Unknown error in message");
        return decode_error_type;
    }
}

namespace Utils {

QJsonObject set_response(int32_t code, const std::string& text) {
    QJsonObject reply;
    reply.insert("result", code);
    // The length is taken up to the first zero byte, so a text with one inside is cut there. The
    // bytes are read as UTF-8.
    reply.insert("message", QString::fromUtf8(text.c_str(), int(std::strlen(text.c_str()))));
    return reply;
}

// Returns string literals, which the caller need not free or copy. FileNotRead and KvxarNotFound
// share one text, so a client cannot tell them apart. A new result code needs a case here, or it
// gets the default text.
const char* errorText(int32_t code) {
    switch (code) {
    case Result::Unavailable: return "QVR is unavailable";
    case Result::AppNotFound: return "App client cannot be found";
    case Result::AppExists: return "App has already been added";
    case Result::KvxarOpInvalid: return "Kvxar operation is invalid";
    case Result::FileNotRead: return "Kvxar file not found";
    case Result::FileEmpty: return "Kvxar file is empty";
    case Result::FileInvalid: return "Kvxar file is invalid";
    case Result::KvxarNotFound: return "Kvxar file not found";
    case Result::DuplicateMismatch: return "Kvxar duplicate failed due to inconsistencies";
    case Result::InputNotFound: return "Kvxar update failed, input not found";
    case Result::GraphOutOfRange: return "Kvxar graph index is out of range";
    case Result::ValueMismatch: return "Kvxar update failed, value does not fit the input";
    case Result::NoRenderEngine: return "Kvxar render failed, no render engine is loaded";
    case Result::EndpointMismatch: return "Kvxar render failed, notification endpoint is not the app's";
    case Result::PresetInvalid: return "Kvxar preset is invalid";
    case Result::OutputNotFound: return "Kvxar render failed, output not found";
    case Result::OutputPathTooLong: return "Kvxar render failed, output path is too long";
    case Result::FormatNotWritable: return "Kvxar render failed, output format cannot be written";
    case Result::NotificationsWaiting: return "Kvxar render refused, too many notifications are waiting";
    case Result::FileTooLarge: return "Kvxar file is too large";
    case Result::BitDepthUnknown: return "Kvxar render failed, bit depth must be 8, 16 or 32";
    case Result::ImageNotRead: return "Kvxar update failed, image cannot be read";
    default: return "An unknown error happened while removing the app";
    }
}

// The operation's code does not reach the client: the result is kReplyFailure for every code, and
// only the text differs.
QJsonObject error_handle(int32_t code) { return set_response(kReplyFailure, errorText(code)); }

// The compact form has no line breaks or padding between members.
QByteArray replyBytes(const QJsonObject& reply) { return QJsonDocument(reply).toJson(QJsonDocument::Compact); }

} // namespace Utils

} // namespace Korvalith::QVR
