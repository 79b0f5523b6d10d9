/*
 * Takes a request's bytes through decoding, the lookup of its kind and row, section reading and
 * validation to the row's handler, and turns the handler's result code into a reply. Each stage
 * that fails answers at once and stops the rest. A shared Answer travels along the whole path,
 * because the handler's callback may fire after the call has returned, and it lets only the first
 * reply through.
 */
#include "server/protocol/dispatch.h"

#include "server/app/result_codes.h"
#include "server/protocol/envelope.h"
#include "server/protocol/message_types.h"
#include "server/protocol/request_table.h"
#include "server/protocol/section_readers.h"

#include <memory>
#include <unordered_map>
#include <optional>

namespace Korvalith::QVR {

namespace {

QJsonObject unknownError() { return Utils::set_response(kReplyFailure, "Unknown error in message"); }

// Hands the reply on once, whichever comes first: the operation's answer
// or the failure that cut the request short.
class Answer {
public:
    explicit Answer(ReplyDone done) : done_(std::move(done)) {}
    void give(const Dispatched& dispatched) {
        if (given_) return;
        // Set before the call, so that if done_ throws and the catch in dispatchRequest gives an
        // error reply, that second one is dropped. The flag has no lock: the calls must not come
        // from two threads at once.
        given_ = true;
        done_(dispatched);
    }
    void give(const QJsonObject& reply) { give(Dispatched{reply, {}, false}); }

private:
    ReplyDone done_;
    bool given_ = false;
};

// `sections` is a set of bits from the request's row. A section whose bit is clear is not read and
// keeps the default it has in Request.
void readSections(uint8_t sections, const QJsonObject& data, Request& request) {
    if (sections & kAppSection) request.app = Parser::app_get(data);
    if (sections & kKvxarSection) request.kvxar = Parser::kvxar_get(data);
    if (sections & kInputSection) request.input = Parser::input_get(data);
    if (sections & kRenderSection) request.render = Parser::render_get(data);
    if (sections & kPresetSection) request.preset = Parser::preset_get(data);
}

// The first failing validator's reply; empty when every one passes.
QJsonObject validate(const RequestRow& row, Request& request) {
    std::string message;
    for (Validator validator : row.validators) {
        // The row's validator array may be filled only in part; the first null ends it.
        if (validator == nullptr) break;
        if (const int32_t code = validator(request, message); code != DataIn::kValid)
            return Utils::set_response(code, message);
    }
    // An empty object can stand for "passed" because set_response puts two members into every
    // refusal.
    return QJsonObject();
}

// The success reply of a row without a body, object and text, made once
// per thread: it depends on the row alone.
const Dispatched& fixedSuccess(const RequestRow& row) {
    // Keyed by the row's address, so rows must stay in place as long as the thread runs. Being per
    // thread it needs no lock, and the returned reference survives later insertions, since a
    // rehash does not move the map's elements.
    thread_local std::unordered_map<const RequestRow*, Dispatched> made;
    const auto found = made.find(&row);
    if (found != made.end()) return found->second;
    const QJsonObject reply = Utils::set_response(kReplySuccess, row.success);
    return made.emplace(&row, Dispatched{reply, Utils::replyBytes(reply), false}).first->second;
}

void replyOf(const RequestRow& row, const Request& request, int32_t code, Dispatched& dispatched) {
    // Tested before the general failure branch, which would otherwise look this code up as an
    // ordinary result.
    if (code == kOperationThrew) {
        dispatched.reply = unknownError();
    } else if (code != Result::Success) {
        dispatched.reply = Utils::error_handle(code);
    } else if (row.body == nullptr) {
        const Dispatched& fixed = fixedSuccess(row);
        dispatched.reply = fixed.reply;
        dispatched.bytes = fixed.bytes;
    } else {
        dispatched.reply = Utils::set_response(kReplySuccess, row.success);
        dispatched.reply.insert("data", row.body(request));
    }
}

void run(const RequestRow& row, const QJsonObject& data, ConnectionId connection,
         const std::shared_ptr<Answer>& answer) {
    // Shared because the callback below uses the request after run may have returned. The row is
    // captured by reference and must outlive the callback too.
    auto request = std::make_shared<Request>();
    request->connection = connection;
    readSections(row.sections, data, *request);
    if (const QJsonObject refused = validate(row, *request); !refused.isEmpty()) return answer->give(refused);
    row.handler(*request, [&row, request, answer](int32_t code) {
        Dispatched dispatched;
        // When the callback runs late, the catch in dispatchRequest is no longer on the stack, so
        // a failure in making the reply has to be answered here.
        try {
            replyOf(row, *request, code, dispatched);
        } catch (...) {
            dispatched.reply = unknownError();
            // Bytes copied before the failure would contradict the error object.
            dispatched.bytes.clear();
        }
        dispatched.quitOnDisconnect = request->quitOnDisconnect;
        answer->give(dispatched);
    });
}

void dispatchDecoded(const QByteArray& bytes, ConnectionId connection, const std::shared_ptr<Answer>& answer) {
    int32_t op = 0;
    QJsonObject data;
    QJsonObject reply;
    const std::string type = decodeMessage(bytes, op, data, reply);
    if (type == decode_error_type) return answer->give(reply);
    const MessageKind* kind = findKind(type);
    if (kind == nullptr) return answer->give(Utils::set_response(kReplyFailure, "Unknown message type"));
    const RequestRow* row = findRow(*kind, op);
    if (row == nullptr) return answer->give(Utils::set_response(kReplyFailure, kind->unknownOperation));
    run(*row, data, connection, answer);
}

} // namespace

void dispatchRequest(const QByteArray& bytes, ConnectionId connection, ReplyDone done) {
    const auto answer = std::make_shared<Answer>(std::move(done));
    try {
        dispatchDecoded(bytes, connection, answer);
    } catch (...) {
        answer->give(unknownError());
    }
}

Dispatched dispatchRequest(const QByteArray& bytes, ConnectionId connection) {
    // Shared with the answer, which may outlive this call.
    const auto answered = std::make_shared<std::optional<Dispatched>>();
    dispatchRequest(bytes, connection, [answered](const Dispatched& dispatched) { *answered = dispatched; });
    // Still empty if the handler kept its callback for later.
    return answered->value_or(Dispatched{unknownError(), {}, false});
}

} // namespace Korvalith::QVR
