/* The linker function interface exported by libkorvalith_linker. */
#ifndef KORVALITH_LINKER_API_H
#define KORVALITH_LINKER_API_H

#include "korvalith/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the linker's engine table; the table ends with a row whose
 * engineId is 0 and whose texts are null. */
typedef struct KorvalithLinkerEngineDesc {
    uint32_t engineId;
    const char* name;
    const char* description;
    uint32_t formatVersion;
} KorvalithLinkerEngineDesc;

KORVALITH_EXPORT const KorvalithLinkerEngineDesc* korvalithLinkerGetEnginesList(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(KorvalithLinkerEngineDesc) == 32);
static_assert(offsetof(KorvalithLinkerEngineDesc, name) == 8);
static_assert(offsetof(KorvalithLinkerEngineDesc, description) == 16);
static_assert(offsetof(KorvalithLinkerEngineDesc, formatVersion) == 24);
#endif

#endif /* KORVALITH_LINKER_API_H */
