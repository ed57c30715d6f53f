#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellisto {

// The receiver's final account of every offered book.
struct FolderTransferTotals {
    std::int64_t added = 0;
    std::int64_t restored = 0;
    std::int64_t existing = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    std::int64_t stopped = 0;

    bool operator==(const FolderTransferTotals&) const = default;

    // True when every offered book is counted once and `skipped` repeats the sender's count.
    bool matches(std::int64_t books, std::int64_t unsupported) const noexcept;

    // One line for the user, parts joined by " · ".
    std::string summary() const;

    std::string encode() const;
    static FolderTransferTotals decode(std::string_view json);
    static FolderTransferTotals fromJSON(const nlohmann::json& object);
    nlohmann::json toJSON() const;
};

} // namespace vellisto
