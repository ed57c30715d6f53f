#include "package/BookRecordWriter.h"

#include "package/Sha256.h"
#include "platform/System.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::FolderPackageFormat {

namespace {

    // The calling thread copies at about the speed of one SHA-256 pass or faster, so a few
    // helpers keep up with it, and memory stays one piece per helper. Books are hashed each on
    // one thread: more helpers than books would wait.
    std::size_t helpersFor(std::size_t books, std::optional<std::size_t> asked)
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t helpers = asked ? *asked : std::clamp<std::size_t>(cores - 1, 1, 4);
        return std::min(books, helpers);
    }

    // A helper following a book is woken once this many more pieces of it are in the output (or
    // the book is complete), and takes a book once this many pieces of it are: one hand-off per
    // small book, one per 4 MiB of a large one.
    constexpr std::uint32_t piecesPerHandOff = 4;

    // While the calling thread waits for the helpers, it looks for a stop this often.
    constexpr long cancellationCheckNs = 20'000'000;

    std::uint32_t* futexWord(std::atomic<std::uint32_t>& value)
    {
        static_assert(std::atomic<std::uint32_t>::is_always_lock_free
            && sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
        return reinterpret_cast<std::uint32_t*>(&value);
    }

} // namespace

void BookRecordWriter::Signal::wake(int count)
{
    // Both sides order their write before their read (sequentially consistent): either the sleeper
    // sees the new value and does not sleep, or this sees the sleeper.
    if (sleepers.load(std::memory_order_seq_cst) > 0)
        ::syscall(SYS_futex, futexWord(value), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void BookRecordWriter::Signal::wait(std::uint32_t seen, long timeoutNs)
{
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (value.load(std::memory_order_seq_cst) == seen) {
        timespec timeout { 0, timeoutNs };
        // Whatever it returns (woken, the value moved already, interrupted, timed out), the
        // caller looks again.
        ::syscall(
            SYS_futex, futexWord(value), FUTEX_WAIT_PRIVATE, seen, timeoutNs > 0 ? &timeout : nullptr, nullptr, 0);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

struct BookRecordWriter::Slot {
    // Set before the record is published, then read only.
    std::uint64_t offset = 0; // of the first byte
    std::int64_t count = 0;
    Signal copied; // pieces in the output so far
    std::atomic<bool> hashed = false; // `digest` is final
    Digest digest {};
    bool digestWritten = false; // the calling thread's
};

BookRecordWriter::BookRecordWriter(
    int output, std::size_t books, Progress progress, CancellationCheck cancelled, std::optional<std::size_t> helpers)
    : output_(output)
    , progress_(std::move(progress))
    , cancelled_(std::move(cancelled))
    , positional_(sys::readWriteRegularFile(output))
    , books_(books)
    , helpersAsked_(helpers)
{
    if (positional_) {
        next_ = sys::position(output);
        initialSize_ = sys::size(output);
    }
}

BookRecordWriter::~BookRecordWriter()
{
    // Every wait of a helper is on a counter it last saw: moving each on wakes them, and each
    // looks at `stopping_` before it uses what it woke for.
    stopping_ = true;
    if (slots_) {
        published_.value.fetch_add(1);
        published_.wake(INT_MAX);
        for (std::uint32_t i = 0; i < slotCount_; ++i) {
            slots_[i].copied.value.fetch_add(1);
            slots_[i].copied.wake(INT_MAX);
        }
    }
    for (auto& helper : helpers_)
        helper.join();
}

void BookRecordWriter::startHelpers()
{
    started_ = true;
    const std::size_t helpers = helpersFor(books_, helpersAsked_);
    // Two records per helper: one it hashes, one copied and waiting for it.
    slotCount_ = static_cast<std::uint32_t>(std::max<std::size_t>(1, 2 * helpers));
    slots_.reset(new Slot[slotCount_]);
    helpers_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            helpers_.emplace_back([this] { hashRecords(); });
        } catch (const std::system_error&) {
            break; // fewer helpers are slower, not wrong: this thread hashes what none takes
        }
    }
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

    if (!started_)
        startHelpers();
    makeRoom(1);
    const std::uint32_t record = added_++;
    Slot& slot = slots_[record % slotCount_];
    slot.offset = next_;
    slot.count = std::max<std::int64_t>(count, 0);
    slot.copied.value.store(0, std::memory_order_relaxed);
    slot.hashed.store(false, std::memory_order_relaxed);
    slot.digestWritten = false;
    bool published = false;
    const auto publish = [&] {
        published_.value.store(record + 1, std::memory_order_seq_cst);
        published_.wake(1);
        published = true;
    };

    sys::adviseSequential(input);
    kernelCopy_ = true;
    std::uint64_t at = slot.offset;
    std::int64_t remaining = slot.count;
    std::uint32_t pieces = 0;
    while (remaining > 0) {
        checkCancellation(cancelled_);
        writeReadyDigests();
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(remaining, pieceBytes));
        copyPiece(input, at, piece);
        at += piece;
        remaining -= static_cast<std::int64_t>(piece);
        slot.copied.value.store(++pieces, std::memory_order_seq_cst);
        if (!published) {
            if (pieces == piecesPerHandOff || remaining == 0)
                publish();
        } else if (pieces % piecesPerHandOff == 0 || remaining == 0) {
            slot.copied.wake(1);
        }
        if (progress_)
            progress_(static_cast<std::int64_t>(piece));
    }
    if (!published)
        publish(); // an empty book
    next_ = at + hashBytes;
}

void BookRecordWriter::finish()
{
    if (!positional_)
        return;
    if (started_)
        makeRoom(slotCount_);
    sys::seekTo(output_, next_);
}

void BookRecordWriter::makeRoom(std::uint32_t free)
{
    for (;;) {
        writeReadyDigests();
        if (slotCount_ - (added_ - written_) >= free)
            return;
        // Every published record is copied whole here: one no helper has taken is hashed now
        // rather than waited for.
        std::uint32_t record = 0;
        if (claim(record)) {
            if (!buffer_)
                buffer_.reset(new std::uint8_t[pieceBytes]);
            hashSlot(slots_[record % slotCount_], buffer_.get(), false);
            continue;
        }
        const std::uint32_t seen = hashedRecords_.value.load(std::memory_order_acquire);
        bool ready = failed_.load(std::memory_order_acquire);
        for (std::uint32_t i = written_; i < added_ && !ready; ++i) {
            const Slot& slot = slots_[i % slotCount_];
            ready = !slot.digestWritten && slot.hashed.load(std::memory_order_acquire);
        }
        // Woken once a helper has hashed a record (or failed), not for every piece: a stop asked
        // for meanwhile is seen within the timeout.
        if (!ready)
            hashedRecords_.wait(seen, cancellationCheckNs);
        checkCancellation(cancelled_);
    }
}

bool BookRecordWriter::claim(std::uint32_t& record)
{
    std::uint32_t next = claimed_.load(std::memory_order_acquire);
    while (next < published_.value.load(std::memory_order_acquire)) {
        if (claimed_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) {
            record = next;
            return true;
        }
    }
    return false;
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

void BookRecordWriter::writeReadyDigests()
{
    if (failed_.load(std::memory_order_acquire))
        rethrowHelperError();
    for (std::uint32_t i = written_; i < added_; ++i) {
        Slot& slot = slots_[i % slotCount_];
        if (slot.digestWritten || !slot.hashed.load(std::memory_order_acquire))
            continue;
        sys::writeAllAt(output_, slot.digest, slot.offset + static_cast<std::uint64_t>(slot.count));
        slot.digestWritten = true;
    }
    while (written_ < added_ && slots_[written_ % slotCount_].digestWritten)
        ++written_;
}

void BookRecordWriter::rethrowHelperError()
{
    std::lock_guard lock(errorMutex_);
    std::rethrow_exception(error_);
}

void BookRecordWriter::hashSlot(Slot& slot, std::uint8_t* buffer, bool helper)
{
    const auto count = static_cast<std::uint64_t>(slot.count);
    const auto bytesIn
        = [&](std::uint32_t pieces) { return std::min<std::uint64_t>(count, std::uint64_t { pieces } * pieceBytes); };
    Sha256 hash;
    std::uint64_t hashed = 0;
    std::uint32_t copied = slot.copied.value.load(std::memory_order_acquire);
    while (hashed < count) {
        while (helper && bytesIn(copied) <= hashed) {
            slot.copied.wait(copied);
            if (stopping_)
                return;
            copied = slot.copied.value.load(std::memory_order_acquire);
        }
        const std::uint64_t available = bytesIn(copied);
        while (hashed < available) {
            if (!helper)
                checkCancellation(cancelled_);
            else if (stopping_)
                return;
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(available - hashed, pieceBytes));
            std::size_t have = 0;
            while (have < piece) {
                const std::size_t got
                    = sys::readAt(output_, { buffer + have, piece - have }, slot.offset + hashed + have);
                if (got == 0)
                    throw Failure(Failure::invalid); // the package was cut behind the writer
                have += got;
            }
            hash.update({ buffer, piece });
            hashed += piece;
        }
        copied = slot.copied.value.load(std::memory_order_acquire);
    }
    slot.digest = hash.finalize();
    slot.hashed.store(true, std::memory_order_release);
    if (helper) {
        hashedRecords_.value.fetch_add(1, std::memory_order_seq_cst);
        hashedRecords_.wake(1);
    }
}

void BookRecordWriter::hashRecords()
{
    try {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[pieceBytes]);
        while (!stopping_) {
            std::uint32_t record = 0;
            if (!claim(record)) {
                const std::uint32_t seen = published_.value.load(std::memory_order_acquire);
                if (claimed_.load(std::memory_order_acquire) >= seen)
                    published_.wait(seen);
                continue;
            }
            if (stopping_)
                return;
            hashSlot(slots_[record % slotCount_], buffer.get(), true);
        }
    } catch (...) {
        {
            std::lock_guard lock(errorMutex_);
            if (!error_)
                error_ = std::current_exception();
        }
        failed_.store(true, std::memory_order_release);
        hashedRecords_.value.fetch_add(1, std::memory_order_seq_cst);
        hashedRecords_.wake(1);
    }
}

} // namespace vellisto::FolderPackageFormat
