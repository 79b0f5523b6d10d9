// The exported transfer of cached results between two handles.
#include "engine/core/cache_transfer.h"

#include "korvalith/engine_api.h"

using namespace korvalith::engine;

extern "C" {

KORVALITH_EXPORT KorvalithErrorCode korvalithHandleTransferCache(KorvalithHandle_* destination,
                                                                 KorvalithHandle_* source,
                                                                 const KorvalithCacheMapping_* mapping) {
    return handleTransferCache(destination, source, mapping);
}

} // extern "C"
