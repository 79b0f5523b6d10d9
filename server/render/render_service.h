// What the server asks of its renderer: queue one graph's render with the
// record its notification needs, and stop using a package's graphs before
// they are destroyed. Called on the main thread.
#pragma once

#include "server/render/render_info.h"

#include "framework/core/memory.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Vantorel {
class GraphInstance;
}

namespace Korvalith::QVR {

// Called by a render once it is sure to start its job (or notify it as
// having nothing to compute), before it waits for the render thread: the
// request can be answered then, while the jobs it cancelled wind down.
using RenderDecided = std::function<void()>;

class RenderService {
public:
    virtual ~RenderService() = default;

    // False when no engine library is loaded: nothing can be rendered.
    virtual bool available() const = 0;
    // Cancels every pending job, waits until the render thread is idle,
    // pushes the graph and starts its job; the record is in the job table
    // before the job can report. A job with nothing to compute is notified
    // at once, with no outputs. False, and nothing started, when the
    // app's notifications still to be delivered leave no room for one more;
    // otherwise true, and `decided` (when set) has been called once, after
    // the cancel and before the wait.
    virtual bool render(const std::shared_ptr<Vantorel::GraphInstance>& graph, DataOut::RenderInfo info,
                        const RenderDecided& decided = {}) = 0;
    // Cancels the jobs pushed from these graphs and waits until the render
    // thread no longer uses them.
    virtual void retire(const Vantorel::vector<std::shared_ptr<Vantorel::GraphInstance>>& graphs) = 0;
    // Waits until every started job has ended and its files are written
    // (shutdown).
    virtual void flush() = 0;
};

} // namespace Korvalith::QVR
