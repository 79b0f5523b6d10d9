// One output file written into a folder and made visible only when it is
// complete. The bytes go to a new temporary file in the folder, created
// without following a symbolic link; the folder is held open, so every call
// stays in the folder first opened whatever happens to its path. Once the
// writer is done the file is flushed, checked for its size, synced to disk
// and renamed over the target name (a symbolic link planted there is
// replaced, never followed), and the folder is synced, so that a file
// reported written is on disk under its name. Until the rename, any
// failure removes the temporary file and leaves whatever the target name
// held as it was; a crash at any point leaves under the name either what
// it held before or the whole new file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Korvalith::QVR::Files {

class OutputFile {
public:
    // Opens the folder and creates the temporary file; failed() tells
    // whether that worked. `name` is one path component.
    OutputFile(const std::string& folder, const std::string& name);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool failed() const { return !error_.empty(); }
    // The first failure, as a text for the log; empty while none.
    const std::string& error() const { return error_; }

    // A stream over the temporary file. Writes are buffered and, whatever
    // the disk says, always accepted: a writer that meets a write error
    // part-way takes paths of its own that are rarely tried (FreeImage's
    // JPEG writer leaks a row on one), so the first error is only recorded,
    // later bytes are dropped, and commit() reports it.
    void write(const void* bytes, size_t count);
    // Room for the next `count` bytes of the file (at most kBufferBytes),
    // for the caller to fill in place of a write of them; after a failure
    // the room is scratch whose bytes are dropped, as write's are.
    unsigned char* append(size_t count);
    static constexpr size_t kBufferBytes = size_t(256) << 10;
    // Bytes read back from the current position; fewer at the end or after
    // a failure.
    size_t read(void* bytes, size_t count);
    // fseek's origins; false for a position before the start.
    bool seek(int64_t offset, int origin);
    int64_t tell() const { return position_; }

    // Flushes, checks the size on disk against the bytes written, syncs the
    // file, renames it over the name and syncs the folder. False, with
    // error() set, when any of it fails or nothing was written; when only
    // the folder's sync fails, the file is under its name but not reported
    // written, since a crash may still lose the name.
    //
    // A file the rename replaces is not freed by it: freeing a large file's
    // pages or blocks takes longer than writing a new one on some file
    // systems. The calling thread holds the replaced file until it calls
    // releaseReplacedFiles(), or until its next commit.
    bool commit();

private:
    // Takes a reference on the file the name holds now, if any, for the
    // calling thread to drop after the rename.
    void holdReplaced();
    // Puts the folder's entries, the new name among them, on disk.
    bool syncFolder();
    void fail(const std::string& what, int errorNumber);
    bool flush();
    // A flush of a full buffer in a run of writes. Once the run's bytes
    // flushed since the last start reach kWriteBackBytes, the disk starts
    // to write them.
    bool flushFull();
    void startWriteBack(int64_t from, int64_t bytes);
    // Each start costs the writer the submission of its pages, about as
    // long as copying them: one every few buffers keeps the disk busy
    // while the writer spends less on it than one a buffer.
    static constexpr int64_t kWriteBackBytes = int64_t(1) << 20;
    void closeFile();

    int folder_ = -1;
    int file_ = -1;
    std::string name_;
    std::string temporaryName_;
    bool committed_ = false;
    std::string error_;
    // Gives a buffer back to those kept for the next files.
    struct KeptBufferRelease {
        void operator()(unsigned char* buffer) const;
    };
    // Bytes not yet on disk, to go at bufferStart_.
    std::unique_ptr<unsigned char[], KeptBufferRelease> buffer_;
    size_t buffered_ = 0;
    std::vector<unsigned char> scratch_; // append's room when there is no buffer
    int64_t bufferStart_ = 0;
    int64_t position_ = 0;
    int64_t end_ = 0; // the file's size once the buffer is on disk
    // The run's flushed bytes the disk was not asked to start yet.
    int64_t writeBackFrom_ = 0, writeBackTo_ = 0;
};

// Drops the files the calling thread's commits replaced (at most one): the
// file system frees them now. Called once the new files are announced.
void releaseReplacedFiles();

} // namespace Korvalith::QVR::Files
