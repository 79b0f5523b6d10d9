// One registered client app: its endpoint, its key, the connection that
// registered it, and its loaded packages by identifier. Main thread only.
#pragma once

#include "server/app/connection_id.h"
#include "server/package/kvxar.h"
#include "server/protocol/request_sections.h"

#include <map>
#include <memory>
#include <string>

namespace Korvalith::QVR {

class RenderService;

// What one package add may use: the package memory setting, which bounds
// what its load unpacks, and what the app's packages may keep in all once
// it is stored.
struct PackageBudget {
    uint32_t memoryMiB;
    uint64_t keepableBytes;
};

class App {
public:
    // `service` stops using a package's graphs before the package goes.
    App(const DataIn::App& request, ConnectionId connection, RenderService& service);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    int32_t initializeLink() { return 0; }
    int32_t shutdownLink() { return 0; }

    // A package that does not fit the budget is refused as too large (21).
    int32_t kvxar_add(const DataIn::Kvxar& request, const PackageBudget& budget, DataOut::Kvxar& reply);
    int32_t kvxar_duplicate(const DataIn::Kvxar& request, const PackageBudget& budget, DataOut::Kvxar& reply);
    int32_t kvxar_remove(const DataIn::Kvxar& request);
    int32_t kvxar_update(const DataIn::Kvxar& request, const DataIn::Input& input, std::string& presetText,
                         DataOut::Graph& reply);
    int32_t kvxar_render(const DataIn::App& app, const DataIn::Kvxar& request, const DataIn::Render& render);
    int32_t kvxar_preset_add(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Preset& reply);
    int32_t kvxar_preset_load(const DataIn::Kvxar& request, const DataIn::Preset& preset, DataOut::Graph& reply);

    ConnectionId connection() const { return connection_; }
    // The notification endpoint given at registration.
    const std::string& host() const { return host_; }
    int32_t port() const { return port_; }
    size_t packageCount() const { return kvxars_.size(); }
    // What the app's packages keep in memory.
    uint64_t keptBytes() const;

private:
    Kvxar* find(const std::string& uuid) const;
    // Loads the request's file as the package of that identifier; 0 when it
    // loaded and fits the budget once it replaces the package stored there.
    int32_t load(const std::string& identifier, const DataIn::Kvxar& request, const PackageBudget& budget,
                 std::unique_ptr<Kvxar>& kvxar) const;
    // Stores a loaded package under the identifier, replacing (and
    // retiring) one stored there before.
    Kvxar& store(const std::string& identifier, std::unique_ptr<Kvxar> kvxar);
    void erase(const std::string& identifier);
    void retire(const Kvxar& kvxar);

    std::string host_;
    int32_t port_;
    std::string key_; // kept for the app's life; nothing reads, logs or sends it
    std::string name_;
    std::map<std::string, std::unique_ptr<Kvxar>> kvxars_;
    ConnectionId connection_;
    RenderService& service_;
};

} // namespace Korvalith::QVR
