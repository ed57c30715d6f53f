#include "package/BookRecordWriter.h"

#include "package/Sha256.h"
#include "platform/System.h"

#include <algorithm>
#include <system_error>

namespace vellisto::FolderPackageFormat {

namespace {

    // The calling thread copies at about the speed of one SHA-256 pass or faster, so a few
    // helpers keep up with it, and memory stays one piece per helper. Books are hashed each on
    // one thread: more helpers than books would wait.
    std::size_t helpersFor(std::size_t books)
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t helpers = std::clamp<std::size_t>(cores - 1, 1, 4);
        return std::clamp<std::size_t>(books, 1, helpers);
    }

} // namespace

struct BookRecordWriter::Record {
    std::uint64_t offset = 0; // of the first byte
    std::int64_t count = 0;
    std::int64_t copied = 0; // bytes in the output so far
    bool taken = false; // a helper hashes it
    bool hashed = false; // `digest` is final
    Digest digest {};
    std::condition_variable copiedMore; // to the helper that hashes it
};

BookRecordWriter::BookRecordWriter(int output, std::size_t books, Progress progress, CancellationCheck cancelled)
    : output_(output)
    , progress_(std::move(progress))
    , cancelled_(std::move(cancelled))
    , positional_(sys::readWriteRegularFile(output))
    , books_(books)
{
    if (positional_) {
        next_ = sys::position(output);
        initialSize_ = sys::size(output);
    }
}

BookRecordWriter::~BookRecordWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& record : records_)
            record.copiedMore.notify_all();
    }
    work_.notify_all();
    for (auto& helper : helpers_)
        helper.join();
}

void BookRecordWriter::add(int input, std::int64_t count)
{
    if (!positional_) {
        const Digest digest
            = copyBook([input](std::span<std::uint8_t> bytes) { return sys::readSome(input, bytes); }, count,
                [this](std::span<const std::uint8_t> bytes) { sys::writeAll(output_, bytes); }, progress_, cancelled_);
        sys::writeAll(output_, digest);
        return;
    }

    std::unique_lock lock(mutex_);
    if (helpers_.empty()) {
        const std::size_t helpers = helpersFor(books_);
        helpers_.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) {
            try {
                helpers_.emplace_back([this] { hashRecords(); });
            } catch (const std::system_error&) {
                if (helpers_.empty())
                    throw;
                break; // fewer helpers are slower, not wrong
            }
        }
    }
    // Every record in the list is copied whole, so the helpers can always finish one of them.
    const std::size_t inFlight = 2 * helpers_.size();
    for (;;) {
        writeReadyDigests(lock);
        if (records_.size() < inFlight)
            break;
        waitForHelpers(lock);
    }
    Record& record = records_.emplace_back();
    record.offset = next_;
    record.count = std::max<std::int64_t>(count, 0);
    lock.unlock();
    work_.notify_one();

    sys::adviseSequential(input);
    kernelCopy_ = true;
    std::uint64_t at = record.offset;
    std::int64_t remaining = record.count;
    while (remaining > 0) {
        checkCancellation(cancelled_);
        lock.lock();
        writeReadyDigests(lock);
        lock.unlock();
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(remaining, pieceBytes));
        copyPiece(input, at, piece);
        lock.lock();
        record.copied += static_cast<std::int64_t>(piece);
        lock.unlock();
        record.copiedMore.notify_one();
        if (progress_)
            progress_(static_cast<std::int64_t>(piece));
        at += piece;
        remaining -= static_cast<std::int64_t>(piece);
    }
    next_ = at + hashBytes;
}

void BookRecordWriter::finish()
{
    if (!positional_)
        return;
    std::unique_lock lock(mutex_);
    for (;;) {
        writeReadyDigests(lock);
        if (records_.empty())
            break;
        waitForHelpers(lock);
    }
    lock.unlock();
    sys::seekTo(output_, next_);
}

