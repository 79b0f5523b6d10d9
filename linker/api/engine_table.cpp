// Every target the linker can write engine binaries for, in the order the
// host sees them.
#include "korvalith/linker_api.h"

namespace {

// The last row is all zero and null and marks the end, because the exported function hands out a
// bare pointer without a count. A new target goes above that row; one placed below it is missed by
// a host that stops there. The rows before it carry the same KorvalithBinaryFormatVersion, so
// raising that constant changes what they all announce.
constexpr KorvalithLinkerEngineDesc engineTable[] = {
    {KorvalithEngineID_ogl3, "ogl3", "OpenGL3", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_ogl3m1, "ogl3m1", "OpenGL3 for Apple Silicon Macs", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_d3d10pc, "d3d10pc", "Direct3D 10 Windows", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_d3d11pc, "d3d11pc", "Direct3D 11 Windows", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_stdc, "stdc", "Pure Software CPU engine", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_sse2, "sse2", "SSE2 (minimum) CPU engine", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_neon, "neon", "NEON CPU engine", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_neonm1, "neonm1", "NEON CPU engine for Apple Silicon Macs", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_vk, "vk", "Vulkan backend", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_vkm1, "vkm1", "Vulkan backend for Apple Silicon Macs", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_int_vk, "int_vk", "Vulkan backend / Internal API", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_int_vkm1, "int_vkm1", "Vulkan backend / Internal API for Apple Silicon Macs",
     KorvalithBinaryFormatVersion},
    {KorvalithEngineID_mtl, "mtl", "Metal backend", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_mtlm1, "mtlm1", "Metal backend for Apple Silicon Macs", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_int_mtl, "int_mtl", "Metal backend / Internal API", KorvalithBinaryFormatVersion},
    {KorvalithEngineID_int_mtlm1, "int_mtlm1", "Metal backend / Internal API for Apple Silicon Macs",
     KorvalithBinaryFormatVersion},
    {0, nullptr, nullptr, 0},
};

} // namespace

// The result points at the constant table itself. It stays valid as long as the library is loaded,
// and the host must not free it. A host walks the rows until it meets the one with null strings.
extern "C" KORVALITH_EXPORT const KorvalithLinkerEngineDesc* korvalithLinkerGetEnginesList(void) {
    return engineTable;
}
