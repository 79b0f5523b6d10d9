/*
 * Answers ownership and budget questions by comparing the connection id each app was registered
 * with, and render endpoints by exact host and port; nothing is changed.
 */
#include "server/app/access_policy.h"

namespace Korvalith::QVR::Policy {

App* appOf(const AppTable& apps, int32_t pid, ConnectionId connection) {
    const auto entry = apps.find(pid);
    if (entry == apps.end() || entry->second->connection() != connection) return nullptr;
    return entry->second.get();
}

bool mayStop(const AppTable& apps, ConnectionId connection) {
    for (const auto& entry : apps)
        if (entry.second->connection() == connection) return true;
    return false;
}

bool notificationAllowed(const App& app, const DataIn::App& request) {
    return request.host == app.host() && request.port == app.port();
}

uint64_t keepableBy(const AppTable& apps, const App& app, uint64_t memoryBytes) {
    uint64_t others = 0;
    for (const auto& entry : apps)
        if (entry.second.get() != &app && entry.second->connection() == app.connection())
            others += entry.second->keptBytes();
    // Compared before subtracting, as the unsigned difference would wrap: a budget of 100 with 30
    // kept by others leaves 70, with 120 it leaves 0.
    return others < memoryBytes ? memoryBytes - others : 0;
}

} // namespace Korvalith::QVR::Policy
