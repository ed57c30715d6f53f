#pragma once

#include "messages/FolderTransferOffer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace tarnquill::receive {

// The receiver's book library: DIR/<rootName>/<path…>. Everything it is given is outside input:
// every name is checked again with the name rules, nothing is written outside DIR, no link is
// followed, and a book appears under its name only once it is complete.
class Library {
public:
    enum class Outcome { added, existing };

    // One book being received: bytes go to a temporary file beside its final place.
    class BookWriter {
    public:
        virtual ~BookWriter() = default;
        virtual void write(std::span<const std::uint8_t> bytes) = 0;
        // Publishes the complete book. If a file with the same bytes is already there, the
        // temporary file is removed and the outcome is `existing`.
        virtual Outcome commit() = 0;
        // Removes the temporary file; also done by the destructor if neither was called.
        virtual void abort() noexcept = 0;
    };

    // Creates DIR if missing.
    explicit Library(std::filesystem::path root);

    // Checks every name of the offer (rootName, directories, files) and creates the root and
    // the offer's folders. Throws vellisto::TransferError for an offer it must refuse.
    void prepare(const vellisto::FolderTransferOffer& offer);

    // Starts book `index` of an offer that `prepare` accepted.
    std::unique_ptr<BookWriter> begin(const vellisto::FolderTransferOffer& offer, std::size_t index);

    const std::filesystem::path& root() const noexcept { return root_; }

private:
    std::filesystem::path root_;
};

} // namespace tarnquill::receive
