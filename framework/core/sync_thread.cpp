/*
 * Runs a functor on a POSIX thread, with mFunctor doubling as the mark that a thread is held:
 * start sets it only once creation has succeeded, and join clears it.
 */
#include "framework/core/sync.h"

namespace Vantorel::Details::Sync {

thread::thread(thread&& other) noexcept : mHandle(other.mHandle), mFunctor(std::move(other.mFunctor)) {}

thread& thread::operator=(thread&& other) noexcept {
    if (this != &other) {
        join();
        mHandle = other.mHandle;
        mFunctor = std::move(other.mFunctor);
    }
    return *this;
}

thread::~thread() {
    join();
}

void* thread::entry(void* functor) {
    static_cast<IThreadFunctor*>(functor)->run();
    return nullptr;
}

bool thread::start(UniquePtr<IThreadFunctor> functor) {
    join();
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kStackSize);
    // The new thread gets the raw pointer; moving the UniquePtr into mFunctor afterwards leaves
    // the functor at the same address.
    const int created = pthread_create(&mHandle, &attributes, &thread::entry, functor.get());
    pthread_attr_destroy(&attributes);
    if (created != 0) return false;
    mFunctor = std::move(functor);
    return true;
}

void thread::join() {
    if (mFunctor == nullptr) return;
    pthread_join(mHandle, nullptr);
    // Freed only after pthread_join, because the thread runs inside this object until then.
    mFunctor.reset();
}

} // namespace Vantorel::Details::Sync
