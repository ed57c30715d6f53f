/*
 * Writes and reads a package made of a checked header followed by book records, each a run of
 * content bytes and its digest. On the way out, writeHeader goes first and the records follow at
 * the descriptor's position. On the way in, readIndex proves the header and turns the listed byte
 * counts into absolute offsets, and readBook then takes one such offset and count and checks that
 * book alone. Both reading paths pull bytes through fill, which turns an early end into `invalid`.
 * copyBook hashes while it writes, handing larger books to BackgroundHasher, which shares the
 * piece buffer and the digest with the copying thread.
 */
#include "package/FolderPackageFormat.h"

#include "package/BookRecordWriter.h"
#include "package/Sha256.h"
#include "platform/Localization.h"
#include "platform/System.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

namespace vellisto::FolderPackageFormat {

namespace {

    constexpr std::array<std::uint8_t, 8> magic = { 'V', 'L', 'S', 'T', 'F', 'D', 'R', '1' };
    constexpr int supportedVersion = 2;
    constexpr std::size_t maximumBooks = 2000;
    // The limit for one book, 250 MiB; the sum over all books is held against maximumBytes
    // separately.
    constexpr std::int64_t maximumBookBytes = 262'144'000;

    const char* description(Failure::Code code)
    {
        switch (code) {
        case Failure::damaged:
            return textKey("The package contains a damaged book. Send the folder from your computer again.");
        case Failure::invalid:
            break;
        }
        // Reached by `invalid` through the break, so only a digest mismatch in a book gets the
        // other text.
        return textKey("Couldn’t read the folder package. Send it again from the latest version of Tarnquill Sender.");
    }

    // The function holds the descriptor's number, not its ownership: the descriptor must stay open
    // while the function is in use, and each call advances its position.
    ReadFunction reader(int fd)
    {
        return [fd](std::span<std::uint8_t> bytes) { return sys::readSome(fd, bytes); };
    }

    WriteFunction writer(int fd)
    {
        return [fd](std::span<const std::uint8_t> bytes) { sys::writeAll(fd, bytes); };
    }

    // Fills all of `into`, with the checks of readExactly.
    void fill(std::span<std::uint8_t> into, const ReadFunction& read, const CancellationCheck& cancelled)
    {
        std::size_t have = 0;
        while (have < into.size()) {
            checkCancellation(cancelled);
            // A short read is normal: with 10 bytes wanted and 4 received, the next call asks for
            // the remaining 6.
            std::size_t got = read(into.subspan(have));
            if (got == 0)
                throw Failure(Failure::invalid);
            // Capped so that a function reporting more than it was asked for cannot push `have`
            // past the end, where subspan would be undefined.
            have += std::min(got, into.size() - have);
        }
    }

    // A view only: the string must outlive it.
    std::span<const std::uint8_t> bytesOf(const std::string& text)
    {
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

    // Feeds pieces to a digest on a thread of its own, one piece at a time.
    class BackgroundHasher {
    public:
        // The digest is borrowed. It must outlive this object, and nobody else may touch it
        // between start() and the return of wait().
        explicit BackgroundHasher(Sha256& hash) : hash_(hash), thread_([this] { run(); }) { }
        ~BackgroundHasher()
        {
            {
                std::lock_guard lock(mutex_);
                // Set under the mutex, or the thread could test its condition, miss the
                // notification and sleep on, leaving join() waiting forever.
                stopping_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        BackgroundHasher(const BackgroundHasher&) = delete;
        BackgroundHasher& operator=(const BackgroundHasher&) = delete;

        void start(std::span<const std::uint8_t> bytes)
        {
            {
                std::lock_guard lock(mutex_);
                // There is one slot and no queue, so a second start() needs a wait() before it.
                // The bytes are not copied and must stay unchanged until then.
                pending_ = bytes;
                busy_ = true;
            }
            changed_.notify_all();
        }

        // Returns once the piece given to start() is hashed; the caller may then reuse its buffer.
        void wait()
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            // Taken out as it is thrown, so an error in hashing is reported once, on the thread
            // that calls wait().
            if (error_)
                std::rethrow_exception(std::exchange(error_, nullptr));
        }

    private:
        void run()
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] { return busy_ || stopping_; });
                // A piece still pending when the stop arrives is hashed first; the thread leaves
                // only when idle.
                if (!busy_)
                    return;
                const auto bytes = pending_;
                // Hashing runs without the lock, so start() and wait() never block on the mutex
                // for the length of a piece.
                lock.unlock();
                std::exception_ptr error;
                try {
                    hash_.update(bytes);
                } catch (...) {
                    // An exception leaving the thread's function would end the process, so it is
                    // carried over to wait().
                    error = std::current_exception();
                }
                lock.lock();
                error_ = error;
                busy_ = false;
                changed_.notify_all();
            }
        }

