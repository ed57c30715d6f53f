#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnquill::receive {

using ReceiverKey = std::array<std::uint8_t, 32>;

// The key inside a pairing code (43 characters of base64url, no padding); nullopt for
// anything else, so a mistyped code is refused rather than turned into another key.
std::optional<ReceiverKey> keyFromCode(std::string_view code);

// The longest key file read: a pairing code with plenty of white space around it.
inline constexpr std::size_t maximumKeyFileSize = 1024;

// A key file holds either the 32 key bytes themselves or a pairing code (surrounding white
// space allowed), in a regular file of at most maximumKeyFileSize bytes, reached without
// following a link in its last component, in a folder that only its owner may change (see
// vellisto::key_file). Nothing else is read from: a pipe, a device or a link in its place is
// refused at once. Throws std::runtime_error with a readable message otherwise.
ReceiverKey keyFromFile(const std::filesystem::path& file);

} // namespace tarnquill::receive
