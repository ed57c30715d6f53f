#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellisto {

// What the sender proposes: the books, the folders and how many items were skipped. A book's
// position in `files` is its index in the receiver's requests.
struct FolderTransferOffer {
    struct File {
        std::vector<std::string> path;
        std::int64_t byteCount = 0;
        bool operator==(const File&) const = default;
    };

    std::string id; // random UUID; never encoded, fresh on every creation and decoding
    std::int64_t version = 2;
    std::string rootName;
    std::string sourceID;
    std::vector<File> files;
    std::vector<std::vector<std::string>> directories;
    std::int64_t unsupportedCount = 0;

    // The sum of the books' sizes; held at the 64-bit limit rather than wrapping.
    std::int64_t byteCount() const noexcept;

    // Compact UTF-8 JSON (non-ASCII written as itself); `sortedKeys` for the package header.
    std::string encode(bool sortedKeys = false) const;

    // Every key required, every type exact; throws nlohmann::json::exception otherwise.
    static FolderTransferOffer decode(std::string_view json);
    static FolderTransferOffer fromJSON(const nlohmann::json& object);
};

} // namespace vellisto
