// Start-up of the facade from a command line: the image-file library, then
// the engine object with its engine library.
#include "server/app/api.h"
#include "server/app/engine_library.h"
#include "server/image/free_image_library.h"

namespace Korvalith::QVR::API {

int32_t qvr_init(const DataIn::Args& args) {
    FreeImage::init();
    if (instance.load() != nullptr) return 2;
    return qvr_install(makeEngine(args));
}

} // namespace Korvalith::QVR::API
