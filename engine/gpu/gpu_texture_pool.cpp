// The texture pool: 256 buckets by log2 size, each a list in ascending key
// order. A texture is in its bucket while channels of it may be leased:
// free, or shared and not full. The alpha channel of a four-channel texture
// is never leased alone, so at most three one-channel leases share one.
#include "engine/gpu/gpu_texture_pool.h"

#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_memory.h"

#include <algorithm>
#include <bit>

namespace korvalith::engine::gpu {

namespace {

// A 1024 x 512 texture has log2 width 10 and log2 height 9, giving bucket 9 * 16 + 10 = 154. Both
// logs must be at most 15, which acquireTexture checks.
uint32_t bucketOf(const GpuTextureDesc& desc) { return uint32_t(desc.log2Height) * 16 + desc.log2Width; }

// Channels of a texture that one-channel leases may share.
uint32_t shareableChannels(const GpuTexture& texture) {
    return std::min(channelCountOf(texture.desc.format), 3u);
}

BudgetPool poolOf(const GpuTexture& texture) { return budgetPoolOf(texture.desc.usage); }
uint64_t bytesOf(const GpuTexture& texture) { return textureByteSize(texture.desc); }

// Does nothing for a texture outside its bucket. Clearing `link` matters, since releaseTexture
// reads a null `link` as "not in a bucket".
void unlinkFromBucket(GpuTexture& texture) {
    if (texture.link == nullptr) return;
    *texture.link = texture.next;
    if (texture.next != nullptr) texture.next->link = texture.link;
    texture.next = nullptr;
    texture.link = nullptr;
}

void linkLease(GpuTexture& texture, GpuTextureRef& lease, uint8_t mask) {
    lease.texture = &texture;
    lease.channelMask = mask;
    lease.next = texture.leases;
    lease.link = &texture.leases;
    if (texture.leases != nullptr) texture.leases->link = &lease.next;
    texture.leases = &lease;
}

void unlinkLease(GpuTextureRef& lease) {
    *lease.link = lease.next;
    if (lease.next != nullptr) lease.next->link = lease.link;
    lease.next = nullptr;
    lease.link = nullptr;
}

// Tells whether one of the given leases, null entries skipped, already lies on this texture, so
// that a new lease does not share it.
bool avoided(const GpuTexture& texture, GpuTextureRef* const* avoid, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (avoid[i] != nullptr && avoid[i]->texture == &texture) return true;
    return false;
}

void destroyTexture(GpuBackendRecord& backend, GpuTexture& texture) {
    destroyTextureObject(texture, backend);
    freeGpuRecord(backend, &texture);
}

struct LeaseRequest {
    GpuTextureDesc desc; // widened
    uint32_t key;
    uint32_t channels;
    bool exclusive;
};

// A pooled texture with the request's key that can take the lease, and the
// channels it gets; null when none.
GpuTexture* findPooled(TexturePool& pool, const LeaseRequest& request, GpuTextureRef* const* avoid, uint32_t count,
                       uint8_t& mask) {
    // The bucket fixes the size and the key the rest of the description, so an equal key is a full
    // match. The first usable texture wins, whether free or partly leased.
    for (GpuTexture* texture = pool.buckets[bucketOf(request.desc)]; texture != nullptr; texture = texture->next) {
        // Keys ascend within a bucket, so nothing further on can match.
        if (texture->key > request.key) break;
        if (texture->key != request.key) continue;
        if (texture->channelsInUse == 0) {
            mask = fullChannelMask(request.channels);
            return texture;
        }
        // Only a single-channel, non-exclusive request may join a texture in use. The avoid list
        // is not consulted for a free texture, as a lease in that list would hold channels of it.
        if (request.channels != 1 || request.exclusive || (texture->desc.usage & GpuUsage_Exact) != 0 ||
            avoided(*texture, avoid, count))
            continue;
        // Counting the trailing ones finds the lowest free channel: with channels 0 and 2 in use
        // (binary 101) the count is 1, so the mask becomes binary 010. A count of 3 on a
        // four-channel texture means that only alpha could be left, which is not lent.
        const uint32_t freeChannel = uint32_t(std::countr_one(texture->channelsInUse));
        if (freeChannel >= shareableChannels(*texture)) continue;
        mask = uint8_t(1u << freeChannel);
        return texture;
    }
    return nullptr;
}

// Takes channels of a pooled texture: a free one moves its bytes to the
// current handle; it leaves the bucket when no shareable channel is left.
void leasePooled(TexturePool& pool, GpuTexture& texture, GpuTextureRef& lease, uint8_t mask,
                 const LeaseRequest& request) {
    // Has to be read before the mask is added, because both the fullness test and the refund
    // depend on it.
    const bool wasFree = texture.channelsInUse == 0;
    texture.channelsInUse |= mask;
    linkLease(texture, lease, mask);
    // On a four-channel texture three channels are shareable: a first lease of one channel leaves
    // it in the bucket, a first lease of four takes it out, and otherwise it leaves once channels
    // 0 to 2 are all in use.
    const uint32_t shareable = shareableChannels(texture);
    // An exclusive lease shares its texture with nobody while it holds it.
    const bool full = request.exclusive ||
                      (wasFree ? std::min(request.channels, 3u) >= shareable
                               : texture.channelsInUse == fullChannelMask(shareable));
    if (full) unlinkFromBucket(texture);
    // Last: making room may evict results, whose textures return to the pool.
    if (wasFree) refundMemory(*pool.backend, bytesOf(texture), poolOf(texture));
}

// Decides whether a texture just created with its first lease still has channels to offer. One
// channel of a four-channel format gives 3 > 1, so it is bucketed; four channels give 3 > 4, so it
// stays out until it is released.
bool bucketsNewTexture(const GpuTexture& texture, const LeaseRequest& request) {
    const uint8_t usage = texture.desc.usage;
    if ((usage & GpuUsage_Exact) != 0 || request.exclusive) return false;
    if (gpuBackendTraits().poolRules == TexturePoolRules_Vulkan && (usage & kPoolableUsage) == 0) return false;
    return shareableChannels(texture) > request.channels;
}

GpuTexture* createPooled(TexturePool& pool, const LeaseRequest& request, GpuTextureRef& lease) {
    GpuBackendRecord& backend = *pool.backend;
    auto* texture = static_cast<GpuTexture*>(allocGpuRecord(backend));
    if (texture == nullptr) return nullptr;
    GpuTextureDesc desc = request.desc;
    // The mip count changes only in the texture's description. The key was made from the requested
    // count and stays so, which lets the same request find this texture again; do not recompute it
    // from `texture->desc`.
    if ((desc.usage & GpuUsage_Mipmapped) != 0) desc.mipCount = 0;
    if ((desc.usage & (GpuUsage_RenderTarget | GpuUsage_Sampled)) == 0) desc.mipCount = 1;
    texture->desc = desc;
    texture->key = request.key;
    // Measured after the mip count is settled, from the same description that releaseTexture and
    // destroyBucketed measure later.
    const uint64_t bytes = bytesOf(*texture);
    const BudgetPool budgetPool = poolOf(*texture);
    // Memory is reserved before the object is created, and a failed creation gives back the same
    // amount from the same budget pool.
    reserveMemory(backend, bytes, budgetPool);
    if (!createTextureObject(*texture, backend, desc)) {
        releaseMemory(backend, bytes, budgetPool);
        freeGpuRecord(backend, texture);
        return nullptr;
    }
    const uint8_t mask = fullChannelMask(request.channels);
    texture->channelsInUse = mask;
    linkLease(*texture, lease, mask);
    if (bucketsNewTexture(*texture, request)) insertPooledTexture(pool, *texture);
    return texture;
}

// Destroys the bucket's textures the predicate selects.
template <typename Select> void destroyBucketed(TexturePool& pool, Select select) {
    GpuBackendRecord& backend = *pool.backend;
    for (GpuTexture*& head : pool.buckets) {
        GpuTexture* texture = head;
        while (texture != nullptr) {
            // Read ahead, because destroying the texture frees the record that holds `next`.
            GpuTexture* next = texture->next;
            if (select(*texture)) {
                unlinkFromBucket(*texture);
                // Only free textures were charged to the pool by releaseTexture, so one with
                // leased channels has nothing to uncount.
                if (texture->channelsInUse == 0) uncountMemory(backend, bytesOf(*texture), poolOf(*texture));
                destroyTexture(backend, *texture);
            }
            texture = next;
        }
    }
}

} // namespace

void initTexturePool(TexturePool& pool, GpuBackendRecord& backend) {
    pool.backend = &backend;
    std::fill(std::begin(pool.buckets), std::end(pool.buckets), nullptr);
}

// Packs all but the size, which the bucket covers. Dimension 1, usage 3 and format 5 with the
// other fields 0 give 0x40 + 0x300 + 0x50000 = 0x50340.
uint32_t texturePoolKey(const GpuTextureDesc& desc) {
    return uint32_t(desc.reserved) | uint32_t(desc.dimension) << 6 | uint32_t(desc.usage) << 8 |
           uint32_t(desc.format) << 16 | uint32_t(desc.mipCount) << 24 | uint32_t(desc.flags) << 29;
}

// Adds usages the format supports to those asked for, so that requests differing only in usage can
// end up with the same key and reuse each other's textures.
uint8_t widenedUsage(const GpuBackendRecord& backend, const GpuTextureDesc& desc) {
    const uint8_t caps = formatCapability(backend.caps, desc.format);
    uint32_t usage = desc.usage;
    if (gpuBackendTraits().poolRules == TexturePoolRules_Vulkan) {
        if ((usage & (GpuUsage_RenderTarget | GpuUsage_Sampled)) != 0) usage |= caps & 0x7B;
        return uint8_t(usage);
    }
    // Comes before the Sampled test below, so a mipmapped request also gets the widening of a
    // sampled one.
    if ((usage & GpuUsage_Mipmapped) != 0) usage |= GpuUsage_Sampled;
    if ((usage & (GpuUsage_CpuTexture | GpuUsage_CpuStaging)) != 0) usage |= GpuUsage_CpuTexture | GpuUsage_CpuStaging;
    if ((usage & GpuUsage_Sampled) != 0) usage |= caps & GpuUsage_NodeResult;
    if ((usage & GpuUsage_RenderTarget) != 0) usage |= caps & GpuUsage_Pooled;
    return uint8_t(usage);
}

GpuTextureRef* acquireTexture(TexturePool& pool, GpuTextureDesc desc, uint32_t channels, GpuTextureRef* const* avoid,
                              uint32_t count) {
    LeaseRequest request{};
    // The low seven bits hold the channel count; the exclusive flag is passed in the same
    // argument.
    request.channels = channels & 0x7F;
    request.exclusive = (channels & kExclusiveLease) != 0;
    // Format 0 is a failed search, not a texture; a side above 2^15 has no bucket.
    if (desc.format == GpuFormat_None || request.channels == 0 || request.channels > 4 || desc.log2Width > 15 ||
        desc.log2Height > 15)
        return nullptr;
    GpuBackendRecord& backend = *pool.backend;
    // The usage must be widened before the key is made, since the key contains it.
    desc.usage = widenedUsage(backend, desc);
    request.desc = desc;
    request.key = texturePoolKey(desc);

    // The lease record is taken first, so running out here leaves the pool untouched.
    auto* lease = static_cast<GpuTextureRef*>(allocGpuRecord(backend));
    if (lease == nullptr) return nullptr;
    uint8_t mask = 0;
    if (GpuTexture* texture = findPooled(pool, request, avoid, count, mask)) {
        leasePooled(pool, *texture, *lease, mask, request);
        return lease;
    }
    if (createPooled(pool, request, *lease) == nullptr) {
        freeGpuRecord(backend, lease);
        return nullptr;
    }
    return lease;
}

void releaseTexture(TexturePool& pool, GpuTextureRef* lease) {
    if (lease == nullptr) return;
    GpuBackendRecord& backend = *pool.backend;
    GpuTexture& texture = *lease->texture;
    unlinkLease(*lease);
    // Uses the lease's mask, so it must precede freeing the lease record.
    texture.channelsInUse &= uint8_t(~lease->channelMask);
    freeGpuRecord(backend, lease);
    // A null `link` means the texture was full, exclusively leased or never bucketed. It goes back
    // even if other channels are still leased, since the returned ones can be lent again.
    if (texture.link == nullptr) {
        const bool poolable = (texture.desc.usage & kPoolableUsage) != 0;
        if (!poolable && gpuBackendTraits().poolRules == TexturePoolRules_Vulkan) {
            // Such a texture is not kept for reuse: it lives until its last lease ends and is then
            // destroyed.
            if (texture.channelsInUse != 0) return;
            releaseMemory(backend, bytesOf(texture), poolOf(texture));
            destroyTexture(backend, texture);
            return;
        }
        insertPooledTexture(pool, texture);
    }
    // The bytes are charged to the pool only when the last channel comes back; until then they
    // stay with the leases' side.
    if (texture.channelsInUse == 0) chargeMemory(backend, bytesOf(texture), poolOf(texture));
}

void insertPooledTexture(TexturePool& pool, GpuTexture& texture) {
    // Stops at the first key that is not smaller, so a new 5 in the list 3, 5, 9 goes before the
    // old 5. Walking the pointers themselves makes an empty bucket or a new head no special case.
    GpuTexture** link = &pool.buckets[bucketOf(texture.desc)];
    while (*link != nullptr && (*link)->key < texture.key) link = &(*link)->next;
    texture.next = *link;
    if (texture.next != nullptr) texture.next->link = &texture.next;
    texture.link = link;
    *link = &texture;
}

// Shared textures with a channel still leased stay in their buckets.
void trimPooledTextures(TexturePool& pool) {
    destroyBucketed(pool, [](const GpuTexture& texture) { return texture.channelsInUse == 0; });
}

void destroyAllPooledTextures(TexturePool& pool) {
    destroyBucketed(pool, [](const GpuTexture&) { return true; });
}

void initPassTarget(PassTarget& target, GpuBackendRecord& backend, GpuTexture& texture) {
    // Clears everything left from an earlier pass: no lease, no flags, mip level 0, and `y1` at 0,
    // which means no scissor.
    target = PassTarget{};
    target.backend = &backend;
    target.texture = &texture;
    target.channelMask = 15;
    target.requested = texture.desc;
}

void initPassTargetOfLease(PassTarget& target, GpuBackendRecord& backend, GpuTextureRef& lease) {
    // Must run first because it resets the whole target. Narrowing the mask afterwards protects
    // neighbours on a shared texture: a lease of channel 1 has mask 2, so channels 0 and 2 are not
    // marked for writing.
    initPassTarget(target, backend, *lease.texture);
    target.lease = &lease;
    target.channelMask = lease.channelMask;
}

} // namespace korvalith::engine::gpu
