/* The framework's small services: logger, spin lock, hasher and plugin
 * manager. */
#ifndef KORVALITH_RENDER_QVR_SERVICES_H
#define KORVALITH_RENDER_QVR_SERVICES_H

#include "korvalith/render/qvr_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QVRLogLevel;
enum {
    QVRLogLevel_Error = 1,
    QVRLogLevel_Warning = 2,
    QVRLogLevel_Info = 3,
};

/* Caller-owned: the logger keeps the pointer, so the record stays valid and
 * unchanged until it is removed. The message is valid during the call only. */
typedef struct QVRLogListener {
    void (*callback)(void* userData, uint32_t level, const char* category, const char* message);
    void* userData;
} QVRLogListener;

typedef struct IQVRLogger {
    void (*addLogListener)(const QVRLogListener* listener);
    void (*removeLogListener)(const QVRLogListener* listener);
    void (*log)(uint32_t level, const char* category, const char* format, ...);
} IQVRLogger;

/* The lock is one caller-owned byte: 0 free, 1 taken. */
typedef struct IQVRSpinLock {
    void (*initSpinLock)(uint8_t* lock);
    void (*lockSpinLock)(uint8_t* lock);
    void (*unlockSpinLock)(uint8_t* lock);
} IQVRSpinLock;

typedef struct QVRHash128 {
    uint64_t low;
    uint64_t high;
} QVRHash128;

/* XXH3 with seed 0 and the default secret. */
typedef struct IQVRHasher {
    uint64_t (*hashString64)(const char* text);
    uint64_t (*hashBuffer64)(const void* data, uint64_t size);
    QVRHash128 (*hashString128)(const char* text);
    QVRHash128 (*hashBuffer128)(const void* data, uint64_t size);
} IQVRHasher;

typedef struct IQVRPluginManager {
    void (*loadPlugin)(const IQVRInterfaceRegistry* registry, const char* pluginName);
    void (*unloadPlugin)(const IQVRInterfaceRegistry* registry, const char* pluginName);
} IQVRPluginManager;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(QVRLogListener) == 16);
static_assert(sizeof(IQVRLogger) == QVRInterfaceSize_IQVRLogger);
static_assert(offsetof(IQVRLogger, log) == 16);
static_assert(sizeof(IQVRSpinLock) == QVRInterfaceSize_IQVRSpinLock);
static_assert(sizeof(QVRHash128) == 16);
static_assert(sizeof(IQVRHasher) == QVRInterfaceSize_IQVRHasher);
static_assert(offsetof(IQVRHasher, hashBuffer128) == 24);
static_assert(sizeof(IQVRPluginManager) == QVRInterfaceSize_IQVRPluginManager);
#endif

#endif