        Sha256& hash_;
        std::mutex mutex_;
        std::condition_variable changed_;
        std::span<const std::uint8_t> pending_;
        bool busy_ = false;
        bool stopping_ = false;
        std::exception_ptr error_;
        std::thread thread_; // last: starts once everything it uses exists
    };

} // namespace

Failure::Failure(Code failure) : LocalizedError(localized(description(failure))), code(failure) { }

std::vector<std::uint8_t> readExactly(std::int64_t count, const ReadFunction& read, const CancellationCheck& cancelled)
{
    if (count <= 0)
        return {};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count));
    fill(buffer, read, cancelled);
    return buffer;
}

Digest copyBook(const ReadFunction& input, std::int64_t count, const WriteFunction& output, const Progress& progress,
    const CancellationCheck& cancelled)
{
    Sha256 hash;
    if (count <= 0)
        return hash.finalize();
    // One piece in memory at a time, whatever the size of the book.
    const auto capacity = static_cast<std::size_t>(std::min<std::int64_t>(count, pieceBytes));
    // Left uninitialized, since fill overwrites each piece before it is used. Buffer and digest
    // are declared before the helper, so on any exception the helper is joined before either is
    // destroyed.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
    // A book of several pieces is hashed on a helper thread while the same piece is written, so
    // a package costs little more than one pass of SHA-256 over its books. The piece is reported
    // only once both are done, and a failed write still ends the copy before its report.
    std::optional<BackgroundHasher> background;
    // A count of exactly 1 MiB stays on this thread; one byte more makes two pieces and starts the
    // helper.
    if (count > static_cast<std::int64_t>(pieceBytes))
        background.emplace(hash);
    std::int64_t remaining = count;
    while (remaining > 0) {
        checkCancellation(cancelled);
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(remaining, pieceBytes));
        std::span<std::uint8_t> bytes(buffer.get(), piece);
        fill(bytes, input, cancelled);
        if (background) {
            background->start(bytes);
            try {
                output(bytes);
            } catch (...) {
                // The helper may still be reading the buffer, so it has to be done before the
                // error unwinds this frame.
                background->wait();
                throw;
            }
            background->wait();
        } else {
            output(bytes);
            hash.update(bytes);
        }
        if (progress)
            progress(static_cast<std::int64_t>(piece));
        remaining -= static_cast<std::int64_t>(piece);
    }
    background.reset();
    return hash.finalize();
}

void writeHeader(const FolderTransferOffer& offer, int output)
{
    const std::string json = offer.encode(true);
    if (json.empty() || json.size() > maximumHeaderBytes)
        throw Failure(Failure::invalid);
    const auto length = static_cast<std::uint32_t>(json.size());
    // Most significant byte first, as readIndex rebuilds it: a length of 300 is stored as 0, 0, 1,
    // 44 and read back as 1 * 256 + 44.
    const std::array<std::uint8_t, 4> lengthBytes
        = { static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length) };
    const Digest digest = Sha256::of(bytesOf(json));
    sys::writeAll(output, magic);
    sys::writeAll(output, lengthBytes);
    sys::writeAll(output, digest);
    sys::writeAll(output, bytesOf(json));
}

