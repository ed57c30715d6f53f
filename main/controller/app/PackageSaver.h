#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vellisto {

// Bytes copied so far, of all there are to copy.
using SaveProgress = std::function<void(std::int64_t copied, std::int64_t total)>;

// Copies `from` to `to` so that `to` appears whole or not at all: the bytes go into a new file
// beside `to`, are flushed to disk, and the file is then renamed over `to` (replacing a file the
// user agreed to replace). On any failure the partial copy is removed and the error is thrown as a
// std::system_error; `to` is left as it was. `progress` hears of the copy as it goes, at least at
// its start and its end.
void saveCopy(const std::filesystem::path& from, const std::filesystem::path& to, const SaveProgress& progress = {});

} // namespace vellisto
