#include "server/protocol/dispatch.h"

#include "server/app/api.h"
#include "server/app/result_codes.h"
#include "server/protocol/envelope.h"
#include "server/protocol/message_types.h"
#include "server/protocol/section_readers.h"

#include <exception>

namespace Korvalith::QVR {

namespace {


// The first failing validator's reply, or an empty object when all pass.
template <typename... Checks>
QJsonObject validate(Checks&&... checks) {
    std::string message;
    int32_t code = DataIn::kValid;
    ((code = code == DataIn::kValid ? checks(message) : code), ...);
    return code == DataIn::kValid ? QJsonObject() : Utils::set_response(code, message);
}

QJsonObject success(const char* message) { return Utils::set_response(kReplySuccess, message); }

QJsonObject outcome(int32_t code, const char* message) {
    return code == Result::Success ? success(message) : Utils::error_handle(code);
}

QJsonObject withData(QJsonObject reply, const QJsonObject& data) {
    reply.insert("data", data);
    return reply;
}

// --- system ----------------------------------------------------------------

Dispatched systemRequest(int32_t op, const QJsonObject& data, ConnectionId connection) {
    Dispatched result;
    if (op == 0) {
        const DataIn::App app = Parser::app_get(data);
        result.reply = validate([&](std::string& m) { return app.app_add_validate(m); });
        if (result.reply.isEmpty()) result.reply = outcome(API::app_add(app, connection), "App added correctly");
    } else if (op == 1) {
        const DataIn::App app = Parser::app_get(data);
        result.reply = validate([&](std::string& m) { return app.app_remove_validate(m); });
        if (!result.reply.isEmpty()) return result;
        int32_t appsLeft = 0;
        const int32_t code = API::app_remove(app, appsLeft, connection);
        result.quitOnDisconnect = appsLeft == 0;
        result.reply = outcome(code, "App removed correctly");
        if (code == Result::Success) result.reply = withData(result.reply, QJsonObject{{"active_apps", appsLeft}});
    } else if (op == 3) {
        if (!API::may_stop(connection)) {
            result.reply = Utils::error_handle(API::instance.load() == nullptr ? Result::Unavailable
                                                                               : Result::AppNotFound);
            return result;
        }
        result.quitOnDisconnect = true;
        result.reply = success("QVR stopped succesfully");
    } else {
        result.reply = Utils::set_response(kReplyFailure, "Unknown system message operation");
    }
    return result;
}

// --- package ---------------------------------------------------------------

QJsonObject packageAdd(const QJsonObject& data, ConnectionId connection) {
    const DataIn::App app = Parser::app_get(data);
    DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    QJsonObject reply = validate([&](std::string& m) { return app.kvxar_load_validate(m); },
                                 [&](std::string& m) { return kvxar.kvxar_load_validate(m); });
    if (!reply.isEmpty()) return reply;
    DataOut::Kvxar body;
    const int32_t code = API::kvxar_add(app, kvxar, body, connection);
    reply = outcome(code, "Kvxar added correctly");
    return code == Result::Success ? withData(reply, body.to_json()) : reply;
}

QJsonObject packageRemove(const QJsonObject& data, ConnectionId connection) {
    const DataIn::App app = Parser::app_get(data);
    const DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    const QJsonObject reply = validate([&](std::string& m) { return app.kvxar_remove_validate(m); },
                                       [&](std::string& m) { return kvxar.kvxar_remove_validate(m); });
    if (!reply.isEmpty()) return reply;
    return outcome(API::kvxar_remove(app, kvxar, connection), "Kvxar removed correctly");
}

QJsonObject packageUpdate(const QJsonObject& data, ConnectionId connection) {
    const DataIn::App app = Parser::app_get(data);
    const DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    const DataIn::Input input = Parser::input_get(data);
    QJsonObject reply = validate([&](std::string& m) { return app.kvxar_update_validate(m); },
                                 [&](std::string& m) { return kvxar.kvxar_update_validate(m); },
                                 [&](std::string& m) { return input.kvxar_update_validate(m); });
    if (!reply.isEmpty()) return reply;
    std::string presetText;
    DataOut::Graph body;
    const int32_t code = API::kvxar_update(app, kvxar, input, presetText, body, connection);
    reply = outcome(code, "Kvxar updated correctly");
    return code == Result::Success ? withData(reply, body.to_visibility_json(presetText)) : reply;
}

QJsonObject packageRender(const QJsonObject& data, ConnectionId connection) {
    const DataIn::App app = Parser::app_get(data);
    const DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    const DataIn::Render render = Parser::render_get(data);
    const QJsonObject reply = validate([&](std::string& m) { return app.kvxar_render_validate(m); },
                                       [&](std::string& m) { return kvxar.kvxar_render_validate(m); },
                                       [&](std::string& m) { return render.kvxar_render_validate(m); });
    if (!reply.isEmpty()) return reply;
    return outcome(API::kvxar_render(app, kvxar, render, connection), "Kvxar render queued");
}

QJsonObject packageRequest(int32_t op, const QJsonObject& data, ConnectionId connection) {
    switch (op) {
    case 0: return packageAdd(data, connection);
    case 1: return packageRemove(data, connection);
    case 2: return packageUpdate(data, connection);
    case 4: return packageRender(data, connection);
    default: return Utils::set_response(kReplyFailure, "Unknown kvxar message operation");
    }
}

// --- preset ----------------------------------------------------------------

QJsonObject presetCreate(const QJsonObject& data, ConnectionId connection) {
    const DataIn::App app = Parser::app_get(data);
    const DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    const DataIn::Preset preset = Parser::preset_get(data);
    QJsonObject reply = validate([&](std::string& m) { return app.preset_add_validate(m); },
                                 [&](std::string& m) { return kvxar.preset_add_validate(m); },
                                 [&](std::string& m) { return preset.preset_add_validate(m); });
    if (!reply.isEmpty()) return reply;
    DataOut::Preset body;
    const int32_t code = API::kvxar_preset_add(app, kvxar, preset, body, connection);
    reply = outcome(code, "Kvxar preset created correctly");
    return code == Result::Success ? withData(reply, body.to_json()) : reply;
}

QJsonObject presetLoad(const QJsonObject& data, ConnectionId connection) {
    const DataIn::App app = Parser::app_get(data);
    const DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    const DataIn::Preset preset = Parser::preset_get(data);
    QJsonObject reply = validate([&](std::string& m) { return app.preset_load_validate(m); },
                                 [&](std::string& m) { return kvxar.preset_load_validate(m); },
                                 [&](std::string& m) { return preset.preset_load_validate(m); });
    if (!reply.isEmpty()) return reply;
    DataOut::Graph body;
    const int32_t code = API::kvxar_preset_load(app, kvxar, preset, body, connection);
    reply = outcome(code, "Kvxar preset loaded correctly");
    return code == Result::Success ? withData(reply, body.to_json()) : reply;
}

QJsonObject presetRequest(int32_t op, const QJsonObject& data, ConnectionId connection) {
    if (op == 0) return presetCreate(data, connection);
    if (op == 5) return presetLoad(data, connection);
    return Utils::set_response(kReplyFailure, "Unknown preset message operation");
}

Dispatched dispatchDecoded(const QByteArray& bytes, ConnectionId connection) {
    int32_t op = 0;
    QJsonObject data;
    Dispatched result;
    const std::string type = decodeMessage(bytes, op, data, result.reply);
    if (type == decode_error_type) return result;
    if (type == system_message_type) return systemRequest(op, data, connection);
    if (type == kvxar_message_type)
        result.reply = packageRequest(op, data, connection);
    else if (type == preset_message_type)
        result.reply = presetRequest(op, data, connection);
    else
        result.reply = Utils::set_response(kReplyFailure, "Unknown message type");
    return result;
}

} // namespace

Dispatched dispatchRequest(const QByteArray& bytes, ConnectionId connection) {
    try {
        return dispatchDecoded(bytes, connection);
    } catch (...) {
        Dispatched failed;
        failed.reply = Utils::set_response(kReplyFailure, "Unknown error in message");
        return failed;
    }
}

} // namespace Korvalith::QVR
