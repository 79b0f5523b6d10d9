/*
 * Keeps an app's packages in a map by identifier and routes each request to the package it names,
 * answering that the package was not found when there is none. An add runs in two calls:
 * addIdentifier chooses the identifier before the file is loaded, and adopt later checks the load
 * and stores it. Whatever leaves the map, by removal, replacement or the app's end, first passes
 * through retire, so the render service lets go of its graphs while they still exist.
 */
#include "server/app/app.h"

#include "server/app/result_codes.h"
#include "server/package/uuid.h"
#include "server/render/render_service.h"

namespace Korvalith::QVR {

App::App(const DataIn::App& request, ConnectionId connection, RenderService& service)
    : host_(request.host), port_(request.port), key_(request.key), name_(request.name), connection_(connection),
      service_(service) {}

App::~App() {
    for (const auto& entry : kvxars_) retire(*entry.second);
}

void App::retire(const Kvxar& kvxar) { service_.retire(kvxar.graphs); }

Kvxar* App::find(const std::string& uuid) const {
    const auto entry = kvxars_.find(uuid);
    return entry != kvxars_.end() ? entry->second.get() : nullptr;
}

uint64_t App::keptBytes() const {
    uint64_t total = 0;
    for (const auto& entry : kvxars_) total += entry.second->keptBytes();
    return total;
}

uint64_t App::keptBytesBut(const std::string& identifier) const {
    const Kvxar* left = find(identifier);
    return keptBytes() - (left != nullptr ? left->keptBytes() : 0);
}

Kvxar& App::store(const std::string& identifier, std::unique_ptr<Kvxar> kvxar) {
    // Erasing first retires the old package; assigning over its slot alone would destroy it while
    // the render service may still use its graphs.
    erase(identifier);
    auto& slot = kvxars_[identifier];
    slot = std::move(kvxar);
    return *slot;
}

void App::erase(const std::string& identifier) {
    const auto entry = kvxars_.find(identifier);
    if (entry == kvxars_.end()) return;
    retire(*entry->second);
    kvxars_.erase(entry);
}

int32_t App::addIdentifier(const DataIn::Kvxar& request, std::string& identifier) const {
    if (request.op == 0 || request.op == 1) {
        // The request's identifier as given; a new one for operation 0
        // without one.
        identifier = request.op == 0 && request.uuid.empty() ? UUID().Generate().str() : request.uuid;
        return Result::Success;
    }
    if (request.op != 2) return Result::KvxarOpInvalid;
    // The source must exist already at this step, so a hopeless duplicate is refused before its
    // load; the copy then gets a new identifier, so that storing it replaces nothing.
    if (find(request.uuid) == nullptr) return Result::KvxarNotFound;
    identifier = UUID().Generate().str();
    return Result::Success;
}

int32_t App::adopt(const std::string& identifier, const DataIn::Kvxar& request, PackageLoad load,
                   uint64_t keepableBytes, DataOut::Kvxar& reply) {
    auto kvxar = std::make_unique<Kvxar>();
    if (const int32_t code = kvxar->take(identifier, request, std::move(load)); code != Result::Success) return code;
    // Looked up again because the source may have been removed while the file was loading.
    const Kvxar* source = request.op == 2 ? find(request.uuid) : nullptr;
    if (request.op == 2 && source == nullptr) return Result::KvxarNotFound;
    // The package being replaced does not count: with 30 bytes kept, 10 of them under this
    // identifier, a load of 15 is held against the budget as 20 + 15 = 35, not 45.
    if (keptBytesBut(identifier) + kvxar->keptBytes() > keepableBytes) return Result::FileTooLarge;
    // A copy refused is never stored: under an identifier no reply names it
    // would keep its memory from the connection until the app goes.
    if (source != nullptr && kvxar->graph_length() != source->graph_length()) return Result::DuplicateMismatch;
    Kvxar& stored = store(identifier, std::move(kvxar));
    if (source != nullptr) {
        // The source survives the store above because a duplicate's identifier is freshly
        // generated; under the source's own identifier, store would have destroyed it. The graph
        // counts were found equal, so each index exists in both packages.
        for (size_t i = 0; i < source->graph_length(); ++i) {
            std::string text;
            source->get_preset(int32_t(i), text);
            stored.set_preset(int32_t(i), text);
        }
    }
    return stored.set_response(reply);
}

int32_t App::kvxar_remove(const DataIn::Kvxar& request) {
    if (find(request.uuid) == nullptr) return Result::KvxarNotFound;
    erase(request.uuid);
    return Result::Success;
}

int32_t App::kvxar_update(const DataIn::Kvxar& request, const DataIn::Input& input, std::string& presetText,
                          DataOut::Graph& reply) {
    Kvxar* kvxar = find(request.uuid);
    return kvxar != nullptr ? kvxar->update(request, input, presetText, reply) : Result::KvxarNotFound;
}

int32_t App::kvxar_render(const DataIn::App& app, const DataIn::Kvxar& request, const DataIn::Render& render,
                          const RenderDecided& decided) {
    Kvxar* kvxar = find(request.uuid);
    return kvxar != nullptr ? kvxar->render(app, request, render, service_, decided) : Result::KvxarNotFound;
}

int32_t App::kvxar_preset_add(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Preset& reply) {
    Kvxar* kvxar = find(request.uuid);
    return kvxar != nullptr ? kvxar->preset_add(request, preset, reply) : Result::KvxarNotFound;
}

int32_t App::kvxar_preset_load(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Graph& reply) {
    Kvxar* kvxar = find(request.uuid);
    return kvxar != nullptr ? kvxar->preset_load(request, preset, reply) : Result::KvxarNotFound;
}

} // namespace Korvalith::QVR
