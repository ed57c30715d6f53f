#pragma once

#include <filesystem>
#include <string>

namespace vellisto {

// The item a path names for a selection, for every front end alike: a path whose last component
// is "." or ".." (trailing separators aside) names the folder it leads to, so "." from inside a
// folder of books selects that folder. The result is then that folder's real path; any other path,
// and one that leads nowhere, is returned as it is (the scan says what is wrong with it).
std::filesystem::path selectedItem(const std::filesystem::path& path);

// The last component of a path as a file URL names it: trailing separators do not count; "/" is
// itself.
std::string lastPathComponent(const std::filesystem::path& url);

} // namespace vellisto
