#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vellisto {

// The local file a dropped item's URL string names: a "file" URL (scheme in any case) whose host
// is absent, empty or "localhost" (in any case) and whose percent-decoded path begins with "/".
// Nothing for any other text: another scheme or host, a relative path, a malformed escape, a NUL.
// The query and fragment do not count.
std::optional<std::filesystem::path> localFilePath(std::string_view urlText);

} // namespace vellisto
