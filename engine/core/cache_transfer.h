// Moving cached results and input values from one handle to the handle of
// a re-linked binary, by the linker's cache mapping.
#pragma once

#include "korvalith/engine_api.h"

namespace korvalith::engine {

// korvalithHandleTransferCache.
KorvalithErrorCode handleTransferCache(KorvalithHandle_* destination, KorvalithHandle_* source,
                                       const KorvalithCacheMapping_* mapping);

} // namespace korvalith::engine
