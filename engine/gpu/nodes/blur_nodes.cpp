// The blur and directional blur nodes. Both blur only along the vertical
// axis of a pass's destination (blur_passes.h): the blur node blurs the
// quarter-turned input and turns the result back while blurring it again;
// the directional blur turns or shears its input so that the direction
// becomes that axis, blurs, and turns or shears back.
#include "engine/core/node_eval.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/blur_nodes.h"
#include "engine/gpu/nodes/blur_passes.h"
#include "engine/gpu/nodes/node_pass.h"
#include "engine/gpu/nodes/node_render.h"
#include "engine/gpu/nodes/transformed_copy.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvalith::engine::gpu {

namespace {

// Intermediate images: bilinear, level 0, repeated along the axes `flags`
// names (bit 0 u, bit 1 v), clamped to the edge along the others.
constexpr SamplerState intermediateSampling(uint8_t flags) { return SamplerState{flags, 0x11, 2, 0, {}}; }

// A working description: the sides swapped when asked, no mips.
GpuTextureDesc workingDescOf(GpuTextureDesc desc, bool swapSides) {
    // A 512x256 node is worked on at 256x512, so that the image's horizontal axis becomes the
    // vertical one and keeps its full resolution.
    if (swapSides) std::swap(desc.log2Width, desc.log2Height);
    // Intermediate images are sampled at level 0, so mips would cost draws and never be read. The
    // usage bit and the count change together to keep the description consistent.
    desc.usage = uint8_t(desc.usage & ~GpuUsage_Mipmapped);
    desc.mipCount = 1;
    return desc;
}

// Bits 0 and 1 exchanged: tiling in the axes of a quarter-turned image.
uint8_t swappedAxes(uint8_t flags) { return uint8_t(((flags & 1) << 1) | ((flags >> 1) & 1)); }

// I x factor x size / 256 - 0.5, with size / 256 a power of two; 0 when
// negative or not a number.
float blurNodeRadius(float intensity, float factor, uint32_t log2Size) {
    // Branching at 256 keeps the shift count from going negative. A side of 1024 gives 4 and a
    // side of 64 gives 1/4, so intensity 10 with factor 1 gives radii of 39.5 and 2.
    const float scale = log2Size >= 8 ? float(1u << (log2Size - 8)) : 1.0f / float(1u << (8 - log2Size));
    const float radius = factor * intensity * scale - 0.5f;
    // The comparison is false for a NaN too, which is how both cases end up as 0.
    return radius > 0.0f ? radius : 0.0f;
}

// Gives back a lease made on the way, if any.
void releaseLease(GpuContext& gpu, GpuTextureRef*& lease) {
    if (lease != nullptr) releaseTexture(gpu.textures, lease);
    // Clearing the caller's pointer makes a second call on the same slot do nothing, so cleanup
    // can run over slots that were already given back.
    lease = nullptr;
}

// The binding of an intermediate image for the next pass; the lease is
// released with it.
GpuTextureRef* transformedFromIntermediate(GpuContext& gpu, GpuTextureRef*& intermediate, uint8_t flags,
                                           GpuTextureDesc desc, const CopyTransform& transform,
                                           const PixelRect* region) {
    PassInput input;
    setupTexturePass(input, gpu, intermediate, intermediateSampling(flags));
    GpuTextureRef* result = renderTransformedCopy(gpu, desc, input, &transform, region);
    // The binding goes before the lease it was set up from. Both are given back even when the draw
    // returned null, so the caller must not use the intermediate afterwards.
    releasePassInput(gpu, input);
    releaseLease(gpu, intermediate);
    return result;
}

} // namespace

// Each axis is scaled by its own side, so the radii are in pixels: a 512x256 node with intensity
// 10 and both factors 1 gets 19.5 across and 9.5 down.
BlurNodeRadii blurNodeRadii(const BlurParams& params, uint32_t log2Width, uint32_t log2Height) {
    return {blurNodeRadius(params.intensity, params.axisScale[0], log2Width),
            blurNodeRadius(params.intensity, params.axisScale[1], log2Height)};
}

