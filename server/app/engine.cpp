/*
 * Routes client operations to registered apps, which are held in one table by pid and share one
 * render service. An operation on a registered app first looks it up by pid and connection, and
 * ends with AppNotFound if there is no match; otherwise the app does the work and its result code
 * goes back. Adding a package is split in three: checks here, file reading on the load runner,
 * then storing the package in the app after a second lookup. The table has no lock, so the steps
 * that touch it must stay on the main thread.
 */
#include "server/app/engine.h"

#include "server/app/result_codes.h"

#include <algorithm>

namespace Korvalith::QVR {

Engine::Engine(std::unique_ptr<RenderService> service, uint32_t packageMemoryMiB, std::unique_ptr<LoadRunner> loads)
    : service_(std::move(service)), packageMemoryMiB_(packageMemoryMiB),
      loads_(loads != nullptr ? std::move(loads) : std::make_unique<InlineLoadRunner>()) {}

Engine::~Engine() {
    // First, so that no finish of a load comes to an engine being destroyed.
    loads_.reset();
    // Each app was built with a reference to the render service, so the apps must go while the
    // service still exists.
    apps.clear();
    service_->flush();
}

int32_t Engine::app_add(const DataIn::App& app, ConnectionId connection) {
    // The pid alone decides here, so a pid registered by another connection is refused too.
    if (apps.count(app.pid) != 0) return Result::AppExists;
    auto& slot = apps[app.pid];
    slot = std::make_unique<App>(app, connection, *service_);
    slot->initializeLink();
    return Result::Success;
}

int32_t Engine::app_remove(const DataIn::App& app, ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    if (registered == nullptr) return Result::AppNotFound;
    registered->shutdownLink();
    // Frees the app, so `registered` dangles from here on.
    apps.erase(app.pid);
    return Result::Success;
}

void Engine::kvxar_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, DataOut::Kvxar& reply,
                       ConnectionId connection, OperationDone done) {
    const App* registered = Policy::appOf(apps, app.pid, connection);
    if (registered == nullptr) return done(Result::AppNotFound);
    std::string identifier;
    if (const int32_t code = registered->addIdentifier(kvxar, identifier); code != Result::Success) return done(code);
    // Shared by both callbacks below: the first fills it, the second moves the package out. The
    // second also holds its own copy of the request, but only a reference to the reply.
    auto load = std::make_shared<PackageLoad>();
    loads_->run(
        [load, file = kvxar.file, memoryMiB = loadMebibytes(*registered, identifier)] {
            try {
                *load = loadPackage(file, memoryMiB);
            } catch (...) {
                // Turns the exception into a code, so that the finishing step still runs and
                // `done` still gets its answer.
                load->code = kOperationThrew;
            }
        },
        [this, load, pid = app.pid, connection, identifier, request = kvxar, &reply, done = std::move(done)] {
            done(finishAdd(pid, connection, identifier, request, std::move(*load), reply));
        });
}

uint32_t Engine::loadMebibytes(const App& app, const std::string& identifier) const {
    // The connection's packages cannot shrink while its add loads: it sends
    // nothing else meanwhile.
    const uint64_t keepable = Policy::keepableBy(apps, app, mebibytes(packageMemoryMiB_));
    const uint64_t kept = app.keptBytesBut(identifier);
    // The values are unsigned, so a plain subtraction would wrap to a huge room when more is kept
    // than allowed.
    const uint64_t room = keepable > kept ? keepable - kept : 0;
    // Rounds up to whole MiB: a room of 2.5 MiB gives 3, and a room of 0 is raised to 1.
    return uint32_t(std::clamp<uint64_t>((room + mebibytes(1) - 1) >> 20, 1, packageMemoryMiB_));
}

int32_t Engine::finishAdd(int32_t pid, ConnectionId connection, const std::string& identifier,
                          const DataIn::Kvxar& request, PackageLoad load, DataOut::Kvxar& reply) {
    // Gone with its connection while the package loaded: the load is dropped.
    App* registered = Policy::appOf(apps, pid, connection);
    if (registered == nullptr) return Result::AppNotFound;
    try {
        const uint64_t keepable = Policy::keepableBy(apps, *registered, mebibytes(packageMemoryMiB_));
        return registered->adopt(identifier, request, std::move(load), keepable, reply);
    } catch (...) {
        return kOperationThrew;
    }
}

int32_t Engine::kvxar_remove(const DataIn::App& app, const DataIn::Kvxar& kvxar, ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    return registered != nullptr ? registered->kvxar_remove(kvxar) : Result::AppNotFound;
}

int32_t Engine::kvxar_update(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Input& input,
                             std::string& presetText, DataOut::Graph& reply, ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    return registered != nullptr ? registered->kvxar_update(kvxar, input, presetText, reply) : Result::AppNotFound;
}

int32_t Engine::kvxar_render(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Render& render,
                             ConnectionId connection, const RenderDecided& decided) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    if (registered == nullptr) return Result::AppNotFound;
    // Checked before the app sees the request, so a refused endpoint starts no render.
    if (!Policy::notificationAllowed(*registered, app)) return Result::EndpointMismatch;
    return registered->kvxar_render(app, kvxar, render, decided);
}

int32_t Engine::kvxar_preset_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                                 DataOut::Preset& reply, ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    return registered != nullptr ? registered->kvxar_preset_add(kvxar, preset, reply) : Result::AppNotFound;
}

int32_t Engine::kvxar_preset_load(const DataIn::App& app, const DataIn::Kvxar& kvxar, const DataIn::Preset& preset,
                                  DataOut::Graph& reply, ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    return registered != nullptr ? registered->kvxar_preset_load(kvxar, preset, reply) : Result::AppNotFound;
}

void Engine::connectionClosed(ConnectionId connection) {
    for (auto entry = apps.begin(); entry != apps.end();) {
        if (entry->second->connection() == connection)
            entry = apps.erase(entry);
        else
            ++entry;
    }
}

} // namespace Korvalith::QVR
