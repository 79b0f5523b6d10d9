// The byte size of each resource type's payload in a device's layer of the
// layered resource table, in QVRLayeredResourceType order. Each payload
// record asserts its size against this table where it is declared.
#pragma once

#include "korvalith/render/qvr_resource_table.h"

#include <array>

namespace korvalith::render::vulkan {

inline constexpr std::array<QVRLayerPayloadSize, 10> payloadSizes{{
    {QVRLayeredResourceType_Buffer, 80},
    {QVRLayeredResourceType_Texture, 112},
    {QVRLayeredResourceType_Sampler, 8},
    {QVRLayeredResourceType_Pipeline, 104},
    {QVRLayeredResourceType_ResourceListLayout, 96},
    {QVRLayeredResourceType_ResourceList, 96},
    {QVRLayeredResourceType_InputAssembly, 224},
    {QVRLayeredResourceType_Semaphore, 16},
    {QVRLayeredResourceType_AccelerationStructure, 112},
    {QVRLayeredResourceType_ShaderBindingTable, 112},
}};

} // namespace korvalith::render::vulkan
