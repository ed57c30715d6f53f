#pragma once

#include "package/FolderPackageFormat.h"
#include "platform/Cancellation.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
// The calling thread never waits for a helper while it has copying to do: it hands records over
// through atomic counters, never a lock the helpers hold, and wakes a helper only once a book is
// copied or four more pieces of it are (on a machine whose cores are all busy, each wake-up and
// each wait costs a scheduler slice). When every record it may keep in flight is still being
// hashed and one of them has not been taken, it hashes that one itself; with no helpers at all
// (`helpers` 0) it hashes every record itself before the next one.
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
    // `books`: how many records will be added (at most that many helpers are started). `helpers`:
    // how many helper threads at most; by default one fewer than the cores, at most four.
    BookRecordWriter(int output, std::size_t books, Progress progress, CancellationCheck cancelled = {},
        std::optional<std::size_t> helpers = {});
    ~BookRecordWriter();
    BookRecordWriter(const BookRecordWriter&) = delete;
    BookRecordWriter& operator=(const BookRecordWriter&) = delete;

    // The next record: exactly `count` bytes from the input's current position. `invalid` if the
    // input ends early; the complete pieces before the short one are in the output, the short
    // piece is not. Returns once every byte is in the output; its digest may follow later.
    void add(int input, std::int64_t count);

    // Waits for the remaining digests (hashing those no helper has taken) and writes them; the
    // output's position is then after the last record.
    void finish();

private:
    struct Slot;
    void startHelpers();
    void hashRecords();
    void copyPiece(int input, std::uint64_t offset, std::size_t bytes);
    // Hashes the record of `slot` once `copied` pieces of it are in the output; on this thread
    // (`helper` false) it is copied whole.
    void hashSlot(Slot& slot, std::uint8_t* buffer, bool helper);
    // Writes the digests that are ready, in any order, and passes on a helper's error.
    void writeReadyDigests();
    // Makes room for one more record: writes digests, hashes a record no helper has taken, or
    // waits for a helper to hash another piece. `free`: how many slots must be left.
    void makeRoom(std::uint32_t free);
    // Claims the next record to hash, if one is published and not yet taken.
    bool claim(std::uint32_t& record);
    void rethrowHelperError();

    // A counter threads sleep on until it moves, on the futex of its word: no spinning and no
    // yielding before the sleep (on a machine whose cores are all busy, a yield gives the core
    // away for a whole slice), and no system call on either side while nobody sleeps.
    struct Signal {
        std::atomic<std::uint32_t> value = 0;
        std::atomic<std::uint32_t> sleepers = 0;
        // Wakes up to `count` of the threads asleep on it, after `value` was changed.
        void wake(int count);
        // Sleeps while `value` is `seen`, for at most `timeoutNs` when that is not 0; returns
        // also early, so the caller looks again.
        void wait(std::uint32_t seen, long timeoutNs = 0);
    };

    const int output_;
    const Progress progress_;
    const CancellationCheck cancelled_;
    const bool positional_;
    const std::size_t books_;
    const std::optional<std::size_t> helpersAsked_;
    std::uint64_t next_ = 0; // where the next record begins
    std::uint64_t initialSize_ = 0;
    bool started_ = false;
    bool kernelCopy_ = true; // for the book being added
    std::unique_ptr<std::uint8_t[]> buffer_; // the calling thread's, for reads and its own hashing

    // Records are numbered from 0 in the order they are added; record n lives in slot n % size
    // until its digest is written. Only the calling thread adds records, publishes them, writes
    // digests and frees slots; the helpers claim published records in order.
    std::unique_ptr<Slot[]> slots_;
    std::uint32_t slotCount_ = 0;
    std::uint32_t added_ = 0; // records added (this thread's)
    std::uint32_t written_ = 0; // records before this one have their digests written
    Signal published_; // records the helpers may take
    std::atomic<std::uint32_t> claimed_ = 0; // records taken by a helper or by this thread
    Signal hashedRecords_; // moves on with each record a helper hashed, and each failure
    std::atomic<bool> failed_ = false;
    std::atomic<bool> stopping_ = false;
    std::mutex errorMutex_;
    std::exception_ptr error_;
    std::vector<std::thread> helpers_;
};

} // namespace vellisto::FolderPackageFormat
