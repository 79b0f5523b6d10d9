#include "server/app/engine.h"

#include "server/app/result_codes.h"

namespace Korvalith::QVR {

Engine::Engine(std::unique_ptr<RenderService> service, uint32_t packageMemoryMiB)
    : service_(std::move(service)), packageMemoryMiB_(packageMemoryMiB) {}

Engine::~Engine() {
    apps.clear();
    service_->flush();
}

int32_t Engine::app_add(const DataIn::App& app, ConnectionId connection) {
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
    apps.erase(app.pid);
    return Result::Success;
}

int32_t Engine::kvxar_add(const DataIn::App& app, const DataIn::Kvxar& kvxar, DataOut::Kvxar& reply,
                          ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    if (registered == nullptr) return Result::AppNotFound;
    const PackageBudget budget{packageMemoryMiB_,
                               Policy::keepableBy(apps, *registered, mebibytes(packageMemoryMiB_))};
    // 0 and 1 load; anything else, read as unsigned, duplicates.
    if (uint32_t(kvxar.op) <= 1) return registered->kvxar_add(kvxar, budget, reply);
    return registered->kvxar_duplicate(kvxar, budget, reply);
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
                             ConnectionId connection) {
    App* registered = Policy::appOf(apps, app.pid, connection);
    if (registered == nullptr) return Result::AppNotFound;
    if (!Policy::notificationAllowed(*registered, app)) return Result::EndpointMismatch;
    return registered->kvxar_render(app, kvxar, render);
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
