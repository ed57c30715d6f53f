#include "controller/BookStream.h"

#include "platform/PendingCompletion.h"
#include "platform/System.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vellisto {

std::size_t readPiece(int fd, std::span<std::uint8_t> bytes)
{
    return sys::readFully(fd, std::as_writable_bytes(bytes));
}

namespace {

    // The buffers of one piece, as read and as made ready for the wire.
    struct PieceBuffers {
        std::vector<std::uint8_t> bytes;
        PreparedBytes prepared;
    };

    // Buffers of pieces kept from one book to the next. Taken afresh for every book, the 2 MiB or
    // so of a book's pieces went back to the system at its end (the pool's threads allocate from
    // arenas of their own, which give their top back at once) and came from it again, zeroed and
    // mapped page by page, for the next: a third of the sending time of a stream of 2 MiB books.
    // The shelf holds one book's worth; books sent at the same time beyond that take their own.
    class PieceShelf {
    public:
        static PieceShelf& instance()
        {
            static PieceShelf shelf;
            return shelf;
        }

        PieceBuffers take()
        {
            std::lock_guard lock(mutex_);
            if (kept_.empty())
                return {};
            PieceBuffers buffers = std::move(kept_.back());
            kept_.pop_back();
            return buffers;
        }

        void give(PieceBuffers&& buffers) noexcept
        {
            if (buffers.bytes.capacity() == 0 && buffers.prepared.bytes.capacity() == 0)
                return;
            std::lock_guard lock(mutex_);
            if (kept_.size() < limit)
                kept_.push_back(std::move(buffers));
        }

        static constexpr std::size_t limit = 4;

    private:
        PieceShelf() { kept_.reserve(limit); }
        std::mutex mutex_;
        std::vector<PieceBuffers> kept_;
    };

    // A book's file, and the pieces being read from it and made ready for the wire on the pool,
    // in order and a few ahead, while the one before them goes out: one piece is read while the
    // one before it is prepared and the one before that is sent. The file and the pieces stay
    // with it until the work on the pool has ended, whatever happens to the coroutine that
    // started it.
    //
    // Thread contract: made, started, waited for and read from on the streaming coroutine's
    // executor (`home`). On the pool, the reading (one piece after another) touches only the file
    // and the piece it reads into, and the preparing (one piece after another, each after its
    // reading) only that piece, its prepared form and its failure, until it marks the piece
    // done; a piece is read from at home only once marked.
    class BookPieces : public std::enable_shared_from_this<BookPieces> {
    public:
        // How many pieces are made ready while one goes out.
        static constexpr std::size_t ahead = 3;
        // How long the sending side looks for the next piece before it waits for word from the
        // pool: the piece is usually a few microseconds away, a sleep and a wake-up longer.
        static constexpr std::chrono::microseconds pollBeforeWaiting { 100 };

        BookPieces(FileDescriptor file, PeerConnection& connection, asio::any_io_executor home, asio::thread_pool& pool)
            : file_(std::move(file))
            , connection_(connection)
            , home_(std::move(home))
            , pool_(pool)
        {
            for (auto& slot : slots_) {
                auto buffers = PieceShelf::instance().take();
                slot.bytes = std::move(buffers.bytes);
                slot.prepared = std::move(buffers.prepared);
            }
        }

        ~BookPieces()
        {
            for (auto& slot : slots_)
                PieceShelf::instance().give({ std::move(slot.bytes), std::move(slot.prepared) });
        }
        BookPieces(const BookPieces&) = delete;
        BookPieces& operator=(const BookPieces&) = delete;

        const FileDescriptor& file() const noexcept { return file_; }

        // Makes ready piece 0 of `count` bytes here and now.
        void prepareFirst(std::size_t count)
        {
            Slot& slot = slots_[0];
            read(count, slot.bytes);
            connection_.prepare(slot.bytes, slot.prepared);
            slot.done.store(0, std::memory_order_relaxed);
            started_ = 1;
        }

        std::size_t started() const noexcept { return started_; }

