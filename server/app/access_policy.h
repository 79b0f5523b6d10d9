// What a connection's requests may do: an app is used only through the
// connection that registered it, only a connection with an app may stop the
// server, and a render notifies only the endpoint the app registered.
#pragma once

#include "server/app/app.h"
#include "server/app/connection_id.h"
#include "server/protocol/request_sections.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Korvalith::QVR::Policy {

using AppTable = std::map<int32_t, std::unique_ptr<App>>;

// The app under the pid when this connection registered it; null otherwise,
// so another connection's app is indistinguishable from a missing one.
App* appOf(const AppTable& apps, int32_t pid, ConnectionId connection);
bool mayStop(const AppTable& apps, ConnectionId connection);
bool notificationAllowed(const App& app, const DataIn::App& request);
// What a connection may still keep of packages besides what `app` keeps:
// the connection's apps share one budget of `memoryBytes`.
uint64_t keepableBy(const AppTable& apps, const App& app, uint64_t memoryBytes);

} // namespace Korvalith::QVR::Policy
