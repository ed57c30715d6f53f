#pragma once

#include "package/FolderPackageFormat.h"
#include "platform/Cancellation.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellisto::FolderPackageFormat {

// Writes book records (the book's bytes, then their SHA-256) back to back from the current
// position of `output`, for a package whose layout is fixed once the books are known.
//
// The calling thread moves each book in pieces of at most 1 MiB, in order: it checks for
// cancellation, copies the piece (with the kernel's copy_file_range where it can, read and write
// otherwise), then reports it to `progress`. The input is read only there, one piece after the
// other, so a book that shrinks or changes behind the copy is seen as it is today. Helper threads
// hash the records from the bytes just written into the package, several books at once, while
// the calling thread goes on copying; each digest is written into its place as it is ready. A
// digest thus covers exactly the bytes stored before it.
//
// That needs an output that can be read back and written at any offset (a regular file open for
// reading and writing). Any other output gets today's stream: each piece read, written and hashed
// beside the write, the digest written right after the book.
//
// Errors of the helpers (reading the package back) reach the caller at its next piece or in
// finish(). Destroying the writer before finish() stops the helpers within one piece; the output
// then holds incomplete records, which the caller discards.
class BookRecordWriter {
public:
    // `books`: how many records will be added (at most that many helpers are started).
    BookRecordWriter(int output, std::size_t books, Progress progress, CancellationCheck cancelled = {});
    ~BookRecordWriter();
    BookRecordWriter(const BookRecordWriter&) = delete;
    BookRecordWriter& operator=(const BookRecordWriter&) = delete;

    // The next record: exactly `count` bytes from the input's current position. `invalid` if the
    // input ends early; the complete pieces before the short one are in the output, the short
    // piece is not. Returns once every byte is in the output; its digest may follow later.
    void add(int input, std::int64_t count);

    // Waits for the remaining digests and writes them; the output's position is then after the
    // last record.
    void finish();

private:
    struct Record;
    void startHelpers();
    void hashRecords();
    void copyPiece(int input, std::uint64_t offset, std::size_t bytes);
    // Writes the digests that are ready and passes on a helper's error; the lock is held on entry
    // and on return.
    void writeReadyDigests(std::unique_lock<std::mutex>& lock);
    // Waits until a helper hashed another piece or failed, then checks for cancellation.
    void waitForHelpers(std::unique_lock<std::mutex>& lock);

    const int output_;
    const Progress progress_;
    const CancellationCheck cancelled_;
    const bool positional_;
    const std::size_t books_;
    std::uint64_t next_ = 0; // where the next record begins
    std::uint64_t initialSize_ = 0;
    std::size_t helperCount_ = 0;
    bool kernelCopy_ = true; // for the book being added
    std::unique_ptr<std::uint8_t[]> buffer_; // only when the kernel cannot copy

    std::mutex mutex_;
    std::condition_variable work_; // to idle helpers: a record to take, or stop
    std::condition_variable hashed_; // to the calling thread: a piece hashed or a helper failed
    std::list<Record> records_; // added and whose digest is not yet written, in order
    std::exception_ptr error_;
    std::uint64_t hashedPieces_ = 0;
    std::atomic<bool> stopping_ = false;
    std::vector<std::thread> helpers_;
};

} // namespace vellisto::FolderPackageFormat
