/*
 * Wraps four disk calls of the process in functions of the same names, which run the C library's
 * version and append what happened to one shared recording. The wrappers run on whichever thread
 * makes the call, while a test drives the recording through a DiskCallLog; one mutex guards what
 * they share, and one condition variable wakes both a held folder sync and a test waiting for one.
 * With no log alive the calls pass through unrecorded. FileSizeLimit stands apart and changes a
 * process-wide limit.
 */
#include "tests/server/disk_calls.h"

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

namespace Korvalith::QVR::testing {

namespace {

// What the live log asks of the calls, and what they did; every thread of
// the process makes its calls through it.
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    bool on = false;
    bool holdFolderSyncs = false;
    int failWith = 0;
    // Counts folder syncs that have been held since the log began; a release does not lower it.
    size_t held = 0;
    std::vector<DiskCall> calls;
};

Recording& recording() {
    static Recording* const shared = new Recording(); // calls may come while the program ends
    return *shared;
}

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT skips the definition in this program; a plain lookup could find the wrapper
    // itself, which would then call itself without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

uint64_t inodeOfDescriptor(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? uint64_t(status.st_ino) : 0;
}

bool isFolder(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

void record(DiskCall call) {
    Recording& shared = recording();
    // Taken before the lock, so a wait for another thread's record does not count in the time.
    call.returned = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.on) shared.calls.push_back(std::move(call));
}

// A sync of `fd` through the C library's `sync`, recorded; a folder's is
// held or failed as the log asks.
int recordedSync(int fd, int (*sync)(int)) {
    Recording& shared = recording();
    const bool folder = isFolder(fd);
    int failWith = 0;
    if (folder) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (shared.on && shared.holdFolderSyncs) {
            ++shared.held;
            shared.changed.notify_all();
            // The wait gives up the mutex, so other threads can still record and release() can get
            // in.
            shared.changed.wait(lock, [&] { return !shared.holdFolderSyncs; });
        }
        if (shared.on) failWith = shared.failWith;
    }
    // The mutex is free again here, so a slow sync blocks no other call. A sync told to fail does
    // not reach the C library.
    const int result = failWith != 0 ? -1 : sync(fd);
    // Kept because the fstat calls behind the record can overwrite errno before the caller reads
    // it.
    const int error = failWith != 0 ? failWith : errno;
    record({folder ? DiskCall::Kind::SyncFolder : DiskCall::Kind::SyncFile, inodeOfDescriptor(fd), {}, {}, 0, 0, {}});
    errno = error;
    return result;
}

} // namespace

DiskCallLog::DiskCallLog(FolderSyncs folderSyncs, int failWith) {
    Recording& shared = recording();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.on = true;
    shared.holdFolderSyncs = folderSyncs == FolderSyncs::Hold;
    shared.failWith = failWith;
    shared.held = 0;
    shared.calls.clear();
}

DiskCallLog::~DiskCallLog() {
    // Comes before the lock below, since release() takes the same mutex, which is not recursive.
    release();
    Recording& shared = recording();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.on = false;
    shared.failWith = 0;
}

std::vector<DiskCall> DiskCallLog::calls() const {
    Recording& shared = recording();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.calls;
}

bool DiskCallLog::waitForHeldSync(int timeoutMs) const {
    Recording& shared = recording();
    std::unique_lock<std::mutex> lock(shared.mutex);
    return shared.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared.held > 0; });
}

void DiskCallLog::release() {
    Recording& shared = recording();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.holdFolderSyncs = false;
    shared.changed.notify_all();
}

uint64_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? uint64_t(status.st_ino) : 0;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0) return;
    // Ignored before the limit drops, so that no write in between can end the process by the
    // signal.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    // The hard limit stays as it was, which lets the destructor raise the soft one again without
    // privileges.
    limited.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    if (!active_) std::signal(SIGXFSZ, previousHandler_);
}

FileSizeLimit::~FileSizeLimit() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
}

} // namespace Korvalith::QVR::testing

// The program's own definitions come before the C library's.
extern "C" int fsync(int fd) {
    using namespace Korvalith::QVR::testing;
    static const auto real = next<int (*)(int)>("fsync");
    return recordedSync(fd, real);
}

extern "C" int fdatasync(int fd) {
    using namespace Korvalith::QVR::testing;
    static const auto real = next<int (*)(int)>("fdatasync");
    return recordedSync(fd, real);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    using namespace Korvalith::QVR::testing;
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const int result = real(fromFolder, from, toFolder, to);
    const int error = errno;
    // A record has room for one folder's inode, so a rename is kept when both descriptors are the
    // same number.
    if (result == 0 && fromFolder == toFolder)
        record({DiskCall::Kind::Rename, inodeOfDescriptor(toFolder), from, to, 0, 0, {}});
    errno = error;
    return result;
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t bytes, unsigned int flags) {
    using namespace Korvalith::QVR::testing;
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const int result = real(fd, offset, bytes, flags);
    const int error = errno;
    if (result == 0) record({DiskCall::Kind::StartWrite, inodeOfDescriptor(fd), {}, {}, offset, bytes, {}});
    errno = error;
    return result;
}