GpuTextureRef* renderBlurNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const BlurParams& params = frame.params->blur;
    const BlurNodeRadii radii = blurNodeRadii(params, desc.log2Width, desc.log2Height);
    const uint8_t tiling = uint8_t(params.tiling & 3);
    PassInput input;
    // The input is not turned yet, so its tiling bits are used in the image's own axes.
    setupDefaultNodePass(input, gpu, frame.inputs[0], tiling);
    GpuTextureRef* rows = nullptr;
    // In the turned destination the image's horizontal axis is vertical, so its tiling bit moves
    // from bit 0 to bit 1: tiling 1 becomes 2, and tiling 2 becomes 0. An unusable input leaves
    // rows null and the node without a result.
    if (input.lease != nullptr)
        rows = blurTexture(gpu, workingDescOf(desc, true), input, kQuarterTurn, uint8_t((tiling & 1) * 2), radii.x);
    releasePassInput(gpu, input);
    if (rows == nullptr) return nullptr;
    // The rows image's u axis is the image's vertical axis.
    PassInput turned;
    setupTexturePass(turned, gpu, rows, intermediateSampling((tiling >> 1) & 1));
    // The reverse turn and the second blur share one pass, which writes the node's real
    // description, mips included. The destination is upright again, so tiling goes in unswapped.
    GpuTextureRef* result = blurTexture(gpu, desc, turned, kReverseQuarterTurn, tiling, radii.y);
    releasePassInput(gpu, turned);
    releaseLease(gpu, rows);
    return result;
}

// Chooses the passes for a directional blur and derives their numbers without touching the device.
// The dx and dy values are fractions of the sides, while the lengths are in pixels. The Short and
// Axis routes return before slope and levels are computed, so those two fields must not be relied
// on there.
DirectionalBlurRoute directionalBlurRoute(const DirectionalBlurParams& params, uint32_t log2Width,
                                          uint32_t log2Height) {
    const float width = float(1u << log2Width), height = float(1u << log2Height);
    float sine, cosine;
    // The angle is in whole turns: 0.25 is a quarter turn.
    sincosf(2.0f * 3.1415927f * params.angle, &sine, &cosine);
    const auto extent = [&](float factor, float size) {
        // This is the blur node's radius divided by the side. With factor 1, intensity 32 and a
        // side of 256 it is 0.125 - 0.00195, or 31.5 pixels. A NaN fails the comparison below and
        // becomes 0.
        const float length = factor * params.intensity * 0.00390625f - 0.5f / size;
        return length > 0.0f ? length : 0.0f;
    };
    DirectionalBlurRoute route{};
    route.dx = cosine * extent(params.axisScale[0], width);
    route.dy = sine * extent(params.axisScale[1], height);
    // An infinite intensity would make a length of infinity times 0: no blur.
    if (!std::isfinite(route.dx) || !std::isfinite(route.dy)) route.dx = route.dy = 0.0f;
    const float lengthX = std::fabs(width * route.dx), lengthY = std::fabs(height * route.dy);
    route.lengthX = lengthX;
    route.lengthY = lengthY;
    // Dominance compares fractions of the sides, not pixels, which keeps the slope within -1 to 1.
    // A tie counts as vertical.
    route.xDominant = std::fabs(route.dx) > std::fabs(route.dy);
    route.length = route.xDominant ? lengthX : lengthY;
    const uint8_t tiling = uint8_t(params.tiling & 3);
    // The flags are in the axes of the working image, which is turned when x dominates.
    route.flags = route.xDominant ? swappedAxes(tiling) : tiling;
    if (lengthX <= 1.0f && lengthY <= 1.0f) {
        route.kind = DirectionalBlurRouteKind::Short;
        return route;
    }
    // The sine or cosine of a quarter turn is rarely exactly 0 in floats, hence a tolerance
    // instead of a test for zero. Past this point dx and dy are both nonzero, which the slope's
    // division needs.
    if (lengthX < 1e-5f || lengthY < 1e-5f) {
        route.kind = DirectionalBlurRouteKind::Axis;
        return route;
    }
    // A vertical step in the working image must move along (dx, dy) in the source. Upright, that
    // step moves (s, 1), so s = dx / dy. Turned, it moves (-1, s), so s = -dy / dx.
    route.slope = route.xDominant ? -route.dy / route.dx : route.dx / route.dy;
    const uint32_t blurAxisLog2 = route.xDominant ? log2Width : log2Height;
    // A length of 9.5 gives 2 x 10 - 2 = 18 and so 4 levels. The lower bound of 1 avoids the
    // logarithm of 0 for lengths up to 1, and the cap of 2^30 keeps an enormous length convertible
    // to an integer.
    const float cover = std::max(2.0f * std::ceil(route.length) - 2.0f, 1.0f);
    route.levels = std::min(uint32_t(std::floor(std::log2(std::min(cover, float(1u << 30))))), blurAxisLog2);
    // Bit 0 is tiling along the shear axis. With it, content sheared past one edge comes back in
    // at the other and a single copy is enough; without it, two shifted copies are needed.
    route.kind = (route.flags & 1) != 0 ? DirectionalBlurRouteKind::Tiled : DirectionalBlurRouteKind::Folded;
    return route;
}

