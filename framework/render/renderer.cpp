/*
 * Forwards each host call to the implementation object, which does the locking and the work. The
 * implementation is created with the renderer and destroyed with it.
 */
#include "framework/render/renderer.h"

#include "framework/render/renderer_impl.h"

namespace Vantorel {

Renderer::Renderer(const RenderOptions& options, void* library)
    : mImpl(alignedNew<Details::RendererImpl>(options, library)) {}

// Defined here because destroying mImpl needs the complete RendererImpl type, which the header
// only declares.
Renderer::~Renderer() = default;

bool Renderer::push(GraphInstance& graphInstance) {
    return mImpl->push(graphInstance);
}

void Renderer::push(const vector<std::shared_ptr<GraphInstance>>& graphInstances) {
    // Null entries are skipped. Each push takes the host lock anew, so calls from other host
    // threads can come in between two instances.
    for (const std::shared_ptr<GraphInstance>& instance : graphInstances)
        if (instance != nullptr) mImpl->push(*instance);
}

unsigned int Renderer::run(unsigned int runOptions, size_t userData) {
    return mImpl->run(runOptions, userData);
}

bool Renderer::cancel(unsigned int jobUid) {
    return mImpl->cancel(jobUid);
}

void Renderer::cancelAll() {
    // Job uids are counted up from 1, which leaves 0 free to mean every started job.
    mImpl->cancel(0);
}

bool Renderer::isPending(unsigned int jobUid) const {
    return mImpl->isPending(jobUid);
}

void Renderer::hold() {
    mImpl->hold();
}

void Renderer::resume() {
    mImpl->resume();
}

void Renderer::flush() {
    mImpl->flush();
}

void Renderer::restoreRenderStates() {
    mImpl->restoreRenderStates();
}

void Renderer::setOptions(const RenderOptions& options) {
    mImpl->setOptions(options);
}

void Renderer::setRenderCallbacks(RenderCallbacks* callbacks) {
    mImpl->setRenderCallbacks(callbacks);
}

bool Renderer::switchEngineLibrary(void* library) {
    return mImpl->switchEngineLibrary(library);
}

KorvalithVersion Renderer::getCurrentVersion() const {
    return mImpl->getCurrentVersion();
}

} // namespace Vantorel
