#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellisto {

// The translation of `key` in one compiled gettext catalogue (a .mo file, either byte order):
// the first form of the entry whose text is `key`. None when the file is missing, is not a
// catalogue, or has no non-empty translation for the key. Reads the file on each call.
std::optional<std::string> catalogueTranslation(const std::filesystem::path& file, std::string_view key);

} // namespace vellisto
