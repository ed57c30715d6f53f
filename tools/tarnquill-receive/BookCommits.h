#pragma once

#include "tarnquill-receive/Library.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace tarnquill::receive {

// Finishes the books of one transfer on threads of their own while the caller goes on reading
// the next ones: some flush the books to the disk, and one more gives each flushed book its name
// there (BookWriter::commit), one after the other in the order they came. So the reading never
// waits for the disk, and a book still counts as added only once its bytes are on it.
//
// Everything but the threads' own work runs on one thread: the connection's executor, which
// waits with push() and drain(), or a caller of its own, which waits blocking with hand() and
// settle(). At most `depth` books wait at a time: each holds its open file and folder until it is
// named.
class BookCommits {
public:
    struct Result {
        std::size_t index = 0; // the book's place in the offer
        std::string outcome; // "added", "existing", "failed", or "stopped" (see Shape::stopAtFailure)
        std::string problem; // why it failed, in the product's words
        std::exception_ptr error = nullptr; // and what was thrown, where something was
    };

    struct Shape {
        std::size_t depth = 4; // books handed over and not yet named, at most
        // Books flushed at once, each on a thread of its own.
        std::size_t flushers = 1;
        // Books flushed together: none is flushed until this many wait (or settle() is called), so
        // that their flushes start together and share the disk's work.
        std::size_t group = 1;
        // ... or, where not zero, until the books waiting hold this many bytes: large books are
        // flushed as they come, while the disk has their bytes to write anyway.
        std::uint64_t groupBytes = 0;
        // After a book that fails, the books handed over after it are neither flushed nor named:
        // their files are removed and they are reported as stopped.
        bool stopAtFailure = false;
    };

    explicit BookCommits(asio::any_io_executor executor, std::size_t depth = 4);
    // For a caller that waits blocking (hand(), settle()), never with push() or drain().
    explicit BookCommits(const Shape& shape);
    // Waits for every book handed over (see settle()).
    ~BookCommits();
    BookCommits(const BookCommits&) = delete;
    BookCommits& operator=(const BookCommits&) = delete;

    // Hands book `index` over, waiting first while `depth` books are pending. Without a writer
    // (or with a problem already) the book is reported as failed, in its turn after those before.
    asio::awaitable<void> push(std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::string problem);
    // The same, blocking the calling thread, for a book of `bytes` bytes.
    void hand(std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::uint64_t bytes);
    // Waits until every book handed over is finished.
    asio::awaitable<void> drain();
    // The same, blocking the calling thread: for a caller without an executor, and for the ways
    // out that cannot wait otherwise.
    void settle() noexcept;
    // The books finished since the last call, in the order they were handed over.
    std::vector<Result> finished();
    // Whether nothing is pending and every result has been taken.
    bool idle() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tarnquill::receive
