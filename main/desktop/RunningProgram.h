#pragma once

#include <filesystem>

namespace vellisto::desktop {

// The running program as the kernel sees it (/proc/self/exe): links resolved, so a program started
// through a link on PATH is found where it lies. Throws std::filesystem::filesystem_error.
std::filesystem::path runningExecutable();

} // namespace vellisto::desktop
