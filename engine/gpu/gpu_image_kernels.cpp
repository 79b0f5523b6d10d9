// The GPU engines run image jobs only to decode JPEG bitmaps on the worker
// threads: every other kind holds noopImageKernel.
#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"
#include "engine/core/image_job.h"
#include "engine/core/image_kernel_fillers.h"

namespace korvalith::engine {

void fillBackendImageKernels(uint32_t) {
    for (uint32_t kind = 0; kind < ImageKernelKind_Count; ++kind) {
        if (kind == ImageKernelKind_Reserved21 || kind == ImageKernelKind_Reserved22 ||
            kind == ImageKernelKind_JpegDecode)
            continue;
        fillImageKernelKind(kind, noopImageKernel);
    }
}

// The dispatcher is the engine context; JPEG decoding uses four workers.
void beginJobDispatch(ImageJobQueue&, const JobDispatcher& dispatcher, bool, ImageJobDispatch& out) {
    KorvalithContext_& context = *dispatcher.context;
    out.pool = &context.workers;
    out.workerCount = 4;
}

} // namespace korvalith::engine
