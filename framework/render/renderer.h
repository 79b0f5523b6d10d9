// The framework's rendering service for a host program: the host pushes
// graph instances, runs them as jobs and receives results through its
// RenderCallbacks, which are called on the renderer's render thread.
//
// Renderer operations may be called from several host threads; they are
// serialised. They must not be called from the render callbacks. A host
// cancels and flushes before it destroys a graph instance it pushed, and
// destroys the image results it took before it destroys the renderer.
#pragma once

#include "framework/core/memory.h"
#include "framework/render/render_options.h"
#include "korvalith/engine_api.h"

#include <memory>

namespace Vantorel {

class GraphInstance;
class RenderCallbacks;

namespace Details {
class RendererImpl;
}

class Renderer {
public:
    // Bits of run's options.
    enum RunOption : unsigned int {
        // Return once the job is started; without it, run waits until the
        // render loop stops running (which ends a hold).
        Run_Asynchronous = 1,
        // Cancel the started jobs and re-queue their unfinished outputs
        // before the new job, leaving out the outputs the new job computes.
        Run_Requeue = 2,
        // Cancel likewise and re-queue after the new job, which is computed
        // first; the duplicates also update the graph states.
        Run_RequeueAfter = 4,
        // With a cancelling option: the job being computed is left alone.
        Run_KeepCurrent = 8,
    };

    // `library` is an engine library the host opened with dlopen; a library
    // that lacks one of the engine's functions or whose interface is too old
    // is refused (getCurrentVersion is then all zero) and every job
    // completes without results.
    Renderer(const RenderOptions& options, void* library);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer();

    // Adds the instance's changed inputs and its enabled outputs due for a
    // render to the job being set up; true when it queued an output.
    bool push(GraphInstance& graphInstance);
    void push(const vector<std::shared_ptr<GraphInstance>>& graphInstances);
    // Starts the job being set up; its uid, or 0 when there is nothing to
    // run.
    unsigned int run(unsigned int runOptions, size_t userData);
    // Cancels one started job (0: every started job); true when a job was
    // newly cancelled.
    bool cancel(unsigned int jobUid);
    void cancelAll();
    // Whether the newest job with this uid exists and is not complete.
    bool isPending(unsigned int jobUid) const;
    void hold();
    void resume();
    // Waits until every started job is processed, then frees completed jobs.
    void flush();
    void restoreRenderStates();
    void setOptions(const RenderOptions& options);
    // For jobs created afterwards; the object must outlive them.
    void setRenderCallbacks(RenderCallbacks* callbacks);
    // Drops every graph state and binds another engine library; false when
    // the library is refused (the previous one stays bound).
    bool switchEngineLibrary(void* library);
    KorvalithVersion getCurrentVersion() const;

private:
    UniquePtr<Details::RendererImpl> mImpl;
};

} // namespace Vantorel
