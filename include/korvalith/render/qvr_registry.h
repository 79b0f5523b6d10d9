/* The rendering framework's interface registry: named tables of plain
 * functions, copied by value into blocks the registry owns. Every table
 * record of the framework is fixed here and in its sibling headers; the
 * Vulkan backend includes the same set. Records are little-endian with
 * natural alignment; sizes are what every caller passes to the registry. */
#ifndef KORVALITH_RENDER_QVR_REGISTRY_H
#define KORVALITH_RENDER_QVR_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IQVRInterfaceRegistry {
    /* Creates the name's block (registered) or overwrites an existing one in
     * place; returns the block every acquirer calls through. */
    void* (*registerInterface)(const char* name, uint64_t size, const void* table);
    void (*unregisterInterface)(const char* name, uint64_t size);
    /* Never fails: a name nobody registered yet gets a zero-filled block that
     * a later registerInterface fills. */
    void (*acquireInterface)(const char* name, uint64_t size, void** out);
    uint8_t (*isInterfaceRegistered)(const char* name);
    void (*addInterfaceImplementation)(const char* name, uint64_t size, const void* table);
    void (*removeInterfaceImplementation)(const char* name, uint64_t size, const void* table);
    uint32_t (*getInterfaceImplementations)(const char* name, uint32_t capacity, void** out);
} IQVRInterfaceRegistry;

typedef uint32_t QVRModuleReason;
enum {
    QVRModuleReason_Load = 0,
    QVRModuleReason_Unload = 1,
};

typedef void (*QVRModuleEntry)(const IQVRInterfaceRegistry* registry, QVRModuleReason reason);

/* The size every caller passes for each name. */
enum {
    QVRInterfaceSize_IQVRHasher = 32,
    QVRInterfaceSize_IQVRMemory = 40,
    QVRInterfaceSize_IQVRSpinLock = 24,
    QVRInterfaceSize_IQVRPluginManager = 16,
    QVRInterfaceSize_IQVRLayeredResourceTable = 64,
    QVRInterfaceSize_IQVRPixelFormatHelpers = 208,
    QVRInterfaceSize_IQVRRenderer = 112,
    QVRInterfaceSize_IQVRReadbackDeviceInterface = 16,
    QVRInterfaceSize_IQVRCommandSorter = 16,
    QVRInterfaceSize_IQVRResourceContextHelper = 16,
    QVRInterfaceSize_IQVRShaderCompiler = 8,
    QVRInterfaceSize_IQVRShaderCompiler2 = 8,
    QVRInterfaceSize_IQVRRenderBackend = 48,
    QVRInterfaceSize_IQVRVulkanBackendUtils = 32,
    QVRInterfaceSize_IQVRMoltenVKUtils = 8,
    QVRInterfaceSize_IQVRLogger = 24,
    QVRInterfaceSize_IQVRTaskSystem = 72,
    QVRInterfaceSize_IQVRBacktrace = 16,
    /* An option is a 4-byte interface holding a u32; 0 (the placeholder's
     * zeros) means off. */
    QVRInterfaceSize_Option = 4,
};

#define QVR_OPTION_DISABLE_DEVICE_RELEASE_CHECK "disableDeviceReleaseCheck"
#define QVR_OPTION_DISABLE_VK_VIEWPORT_FLIP "disableVkViewportFlip"

/* The one registry of the process: the same pointer on every call. */
const IQVRInterfaceRegistry* qvrGetInterfaceRegistry(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(IQVRInterfaceRegistry) == 56);
static_assert(offsetof(IQVRInterfaceRegistry, acquireInterface) == 16);
static_assert(offsetof(IQVRInterfaceRegistry, getInterfaceImplementations) == 48);
#endif

#endif