// Both matrices map destination coordinates to source coordinates, with the translation in the
// last row. The -s / 2 term keeps the centre line in place. Upright with s = 0.5, forward takes
// (0.2, 0.9) to (0.4, 0.9) and inverse takes it back. The two must be changed together, or the
// result is displaced.
void directionalShears(const DirectionalBlurRoute& route, CopyTransform& forward, CopyTransform& inverse) {
    const float s = route.slope;
    if (route.xDominant) {
        forward = {{0, 1, 0, -1, s, 0, 1, -s / 2, 1}};
        inverse = {{s, -1, 0, 1, 0, 0, -s / 2, 1, 1}};
    } else {
        forward = {{1, 0, 0, s, 1, 0, -s / 2, 0, 1}};
        inverse = {{1, 0, 0, -s, 1, 0, s / 2, 0, 1}};
    }
}

namespace {

GpuTextureRef* shortDirectionalBlur(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                    const DirectionalBlurRoute& route) {
    // A blur without length has dx and dy both 0, and the guard turns 0 / 0 into a zero offset.
    const auto ratio = [](float a, float b) { return b != 0.0f ? a / b : 0.0f; };
    const float width = float(1u << desc.log2Width), height = float(1u << desc.log2Height);
    // The offset is one pixel along the dominant axis and a proportional part of a pixel along the
    // other.
    const float offset[2] = {route.xDominant ? 1.0f / width : ratio(route.dx, route.dy) / width,
                             route.xDominant ? ratio(route.dy, route.dx) / height : 1.0f / height};
    return smallBlurPass(gpu, offset, desc, input, kIdentityTransform, std::max(route.lengthX, route.lengthY));
}

GpuTextureRef* axisDirectionalBlur(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                   const DirectionalBlurRoute& route, const PixelRect* region) {
    if (!route.xDominant) return blurTexture(gpu, desc, input, kIdentityTransform, route.flags, route.length);
    GpuTextureRef* rows =
        blurTexture(gpu, workingDescOf(desc, true), input, kQuarterTurn, route.flags, route.length);
    if (rows == nullptr) return nullptr;
    // The blur is already complete here, so this is a plain turn back, and the region limits this
    // last draw alone.
    return transformedFromIntermediate(gpu, rows, 3, desc, kReverseQuarterTurn, region);
}

GpuTextureRef* tiledDirectionalBlur(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                    const DirectionalBlurRoute& route, const PixelRect* region) {
    CopyTransform forward, inverse;
    directionalShears(route, forward, inverse);
    const GpuTextureDesc working = workingDescOf(desc, route.xDominant);
    GpuTextureRef* copy = renderTransformedCopy(gpu, working, input, &forward, nullptr);
    if (copy == nullptr) return nullptr;
    PassInput sheared;
    setupTexturePass(sheared, gpu, copy, intermediateSampling(route.flags));
    GpuTextureRef* results[4] = {};
    blurAlongDirection(results, 0, gpu, working, sheared, route.levels, route.length, route.slope, route.flags);
    releasePassInput(gpu, sheared);
    releaseLease(gpu, copy);
    if (results[0] == nullptr) return nullptr;
    // The inverse shear reads up to half a side past the edges along u, so it relies on the repeat
    // bit that this route has set.
    return transformedFromIntermediate(gpu, results[0], route.flags, desc, inverse, region);
}

// One copy of the input sheared and shifted by d |s| / 2 along the shear
// axis (program 24).
GpuTextureRef* renderFoldedShearCopy(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                     const CopyTransform& transform, float slope, float direction) {
    const float shift[2] = {slope, direction};
    return drawProgramPass(gpu, desc, BuiltinProgram_FoldedShearCopy, &input, 1, {}, [&](UniformWriter& writer) {
        // Member 0 belongs to the single input's weights, so the program's own values start at 1.
        writer.set(1, transform);
        writer.set(2, shift, 2);
    });
}

// The two blurred folded copies joined, with the wrapped parts of their
// windows when there are any (program 22).
GpuTextureRef* joinFoldedCopies(GpuContext& gpu, GpuTextureDesc desc, GpuTextureRef* (&results)[4],
                                const DirectionalBlurRoute& route, const CopyTransform& inverse,
                                uint32_t shearAxisLog2) {
    const bool wrapped = results[2] != nullptr;
    // The program has four inputs. Without wrapped parts, the last two are bound to the first copy
    // again and the second value below is 0.
    GpuTextureRef* sources[4] = {results[0], results[1], wrapped ? results[2] : results[0],
                                 wrapped ? results[3] : results[0]};
    PassInput inputs[4];
    for (uint32_t i = 0; i < 4; ++i) setupTexturePass(inputs[i], gpu, sources[i], intermediateSampling(0));
    const float values[4] = {route.slope, wrapped ? 1.0f : 0.0f, float(1u << shearAxisLog2),
                             route.xDominant ? 1.0f : 0.0f};
    GpuTextureRef* result = drawProgramPass(gpu, desc, BuiltinProgram_FoldedJoin, inputs, 4, {},
                                            [&](UniformWriter& writer) {
                                                writer.set(4, inverse);
                                                writer.set(5, values, 4);
                                            });
    // This gives back the bindings; the leases in results stay with the caller.
    for (PassInput& bound : inputs) releasePassInput(gpu, bound);
    return result;
}

GpuTextureRef* foldedDirectionalBlur(GpuContext& gpu, GpuTextureDesc desc, PassInput& input,
                                     const DirectionalBlurRoute& route) {
    CopyTransform forward, inverse;
    directionalShears(route, forward, inverse);
    const GpuTextureDesc working = workingDescOf(desc, route.xDominant);
    GpuTextureRef* results[4] = {};
    bool complete = true;
    // With s = 0.5 the sheared image spans -0.25 to 1.25 along the shear axis, wider than one
    // texture. Copies shifted by -0.25 and +0.25 cover it together, which works because the slope
    // never exceeds 1 in size.
    for (uint32_t i = 0; complete && i < 2; ++i) {
        GpuTextureRef* copy = renderFoldedShearCopy(gpu, working, input, forward, route.slope, i == 0 ? -1.0f : 1.0f);
        if (copy == nullptr) {
            complete = false;
            break;
        }
        PassInput folded;
        setupTexturePass(folded, gpu, copy, intermediateSampling(route.flags));
        complete = blurAlongDirection(results, i, gpu, working, folded, route.levels, route.length, route.slope,
                                      route.flags);
        releasePassInput(gpu, folded);
        releaseLease(gpu, copy);
    }
    // Both extra passes ran, or neither.
    complete = complete && (results[2] != nullptr) == (results[3] != nullptr);
    GpuTextureRef* result =
        complete ? joinFoldedCopies(gpu, desc, results, route, inverse, working.log2Width) : nullptr;
    // This also runs after a failure, when some slots are filled and others are still null.
    for (GpuTextureRef*& lease : results) releaseLease(gpu, lease);
    return result;
}

} // namespace

