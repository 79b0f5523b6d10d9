// libFuzzer target over the server's request intake: a client's byte
// stream, cut into reads of arbitrary sizes, goes through the request
// framer; every complete document through the envelope decoding; every
// decoded request through all the section readers and validators, as the
// dispatcher would read it for any operation.
//
// Input: byte 0 gives a count n (mod 8) of read sizes, the next n bytes the
// sizes (1 to 256, used in turn); the rest is the stream. n = 0 delivers
// the stream in one read.
//
// Invariants checked besides the sanitizers': the framer's pieces are the
// stream itself, in order, less the white space skipped before a piece, and
// what is still buffered is exactly the rest; a document piece opens and
// closes with a bracket and never exceeds the cap; a malformed piece holds
// no bracket that could open a document; every decoded request ends in a
// reply whose compact text parses back with an integer "result" and a
// string "message" (decoding errors and validation failures; the replies of
// operations carry fixed texts).
#include "server/protocol/envelope.h"
#include "server/protocol/message_types.h"
#include "server/protocol/request_framer.h"
#include "server/protocol/section_readers.h"
#include "tests/fuzz/fuzz_determinism.h"

#include <QHash>
#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Korvalith::QVR;

namespace {

// Small enough that hostile streams reach it quickly.
constexpr size_t kCap = 4096;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isJsonWhiteSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool opensDocument(char c) { return c == '{' || c == '['; }

// The reply's wire text parses back to an object with the two members
// every reply has.
void checkReply(const QJsonObject& reply) {
    const QJsonDocument parsed = QJsonDocument::fromJson(Utils::replyBytes(reply));
    check(parsed.isObject(), "a reply is one JSON object");
    const QJsonObject object = parsed.object();
    check(object.value("result").isDouble(), "a reply has a numeric \"result\"");
    const double result = object.value("result").toDouble();
    check(result == double(int32_t(result)), "\"result\" is an integer");
    check(object.value("message").isString(), "a reply has a string \"message\"");
}

// One validator's outcome as the dispatcher turns it into a reply.
void checkValidation(int32_t code, const std::string& message) {
    check(code == DataIn::kValid || code == DataIn::kInvalid, "a validator answers 0 or 2");
    if (code == DataIn::kValid) return;
    check(message.rfind("Error with key [", 0) == 0 && message.back() == ']', "a validator's message names a key");
    checkReply(Utils::set_response(code, message));
}

// Every section, read and judged by every validator of its record; each
// validator gets a fresh copy, since the package add's fills defaults.
void readAndValidate(const QJsonObject& data) {
    const DataIn::App app = Parser::app_get(data);
    const DataIn::Kvxar kvxar = Parser::kvxar_get(data);
    const DataIn::Input input = Parser::input_get(data);
    const DataIn::Render render = Parser::render_get(data);
    const DataIn::Preset preset = Parser::preset_get(data);
    check(kvxar.outputsize.empty() || kvxar.outputsize.size() == 2, "\"$outputsize\" has no entry or two");
    for (const auto& [identifier, output] : render.outputs)
        check(identifier == output.identifier, "outputs are stored under their identifier");

    std::string message;
    for (auto validate : {&DataIn::App::app_add_validate, &DataIn::App::app_remove_validate,
                          &DataIn::App::kvxar_load_validate, &DataIn::App::kvxar_remove_validate,
                          &DataIn::App::kvxar_update_validate, &DataIn::App::kvxar_render_validate,
                          &DataIn::App::preset_add_validate, &DataIn::App::preset_load_validate})
        checkValidation((app.*validate)(message), message);
    DataIn::Kvxar added = kvxar;
    const int32_t addCode = added.kvxar_load_validate(message);
    checkValidation(addCode, message);
    if (addCode == DataIn::kValid) check(added.outputsize.size() == 2 && added.normal_format != -1, "add defaults");
    for (auto validate : {&DataIn::Kvxar::kvxar_remove_validate, &DataIn::Kvxar::kvxar_update_validate,
                          &DataIn::Kvxar::kvxar_render_validate, &DataIn::Kvxar::preset_add_validate,
                          &DataIn::Kvxar::preset_load_validate})
        checkValidation((kvxar.*validate)(message), message);
    checkValidation(input.kvxar_update_validate(message), message);
    checkValidation(render.kvxar_render_validate(message), message);
    checkValidation(preset.preset_add_validate(message), message);
    checkValidation(preset.preset_load_validate(message), message);
}

void checkDocument(const QByteArray& bytes) {
    check(size_t(bytes.size()) <= kCap, "a document piece stays within the cap");
    check(opensDocument(bytes.front()) && (bytes.back() == '}' || bytes.back() == ']'),
          "a document piece is bracketed");
    int32_t op = 0;
    QJsonObject data, reply;
    const std::string type = decodeMessage(bytes, op, data, reply);
    if (type == decode_error_type) {
        // A request that names decode_error_type itself gets the empty
        // object.
        if (reply.isEmpty() && bytes.contains(decode_error_type)) return;
        checkReply(reply);
        const int result = reply.value("result").toInt();
        check(result >= 1 && result <= 3, "a decoding error answers 1, 2 or 3");
        return;
    }
    check(reply.isEmpty(), "a decoded request leaves the reply to its operation");
    readAndValidate(data);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Qt seeds its hash tables at random per process, and the order of
    // their entries shows in the readers' paths.
    if (korvalith::fuzz::deterministicRun()) qSetGlobalQHashSeed(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t sizeCount = std::min<size_t>(data[0] % 8, size - 1);
    std::vector<size_t> readSizes;
    for (size_t i = 0; i < sizeCount; ++i) readSizes.push_back(size_t(data[1 + i]) + 1);
    const uint8_t* stream = data + 1 + sizeCount;
    const size_t length = size - 1 - sizeCount;

    RequestFramer framer(kCap);
    size_t delivered = 0; // bytes of the stream appended so far
    size_t matched = 0;   // bytes of the stream the pieces account for
    size_t read = 0;
    while (delivered < length) {
        const size_t piece = readSizes.empty() ? length : std::min(readSizes[read++ % readSizes.size()], length - delivered);
        framer.append(QByteArray(reinterpret_cast<const char*>(stream + delivered), int(piece)));
        delivered += piece;
        for (;;) {
            RequestFramer::Piece next = framer.next();
            if (next.kind == RequestFramer::Kind::NeedMore) break;
            // The server closes the connection: nothing after it is read.
            if (next.kind == RequestFramer::Kind::Oversized) return 0;
            while (matched < delivered && isJsonWhiteSpace(stream[matched])) ++matched;
            const size_t bytes = size_t(next.bytes.size());
            check(bytes != 0 && bytes <= delivered - matched &&
                      std::memcmp(next.bytes.constData(), stream + matched, bytes) == 0,
                  "a piece is the next bytes of the stream");
            matched += bytes;
            if (next.kind == RequestFramer::Kind::Malformed) {
                for (char c : next.bytes) check(!opensDocument(c), "a malformed piece could open no document");
            } else {
                checkDocument(next.bytes);
            }
        }
    }
    // What the pieces did not take is exactly what the framer still holds,
    // white space before it aside.
    while (matched < length && isJsonWhiteSpace(stream[matched])) ++matched;
    check(framer.hasPartial() == (matched < length), "the framer holds the rest of the stream");
    return 0;
}
