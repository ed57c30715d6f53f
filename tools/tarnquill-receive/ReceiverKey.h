#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnquill::receive {

using ReceiverKey = std::array<std::uint8_t, 32>;

// The key inside a pairing code (43 characters of base64url, no padding); nullopt for
// anything else, so a mistyped code is refused rather than turned into another key.
std::optional<ReceiverKey> keyFromCode(std::string_view code);

// A key file holds either the 32 key bytes themselves or a pairing code (surrounding white
// space allowed). Throws std::runtime_error with a readable message otherwise.
ReceiverKey keyFromFile(const std::filesystem::path& file);

} // namespace tarnquill::receive
