#pragma once

#include "tarnquill-receive/Library.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnquill::receive {

// Finishes the books of one transfer on threads of their own while the connection's thread goes
// on reading the next ones: one flushes the books to the disk, and another gives each flushed
// book its name there (BookWriter::commit), one after the other in the order they came. So the network never waits for
// the disk, and a book still counts as added only once its bytes are on it.
//
// Everything but the threads' own work runs on the connection's executor (one thread). At most
// `depth` books wait at a time: each holds its open file and folder until it is named.
class BookCommits {
public:
    struct Result {
        std::size_t index = 0; // the book's place in the offer
        std::string outcome; // "added", "existing" or "failed"
        std::string problem; // why it failed, in the product's words
    };

    explicit BookCommits(asio::any_io_executor executor, std::size_t depth = 4);
    // Waits for every book handed over (see settle()).
    ~BookCommits();
    BookCommits(const BookCommits&) = delete;
    BookCommits& operator=(const BookCommits&) = delete;

    // Hands book `index` over, waiting first while `depth` books are pending. Without a writer
    // (or with a problem already) the book is reported as failed, in its turn after those before.
    asio::awaitable<void> push(std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::string problem);
    // Waits until every book handed over is finished.
    asio::awaitable<void> drain();
    // The same, blocking the calling thread: for the ways out that cannot wait otherwise.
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
