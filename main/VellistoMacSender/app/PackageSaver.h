#pragma once

#include <filesystem>

namespace vellisto {

// Copies `from` to `to` so that `to` appears whole or not at all: the bytes go into a new file
// beside `to`, are flushed to disk, and the file is then renamed over `to` (replacing a file the
// user agreed to replace). On any failure the partial copy is removed and the error is thrown as a
// std::system_error; `to` is left as it was.
void saveCopy(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace vellisto