        // Starts making ready the next piece, of `count` bytes, on the pool. At most `ahead`
        // pieces past the one being sent.
        void start(std::size_t count)
        {
            if (!reading_) {
                reading_.emplace(pool_.get_executor());
                preparing_.emplace(pool_.get_executor());
            }
            const std::size_t index = started_++;
            Slot& starting = slots_[index % slots_.size()];
            starting.failure = nullptr;
            ++outstanding_;
            asio::post(*reading_, [self = shared_from_this(), index, count, &slot = starting] {
                try {
                    self->read(count, slot.bytes);
                } catch (...) {
                    self->finish(slot, index, std::current_exception());
                    return;
                }
                asio::post(*self->preparing_, [self, index, &slot] {
                    std::exception_ptr failure;
                    try {
                        self->connection_.prepare(slot.bytes, slot.prepared);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    self->finish(slot, index, std::move(failure));
                });
            });
        }

        // Whether piece `index` (started before) is ready or has failed, looking for a moment.
        bool poll(std::size_t index) const noexcept
        {
            const Slot& slot = slots_[index % slots_.size()];
            if (slot.done.load(std::memory_order_acquire) == index)
                return true;
            // The clock is looked at every so many looks at the piece only: reading it after each
            // one was a tenth of a sender's time. Every few looks the thread yields its core, which
            // the pool's thread making the piece may be waiting for on a busy machine (1,000 books
            // of 2 MiB beside other load: 0.67–0.97 of the openssl tools' time polling without
            // yielding, 0.48–0.83 yielding).
            constexpr unsigned looksPerClock = 2048;
            constexpr unsigned looksPerYield = 64;
            const auto until = std::chrono::steady_clock::now() + pollBeforeWaiting;
            for (unsigned looks = 1;; ++looks) {
                if (slot.done.load(std::memory_order_acquire) == index)
                    return true;
                if (looks % looksPerClock == 0 && std::chrono::steady_clock::now() >= until)
                    return false;
                if (looks % looksPerYield == 0)
                    sched_yield();
            }
        }

        // Completes once piece `index` (started before) is ready or has failed.
        template<class Token> auto async_wait(std::size_t index, Token&& token)
        {
            return asio::async_initiate<Token, void()>(
                [this, index](auto handler) {
                    waiting_ = PendingCompletion<>(std::move(handler), home_, {});
                    if (slots_[index % slots_.size()].done.load(std::memory_order_acquire) == index)
                        waiting_.complete();
                    else
                        waitingFor_ = index;
                },
                token);
        }

        // Whether work is still under way on the pool, and a wait for its end.
        bool busy() const noexcept { return outstanding_ > 0; }
        template<class Token> auto async_settle(Token&& token)
        {
            return asio::async_initiate<Token, void()>(
                [this](auto handler) {
                    waiting_ = PendingCompletion<>(std::move(handler), home_, {});
                    if (outstanding_ == 0)
                        waiting_.complete();
                    else
                        waitingFor_ = settling;
                },
                token);
        }

        // Once piece `index` is done: why it failed, or else the piece.
        std::exception_ptr failure(std::size_t index) const noexcept { return slots_[index % slots_.size()].failure; }
        PreparedBytes& piece(std::size_t index) noexcept { return slots_[index % slots_.size()].prepared; }

    private:
        struct Slot {
            std::vector<std::uint8_t> bytes; // as read
            PreparedBytes prepared;
            std::exception_ptr failure;
            std::atomic<std::size_t> done { SIZE_MAX }; // the last piece of this slot made ready
        };
        static constexpr std::size_t settling = SIZE_MAX;
        static constexpr std::size_t none = SIZE_MAX - 1;

        // Reads the next `count` bytes of the book; a book that ends first has changed.
        void read(std::size_t count, std::vector<std::uint8_t>& into) const
        {
            into.resize(count);
            if (readPiece(file_.get(), into) != count)
                throw SourceFolder::changedFile();
        }

        // On the pool: marks the piece done, then tells home.
        void finish(Slot& slot, std::size_t index, std::exception_ptr failure)
        {
            slot.failure = std::move(failure);
            slot.done.store(index, std::memory_order_release);
            asio::post(home_, [self = shared_from_this(), index] { self->finished(index); });
        }

        void finished(std::size_t index)
        {
            --outstanding_;
            if (waitingFor_ == index || (waitingFor_ == settling && outstanding_ == 0)) {
                waitingFor_ = none;
                waiting_.complete();
            }
        }

        FileDescriptor file_;
        PeerConnection& connection_;
        asio::any_io_executor home_;
        asio::thread_pool& pool_;
        // Made for a book of more than one piece: the reading, one piece after another, and the
        // preparing, likewise and each after its reading.
        std::optional<asio::strand<asio::thread_pool::executor_type>> reading_;
        std::optional<asio::strand<asio::thread_pool::executor_type>> preparing_;
        std::array<Slot, ahead + 1> slots_; // piece i in slot i modulo the count
        std::size_t started_ = 0;
        std::size_t outstanding_ = 0;
        std::size_t waitingFor_ = none;
        PendingCompletion<> waiting_;
    };
    static_assert(PieceShelf::limit == BookPieces::ahead + 1, "the shelf holds one book's pieces");

} // namespace

asio::awaitable<void> streamBook(const SourceFolder::File& file, const SourceFolder& folder, PeerConnection& connection,
    asio::thread_pool& readers, CancellationCheck check, std::function<void(std::int64_t)> reportProgress)
{
    auto home = co_await asio::this_coro::executor;
    auto pieces = std::make_shared<BookPieces>(folder.openFile(file), connection, home, readers);
    const std::int64_t total = file.byteCount();
    if (total < 1)
        co_return;
    const auto count = static_cast<std::size_t>((total + maximumPieceBytes - 1) / maximumPieceBytes);
    auto sizeOf = [&](std::size_t index) {
        return static_cast<std::size_t>(std::min(total - std::int64_t(index) * maximumPieceBytes, maximumPieceBytes));
    };

    checkCancellation(check);
    pieces->prepareFirst(sizeOf(0));
    // Whatever ends the book, the work ahead on the pool ends before it counts.
    std::exception_ptr failure;
    try {
        std::int64_t unreported = 0;
        for (std::size_t index = 0; index < count; ++index) {
            while (pieces->started() < count && pieces->started() <= index + BookPieces::ahead)
                pieces->start(sizeOf(pieces->started()));
            if (index > 0) {
                if (!pieces->poll(index))
                    co_await pieces->async_wait(index, asio::use_awaitable);
                if (auto failed = pieces->failure(index))
                    std::rethrow_exception(failed);
            }
            // The last piece goes only once the book is seen unchanged, after everything before
            // it was sent.
            const bool last = index + 1 == count;
            if (last)
                SourceFolder::verifyUnchanged(pieces->file(), file);
            co_await connection.sendPrepared(pieces->piece(index));

            const auto n = static_cast<std::int64_t>(sizeOf(index));
            if (unreported + n >= streamProgressBytes || last) {
                checkCancellation(check);
                reportProgress(unreported + n);
                unreported = 0;
            } else {
                unreported += n;
            }
            if (!last)
                checkCancellation(check);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (pieces->busy())
        co_await pieces->async_settle(asio::use_awaitable);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace vellisto
