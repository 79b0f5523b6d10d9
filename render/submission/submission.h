// Submissions: 64 slots, and the completion thread that executes each on
// every registered device, recycles its contexts and lists, and polls the
// devices until the work is finished.
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render {

// Renderer load: rebuilds the free list and starts the completion thread.
void startSubmissions();
// Renderer unload: the thread drains the queue and the in-flight list, then
// ends.
void stopSubmissions();

QVRSubmissionId submit(uint32_t contextCount, QVRResourceContext* const* contexts, uint32_t listCount,
                       QVRCommandList* const* lists);
void submitAndWait(uint32_t contextCount, QVRResourceContext* const* contexts, uint32_t listCount,
                   QVRCommandList* const* lists);
void prepareSubmit();
// Returns once every submission made before the call is complete.
void waitIdle();
QVRSubmissionState getSubmissionState(QVRSubmissionId id);
void waitSubmission(QVRSubmissionId id, int32_t minState);

} // namespace korvalith::render