GpuTextureRef* renderDirectionalBlurNode(GpuContext& gpu, NodeEvalFrame& frame, GpuTextureDesc desc) {
    const DirectionalBlurRoute route =
        directionalBlurRoute(frame.params->directionalBlur, desc.log2Width, desc.log2Height);
    PixelRect regionRect;
    // The region is handed to the Axis and Tiled routes; the Short and Folded routes draw the
    // whole target.
    const PixelRect* region = nodeRegionOf(*frame.params, regionRect) ? &regionRect : nullptr;
    PassInput input;
    setupDefaultNodePass(input, gpu, frame.inputs[0], uint8_t(frame.params->directionalBlur.tiling & 3));
    GpuTextureRef* result = nullptr;
    if (input.lease != nullptr) {
        switch (route.kind) {
        case DirectionalBlurRouteKind::Short: result = shortDirectionalBlur(gpu, desc, input, route); break;
        case DirectionalBlurRouteKind::Axis: result = axisDirectionalBlur(gpu, desc, input, route, region); break;
        case DirectionalBlurRouteKind::Tiled: result = tiledDirectionalBlur(gpu, desc, input, route, region); break;
        case DirectionalBlurRouteKind::Folded: result = foldedDirectionalBlur(gpu, desc, input, route); break;
        }
    }
    releasePassInput(gpu, input);
    return result;
}

} // namespace korvalith::engine::gpu
