#include "VellistoMacSender/BookStream.h"

#include "platform/PendingCompletion.h"
#include "platform/System.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace vellisto {

std::size_t readPiece(int fd, std::span<std::uint8_t> bytes)
{
    return sys::readFully(fd, std::as_writable_bytes(bytes));
}

namespace {

    // A book's file, and the piece being read from it on the pool while the one before it goes
    // out. Its file and its piece stay with it until the read on the pool has ended, whatever
    // happens to the coroutine that started it.
    //
    // Thread contract: made, started, waited for and read from on the streaming coroutine's
    // executor (`home`); the pool touches only the file and the piece, between a start and the
    // end of its wait.
    class PieceReader : public std::enable_shared_from_this<PieceReader> {
    public:
        PieceReader(FileDescriptor file, asio::any_io_executor home)
            : file_(std::move(file))
            , home_(std::move(home)) { }

        const FileDescriptor& file() const noexcept { return file_; }

        // Reads exactly `bytes.size()` bytes here and now; a book that ends first has changed.
        void read(std::span<std::uint8_t> bytes) const
        {
            if (readPiece(file_.get(), bytes) != bytes.size())
                throw SourceFolder::changedFile();
        }

        // Starts reading the next `count` bytes of the book into the next piece, on `pool`.
        void start(asio::thread_pool& pool, std::size_t count)
        {
            next_.resize(count);
            done_ = false;
            failure_ = nullptr;
            asio::post(pool, [self = shared_from_this()] {
                std::exception_ptr failure;
                try {
                    self->read(self->next_);
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(self->home_, [self, failure] {
                    self->done_ = true;
                    self->failure_ = failure;
                    self->waiting_.complete();
                });
            });
        }

        // Completes once the read has ended (it is not cut short).
        template<class Token> auto async_wait(Token&& token)
        {
            return asio::async_initiate<Token, void()>(
                [this](auto handler) {
                    waiting_ = PendingCompletion<>(std::move(handler), home_, {});
                    if (done_)
                        waiting_.complete();
                },
                token);
        }

        // After the wait: why the read failed, or else the piece it read, swapped for `piece`.
        std::exception_ptr failure() const noexcept { return failure_; }
        void takePiece(std::vector<std::uint8_t>& piece) noexcept { std::swap(piece, next_); }

    private:
        FileDescriptor file_;
        asio::any_io_executor home_;
        std::vector<std::uint8_t> next_;
        bool done_ = false;
        std::exception_ptr failure_;
        PendingCompletion<> waiting_;
    };

} // namespace

asio::awaitable<void> streamBook(const SourceFolder::File& file, const SourceFolder& folder, PeerConnection& connection,
    asio::thread_pool& readers, CancellationCheck check, std::function<void(std::int64_t)> reportProgress)
{
    auto reader = std::make_shared<PieceReader>(folder.openFile(file), co_await asio::this_coro::executor);
    std::int64_t remaining = file.byteCount();
    if (remaining < 1)
        co_return;
    std::vector<std::uint8_t> current(static_cast<std::size_t>(std::min(remaining, maximumPieceBytes)));
    checkCancellation(check);
    reader->read(current);
    std::int64_t unreported = 0;
    while (remaining > 0) {
        const std::int64_t n = std::min(remaining, maximumPieceBytes);
        // The last piece goes only once the book is seen unchanged, after everything before it
        // was sent.
        if (remaining <= maximumPieceBytes)
            SourceFolder::verifyUnchanged(reader->file(), file);
        const std::int64_t following = std::min(remaining - n, maximumPieceBytes);
        if (following > 0)
            reader->start(readers, static_cast<std::size_t>(following));
        // The read ahead ends before this piece's outcome counts, whatever it is.
        std::exception_ptr failure;
        try {
            co_await connection.send(std::span(current.data(), static_cast<std::size_t>(n)));
        } catch (...) {
            failure = std::current_exception();
        }
        if (following > 0) {
            co_await reader->async_wait(asio::use_awaitable);
            if (!failure)
                failure = reader->failure();
        }
        if (failure)
            std::rethrow_exception(failure);

        if (unreported + n >= streamProgressBytes || n == remaining) {
            checkCancellation(check);
            reportProgress(unreported + n);
            unreported = 0;
        } else {
            unreported += n;
        }
        remaining -= n;
        if (following > 0) {
            reader->takePiece(current);
            checkCancellation(check);
        }
    }
}

} // namespace vellisto
