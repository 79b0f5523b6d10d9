/* The header every extension record of the framework starts with: records
 * chained to a description, each naming its type and the next record. */
#ifndef KORVALITH_RENDER_QVR_EXTENSION_H
#define KORVALITH_RENDER_QVR_EXTENSION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVRCreateExtension {
    uint32_t type;
    const struct QVRCreateExtension* next;
} QVRCreateExtension;

/* The shader compiler's records; the renderer's own types are below 7. */
enum {
    QVRCreateExtensionType_IncludeListener = 7,
    QVRCreateExtensionType_IncludeResolver = 8,
};

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRCreateExtension) == 16);
static_assert(offsetof(QVRCreateExtension, next) == 8);
#endif

#endif
