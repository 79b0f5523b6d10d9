/*
 * Maps a message kind and operation number to everything needed to serve it. findKind and findRow
 * look up static tables, whose rows name the sections, validators, handler, success text and body
 * writer. A Request carries the data between these steps: validators check its section records,
 * handlers pass them to the API and fill its reply records, and body writers turn those into JSON.
 * A handler finishes its changes to the Request before calling done, since done is what keeps the
 * Request alive.
 */
#include "server/protocol/request_table.h"

#include "server/app/api.h"
#include "server/app/result_codes.h"
#include "server/protocol/message_types.h"

#include <string_view>
#include <type_traits>

namespace Korvalith::QVR {

namespace {

// --- validators: a member of a section record, run on the request's copy --

template <typename Check>
struct RecordOf;
// Extracts the record type from a validator's member pointer, so a table row names only the
// method. This form matches const validators.
template <typename Record>
struct RecordOf<int32_t (Record::*)(std::string&) const> {
    using type = Record;
};
// Needed for Kvxar::kvxar_load_validate, which is not const because it fills defaults.
template <typename Record>
struct RecordOf<int32_t (Record::*)(std::string&)> {
    using type = Record;
};

template <typename Record>
Record& sectionOf(Request& request) {
    // The last branch has no test of its own, but a record type without a branch still fails to
    // compile, as a Preset cannot bind to its reference.
    if constexpr (std::is_same_v<Record, DataIn::App>) return request.app;
    else if constexpr (std::is_same_v<Record, DataIn::Kvxar>) return request.kvxar;
    else if constexpr (std::is_same_v<Record, DataIn::Input>) return request.input;
    else if constexpr (std::is_same_v<Record, DataIn::Render>) return request.render;
    else return request.preset;
}

// Turns a member pointer into a plain function that fits the Validator type, one instance per
// method. It works on the request's own record, not a copy of it, so the output size 10, 10 and
// normal format 1 filled in by the package-add check reach packageAdd.
template <auto Check>
int32_t check(Request& request, std::string& message) {
    using Record = typename RecordOf<decltype(Check)>::type;
    return (sectionOf<Record>(request).*Check)(message);
}

// --- handlers ------------------------------------------------------------

void appAdd(Request& request, OperationDone done) { done(API::app_add(request.app, request.connection)); }

void appRemove(Request& request, OperationDone done) {
    // app_remove sets appsLeft, which decides the quit flag below and is later written out by
    // appsLeftBody.
    const int32_t code = API::app_remove(request.app, request.appsLeft, request.connection);
    // Still 0 when no app is left, and when there is no engine object.
    request.quitOnDisconnect = request.appsLeft == 0;
    done(code);
}

// Nothing is shut down here; a permitted stop only sets the flag on the request. A refusal is
// Unavailable when there is no API instance and AppNotFound otherwise.
void stop(Request& request, OperationDone done) {
    if (!API::may_stop(request.connection))
        return done(API::instance.load() == nullptr ? Result::Unavailable : Result::AppNotFound);
    request.quitOnDisconnect = true;
    done(Result::Success);
}

// Answers once the package file has loaded (on a worker thread).
void packageAdd(Request& request, OperationDone done) {
    // This call can return before the work is done, while kvxarReply is still to be filled for
    // packageBody. Moving done along keeps the request alive until the answer.
    API::kvxar_add(request.app, request.kvxar, request.kvxarReply, request.connection, std::move(done));
}

void packageRemove(Request& request, OperationDone done) {
    done(API::kvxar_remove(request.app, request.kvxar, request.connection));
}

void packageUpdate(Request& request, OperationDone done) {
    done(API::kvxar_update(request.app, request.kvxar, request.input, request.presetText, request.graphReply,
                           request.connection));
}

// Answered as soon as the render is sure to start, so that the reply
// leaves while the render thread winds down the jobs the request cancelled;
// the operation goes on after that.
void packageRender(Request& request, OperationDone done) {
    // Keeps done to a single call. If the callback ran, the client already has Success and the
    // returned code is dropped; if not, the code is the answer. The callback holds references to
    // this function's locals, so it must not be called after kvxar_render returns.
    bool answered = false;
    const int32_t code = API::kvxar_render(request.app, request.kvxar, request.render, request.connection, [&] {
        answered = true;
        done(Result::Success);
    });
    if (!answered) done(code);
}

void presetCreate(Request& request, OperationDone done) {
    done(API::kvxar_preset_add(request.app, request.kvxar, request.preset, request.presetReply, request.connection));
}

void presetLoad(Request& request, OperationDone done) {
    done(API::kvxar_preset_load(request.app, request.kvxar, request.preset, request.graphReply, request.connection));
}

// --- reply bodies ----------------------------------------------------------

QJsonObject appsLeftBody(const Request& request) { return {{"active_apps", request.appsLeft}}; }
QJsonObject packageBody(const Request& request) { return request.kvxarReply.to_json(); }
// graphReply serves two operations: a package update reads it here together with presetText, and a
// preset load through graphBody.
QJsonObject visibilityBody(const Request& request) { return request.graphReply.to_visibility_json(request.presetText); }
QJsonObject presetBody(const Request& request) { return request.presetReply.to_json(); }
QJsonObject graphBody(const Request& request) { return request.graphReply.to_json(); }

// --- the tables ------------------------------------------------------------

constexpr uint8_t kPackageSections = kAppSection | kKvxarSection;

// The decode-error tag and the two notification tags have no entry, so findKind returns null for
// them.
constexpr MessageKind kKinds[] = {
    {system_message_type, "Unknown system message operation"},
    {kvxar_message_type, "Unknown kvxar message operation"},
    {preset_message_type, "Unknown preset message operation"},
};

// Validators run left to right with the app section first, so a request lacking both pid and
// package uuid is told about the pid. The section mask must cover each record the validators
// check: an unread record keeps its defaults, such as pid -1, and fails as absent. Operation
// numbers have gaps and are unique only within a kind; 0 appears under all three.
constexpr RequestRow kRequests[] = {
    {system_message_type, 0, kAppSection, {check<&DataIn::App::app_add_validate>}, appAdd, "App added correctly",
     nullptr},
    {system_message_type, 1, kAppSection, {check<&DataIn::App::app_remove_validate>}, appRemove,
     "App removed correctly", appsLeftBody},
    {system_message_type, 3, 0, {}, stop, "QVR stopped succesfully", nullptr},
    {kvxar_message_type, 0, kPackageSections,
     {check<&DataIn::App::kvxar_load_validate>, check<&DataIn::Kvxar::kvxar_load_validate>}, packageAdd,
     "Kvxar added correctly", packageBody},
    {kvxar_message_type, 1, kPackageSections,
     {check<&DataIn::App::kvxar_remove_validate>, check<&DataIn::Kvxar::kvxar_remove_validate>}, packageRemove,
     "Kvxar removed correctly", nullptr},
    {kvxar_message_type, 2, kPackageSections | kInputSection,
     {check<&DataIn::App::kvxar_update_validate>, check<&DataIn::Kvxar::kvxar_update_validate>,
      check<&DataIn::Input::kvxar_update_validate>},
     packageUpdate, "Kvxar updated correctly", visibilityBody},
    {kvxar_message_type, 4, kPackageSections | kRenderSection,
     {check<&DataIn::App::kvxar_render_validate>, check<&DataIn::Kvxar::kvxar_render_validate>,
      check<&DataIn::Render::kvxar_render_validate>},
     packageRender, "Kvxar render queued", nullptr},
    {preset_message_type, 0, kPackageSections | kPresetSection,
     {check<&DataIn::App::preset_add_validate>, check<&DataIn::Kvxar::preset_add_validate>,
      check<&DataIn::Preset::preset_add_validate>},
     presetCreate, "Kvxar preset created correctly", presetBody},
    {preset_message_type, 5, kPackageSections | kPresetSection,
     {check<&DataIn::App::preset_load_validate>, check<&DataIn::Kvxar::preset_load_validate>,
      check<&DataIn::Preset::preset_load_validate>},
     presetLoad, "Kvxar preset loaded correctly", graphBody},
};

} // namespace

// Compares the whole string, so a type with a NUL and further bytes after a valid tag does not
// match. The returned pointer refers to a static table and stays valid.
const MessageKind* findKind(const std::string& type) {
    for (const MessageKind& kind : kKinds)
        if (type == kind.type) return &kind;
    return nullptr;
}

// Both fields must match: op 3 exists for system messages, but with the kvxar kind it gives null.
// The tags are compared as text, not as pointers. The first match wins, so a second row with the
// same kind and op would never be reached.
const RequestRow* findRow(const MessageKind& kind, int32_t op) {
    for (const RequestRow& row : kRequests)
        if (std::string_view(row.type) == kind.type && row.op == op) return &row;
    return nullptr;
}

} // namespace Korvalith::QVR
