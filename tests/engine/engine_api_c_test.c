/* The public engine header is valid C and its records have their fixed
 * sizes there too. */
#include "korvalith/engine_api.h"

_Static_assert(sizeof(KorvalithVersion) == 64, "version record");
_Static_assert(sizeof(KorvalithTexture_) == 16, "texture");
_Static_assert(sizeof(KorvalithHardResources_) == 112, "hard resources");
_Static_assert(sizeof(KorvalithOutputDesc) == 24, "output desc");
_Static_assert(sizeof(KorvalithInputImageDesc) == 32, "input image desc");

int korvalithEngineHeaderIsC(void) { return (int)sizeof(KorvalithDevice_); }
