// The framework's synchronisation primitives: the standard mutex and
// condition variable, and a thread with a stack size of its own.
#pragma once

#include "framework/core/memory.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace Vantorel::Details::Sync {

using mutex = std::mutex;
using condition_variable = std::condition_variable;
using unique_lock = std::unique_lock<std::mutex>;

// A POSIX thread created with a 16 MiB stack (the render loop runs the
// engine's render loop, the linker and the host's callbacks on it). It owns
// the functor it runs; destroying or reassigning a thread that still holds
// one joins it first.
class thread {
public:
    static constexpr size_t kStackSize = 0x1000000;

    class IThreadFunctor {
    public:
        virtual ~IThreadFunctor() = default;
        virtual void run() = 0;
    };

    template <typename Argument>
    class ThreadFunctor final : public IThreadFunctor {
    public:
        ThreadFunctor(void (*function)(Argument), Argument argument) : mFunction(function), mArgument(argument) {}
        void run() override { mFunction(mArgument); }

    private:
        void (*mFunction)(Argument);
        Argument mArgument;
    };

    thread() = default;
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    thread(thread&& other) noexcept;
    thread& operator=(thread&& other) noexcept;
    ~thread();

    // Starts a thread that runs `functor`; false (nothing held) when the
    // system refuses to create it.
    bool start(UniquePtr<IThreadFunctor> functor);
    bool joinable() const { return mFunctor != nullptr; }
    void join();

private:
    static void* entry(void* functor);

    pthread_t mHandle{};
    UniquePtr<IThreadFunctor> mFunctor;
};

} // namespace Vantorel::Details::Sync