void writeBook(int input, std::int64_t count, int output, const Progress& progress, const CancellationCheck& cancelled)
{
    // A writer for a single book; finish() has to follow the last add().
    BookRecordWriter record(output, 1, progress, cancelled);
    record.add(input, count);
    record.finish();
}

Index readIndex(int package, const CancellationCheck& cancelled)
{
    Index index;
    index.packageBytes = sys::seekToEnd(package);
    // Measuring the size moved the position to the end.
    sys::seekTo(package, 0);
    const auto read = reader(package);

    if (readExactly(magic.size(), read, cancelled) != std::vector<std::uint8_t>(magic.begin(), magic.end()))
        throw Failure(Failure::invalid);
    std::uint64_t length = 0;
    for (auto byte : readExactly(4, read, cancelled))
        length = length * 256 + byte;
    // Checked before the length is used to allocate, so four arbitrary bytes cannot ask for more
    // than 1 MiB.
    if (length == 0 || length > maximumHeaderBytes)
        throw Failure(Failure::invalid);
    const auto storedDigest = readExactly(hashBytes, read, cancelled);
    const auto json = readExactly(static_cast<std::int64_t>(length), read, cancelled);
    // The digest is compared before parsing, so a header altered by accident is refused without
    // being decoded.
    const Digest digest = Sha256::of(json);
    if (!std::equal(digest.begin(), digest.end(), storedDigest.begin(), storedDigest.end()))
        throw Failure(Failure::invalid);

    try {
        index.offer
            = FolderTransferOffer::decode(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    } catch (const nlohmann::json::exception&) {
        throw Failure(Failure::invalid);
    }
    if (index.offer.version != supportedVersion)
        throw Failure(Failure::invalid);
    if (index.offer.files.empty() || index.offer.files.size() > maximumBooks)
        throw Failure(Failure::invalid);

    // The reads above leave the handle at 44 + L.
    const std::uint64_t start = magic.size() + 4 + hashBytes + length;
    std::uint64_t position = start;
    index.offsets.reserve(index.offer.files.size());
    for (std::size_t i = 0; i < index.offer.files.size(); ++i) {
        const std::int64_t count = index.offer.files[i].byteCount;
        // Also keeps the arithmetic below in range: no negative count is cast to unsigned, and
        // 2000 books of the largest size stay far below 64 bits.
        if (count < 1 || count > maximumBookBytes)
            throw Failure(Failure::invalid);
        index.offsets.push_back(position);
        position += static_cast<std::uint64_t>(count) + hashBytes;
        // Counts content only, by taking off the digests so far. With L = 200 and books of 100 and
        // 50 bytes, start is 244, the offsets are 244 and 376, and position ends at 458: 458 - 244
        // - 64 = 150.
        if (position - start - hashBytes * (i + 1) > maximumBytes)
            throw Failure(Failure::invalid);
    }
    // The records must fill the file exactly; a missing or an extra byte at the end refuses the
    // package before any book is read.
    if (position != index.packageBytes)
        throw Failure(Failure::invalid);
    return index;
}

void readBook(int package, std::uint64_t offset, std::int64_t count, const WriteFunction& output,
    const CancellationCheck& cancelled)
{
    sys::seekTo(package, offset);
    const auto read = reader(package);
    // Consumes exactly `count` bytes, which leaves the position on the stored digest for the next
    // read.
    const Digest digest = copyBook(read, count, output, {}, cancelled);
    const auto stored = readExactly(hashBytes, read, cancelled);
    if (!std::equal(digest.begin(), digest.end(), stored.begin(), stored.end()))
        throw Failure(Failure::damaged);
}

void readBook(int package, std::uint64_t offset, std::int64_t count, int output, const CancellationCheck& cancelled)
{
    readBook(package, offset, count, writer(output), cancelled);
}

} // namespace vellisto::FolderPackageFormat
