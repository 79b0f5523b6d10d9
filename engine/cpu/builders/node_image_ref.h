// One reference on a node image, dropped through the handle's context when
// it goes out of scope, so that a builder of several jobs releases its
// intermediates on every path. Render-loop thread only, like the images.
#pragma once

#include "engine/cpu/builders/node_builder_helpers.h"

#include <utility>

namespace korvalith::engine {

class NodeImageRef {
public:
    NodeImageRef(KorvalithHandle_& handle, TiledImage* image) : handle_(&handle), image_(image) {}
    NodeImageRef(NodeImageRef&& other) noexcept : handle_(other.handle_), image_(std::exchange(other.image_, nullptr)) {}
    NodeImageRef& operator=(NodeImageRef&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            image_ = std::exchange(other.image_, nullptr);
        }
        return *this;
    }
    NodeImageRef(const NodeImageRef&) = delete;
    NodeImageRef& operator=(const NodeImageRef&) = delete;
    ~NodeImageRef() { reset(); }

    TiledImage* get() const { return image_; }
    TiledImage& operator*() const { return *image_; }
    TiledImage* operator->() const { return image_; }
    explicit operator bool() const { return image_ != nullptr; }
    // Hands the reference to the caller.
    TiledImage* release() { return std::exchange(image_, nullptr); }
    void reset() {
        if (image_ != nullptr) releaseNodeImage(*handle_, std::exchange(image_, nullptr));
    }

private:
    KorvalithHandle_* handle_;
    TiledImage* image_;
};

} // namespace korvalith::engine
