/*
 * Publishes one engine object through an atomic pointer and passes each request on to it.
 * Ownership is held apart from publication: qvr_install sets both, qvr_shutdown clears only the
 * pointer, and qvr_destroy then frees the object. Operations that return a code go through
 * forward, which supplies the unavailable code when the pointer is null; kvxar_add, may_stop and
 * connection_closed check the pointer themselves because they have no code to return.
 */
#include "server/app/api.h"

#include "server/app/result_codes.h"
#include "server/image/free_image_library.h"

namespace Korvalith::QVR::API {

std::atomic<Engine*> instance{nullptr};

namespace {

// The engine object's owner from init until qvr_destroy; the published
// pointer above is withdrawn at shutdown while the object lives on.
std::unique_ptr<Engine>& ownedEngine() {
    static std::unique_ptr<Engine> engine;
    return engine;
}

// The operation on the published engine object, or 1 without one.
template <typename Operation>
int32_t forward(Operation operation) {
    // Loaded once, so the null check and the call use the same pointer.
    Engine* engine = instance.load();
    return engine != nullptr ? operation(*engine) : Result::Unavailable;
}

} // namespace

int32_t qvr_install(std::unique_ptr<Engine> engine) {
    // The owner is checked as well: after qvr_shutdown the pointer is null but the old object
    // still lives, and installing over it would destroy it, so qvr_destroy has to come first.
    if (instance.load() != nullptr || ownedEngine() != nullptr) return 2;
    Engine* expected = nullptr;
    // Published before the move; get() stays right because moving a unique_ptr does not move the
    // object. If the exchange fails, the parameter still owns the engine and destroys it.
    if (!instance.compare_exchange_strong(expected, engine.get())) return 2;
    ownedEngine() = std::move(engine);
    return 0;
}

int32_t qvr_shutdown() {
    Engine* engine = instance.load();
    // Images are written on the render thread until its jobs have ended.
    if (engine != nullptr) engine->flushRenders();
    FreeImage::deinit();
    if (engine == nullptr) return 3;
    // Withdraws only the engine loaded above; if the pointer has changed meanwhile, it is left
    // alone and the answer is 3.
    return instance.compare_exchange_strong(engine, nullptr) ? 0 : 3;
}

void qvr_destroy() {
    // A published engine is left alone, as instance would otherwise point at a freed object.
    if (instance.load() == nullptr) ownedEngine().reset();
}

int32_t app_add(const DataIn::App& app, ConnectionId connection) {
    return forward([&](Engine& engine) { return engine.app_add(app, connection); });
}

int32_t app_remove(const DataIn::App& app, int32_t& appsLeft, ConnectionId connection) {
    return forward([&](Engine& engine) {
        const int32_t code = engine.app_remove(app, connection);
        appsLeft = code == Result::Success ? int32_t(engine.app_active()) : -1;
        return code;
    });
}

void kvxar_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, DataOut::Kvxar& reply, ConnectionId connection,
               OperationDone done) {
    Engine* engine = instance.load();
    // This function returns no code, so the failure too is reported through done, before the call
    // returns.
    if (engine == nullptr) return done(Result::Unavailable);
    engine->kvxar_add(app, kvxar, reply, connection, std::move(done));
}

int32_t kvxar_remove(const DataIn::App& app, const DataIn::Kvxar& kvxar, ConnectionId connection) {
    return forward([&](Engine& engine) { return engine.kvxar_remove(app, kvxar, connection); });
}

int32_t kvxar_update(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Input& input,
                     std::string& presetText, DataOut::Graph& reply, ConnectionId connection) {
    return forward(
        [&](Engine& engine) { return engine.kvxar_update(app, kvxar, input, presetText, reply, connection); });
}

int32_t kvxar_render(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Render& render,
                     ConnectionId connection, const RenderDecided& decided) {
    return forward([&](Engine& engine) { return engine.kvxar_render(app, kvxar, render, connection, decided); });
}

int32_t kvxar_preset_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                         DataOut::Preset& reply, ConnectionId connection) {
    return forward([&](Engine& engine) { return engine.kvxar_preset_add(app, kvxar, preset, reply, connection); });
}

int32_t kvxar_preset_load(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                          DataOut::Graph& reply, ConnectionId connection) {
    return forward([&](Engine& engine) { return engine.kvxar_preset_load(app, kvxar, preset, reply, connection); });
}

bool may_stop(ConnectionId connection) {
    Engine* engine = instance.load();
    return engine != nullptr && engine->mayStop(connection);
}

void connection_closed(ConnectionId connection) {
    if (Engine* engine = instance.load()) engine->connectionClosed(connection);
}

} // namespace Korvalith::QVR::API
