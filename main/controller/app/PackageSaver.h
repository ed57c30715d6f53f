#pragma once

#include "platform/Cancellation.h"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vellisto {

// Bytes copied so far, of all there are to copy.
using SaveProgress = std::function<void(std::int64_t copied, std::int64_t total)>;

// Puts the package file `from` at `to` so that `to` appears whole or not at all, replacing a file
// the user agreed to replace. On the same file system the package is moved there in one step (it
// is the package's only use); elsewhere its bytes go into a new file beside `to`, are flushed to
// disk, and the file is renamed over `to`. On any failure a partial copy is removed and the error
// is thrown as a std::system_error; `to` is left as it was. `progress` hears of the save as it
// goes, at least at its start and its end; `check` runs before each piece of a copy and may throw
// to stop it.
void savePackage(const std::filesystem::path& from, const std::filesystem::path& to, const SaveProgress& progress = {},
    const CancellationCheck& check = {});

} // namespace vellisto