void BookRecordWriter::copyPiece(int input, std::uint64_t offset, std::size_t bytes)
{
    std::size_t done = 0;
    while (done < bytes) {
        checkCancellation(cancelled_);
        if (kernelCopy_) {
            const auto copied = sys::copyRange(input, output_, offset + done, bytes - done);
            if (copied && *copied > 0) {
                done += *copied;
                continue;
            }
            // The kernel cannot copy between these files, or copied nothing: a read tells the
            // end of the input from a file system whose kernel copy moves nothing.
            kernelCopy_ = false;
        }
        if (!buffer_)
            buffer_.reset(new std::uint8_t[pieceBytes]);
        const std::span<std::uint8_t> rest(buffer_.get(), bytes - done);
        std::size_t have = 0;
        while (have < rest.size()) {
            if (have > 0)
                checkCancellation(cancelled_);
            const std::size_t got = sys::readSome(input, rest.subspan(have));
            if (got == 0) {
                // The input ended early: what the kernel copied of this piece goes again, so the
                // output holds the complete pieces only.
                if (offset + done > initialSize_) {
                    try {
                        sys::truncateTo(output_, std::max(initialSize_, offset));
                    } catch (const std::system_error&) {
                    }
                }
                throw Failure(Failure::invalid);
            }
            have += got;
        }
        sys::writeAllAt(output_, rest, offset + done);
        done += rest.size();
    }
}

void BookRecordWriter::writeReadyDigests(std::unique_lock<std::mutex>& lock)
{
    if (error_)
        std::rethrow_exception(error_);
    // Only this thread adds or removes records, so the iterators outlive the unlocked writes.
    for (auto it = records_.begin(); it != records_.end();) {
        if (!it->hashed) {
            ++it;
            continue;
        }
        const Digest digest = it->digest;
        const std::uint64_t at = it->offset + static_cast<std::uint64_t>(it->count);
        records_.erase(it);
        lock.unlock();
        sys::writeAllAt(output_, digest, at);
        lock.lock();
        // A record before this one may have been hashed while the lock was free, and its helper's
        // wake-up has passed already: look again from the start, so that none is left behind for
        // a wait that would never end.
        it = records_.begin();
    }
}

void BookRecordWriter::waitForHelpers(std::unique_lock<std::mutex>& lock)
{
    const std::uint64_t seen = hashedPieces_;
    hashed_.wait(lock, [&] { return hashedPieces_ != seen || error_; });
    // A stop asked for while the helpers finish is seen within one of their pieces.
    lock.unlock();
    checkCancellation(cancelled_);
    lock.lock();
}

void BookRecordWriter::hashRecords()
{
    std::unique_lock lock(mutex_);
    try {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[pieceBytes]);
        for (;;) {
            Record* record = nullptr;
            work_.wait(lock, [&] {
                if (stopping_)
                    return true;
                for (auto& candidate : records_) {
                    if (!candidate.taken) {
                        record = &candidate;
                        return true;
                    }
                }
                return false;
            });
            if (stopping_)
                return;
            record->taken = true;
            Sha256 hash;
            std::int64_t hashed = 0;
            while (hashed < record->count) {
                record->copiedMore.wait(lock, [&] { return stopping_ || record->copied > hashed; });
                if (stopping_)
                    return;
                const std::int64_t available = record->copied;
                lock.unlock();
                while (hashed < available) {
                    if (stopping_)
                        return;
                    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(available - hashed, pieceBytes));
                    std::size_t have = 0;
                    while (have < piece) {
                        const std::size_t got = sys::readAt(output_, { buffer.get() + have, piece - have },
                            record->offset + static_cast<std::uint64_t>(hashed) + have);
                        if (got == 0)
                            throw Failure(Failure::invalid); // the package was cut behind the writer
                        have += got;
                    }
                    hash.update({ buffer.get(), piece });
                    hashed += static_cast<std::int64_t>(piece);
                    lock.lock();
                    ++hashedPieces_;
                    lock.unlock();
                    hashed_.notify_all();
                }
                lock.lock();
            }
            record->digest = hash.finalize();
            record->hashed = true;
            ++hashedPieces_;
            hashed_.notify_all();
        }
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        if (!error_)
            error_ = std::current_exception();
        hashed_.notify_all();
    }
}

} // namespace vellisto::FolderPackageFormat
