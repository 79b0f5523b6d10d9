#include "server/image/free_image_library.h"

#include <cstdio>

namespace Korvalith::QVR::FreeImage {

void FreeImageErrorHandler(FREE_IMAGE_FORMAT format, const char* message) {
    const char* formatName = FreeImage_GetFormatFromFIF(format);
    std::printf("\n**** START FREEIMAGE ERROR ****\nFORMAT: %s\n%s\n\n**** END FREEIMAGE ERROR ****\n",
                formatName != nullptr ? formatName : "", message != nullptr ? message : "");
    std::fflush(stdout);
}

void init() {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(FreeImageErrorHandler);
}

void deinit() { FreeImage_DeInitialise(); }

} // namespace Korvalith::QVR::FreeImage
