#pragma once

#include <filesystem>
#include <string_view>

namespace vellisto::publish {

// Moves `from` to `to` in one atomic step: exchanges the two when `replacing` (both must exist;
// the old item is left at `from`), otherwise renames only if nothing is at `to`. Throws
// std::system_error with errno (EIO if the call left none).
void rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replacing);

// Removes a folder and everything in it when it goes out of scope, whatever the way out.
// Links inside are removed, never followed; errors of the removal are ignored.
class ScopedRemoval {
public:
    explicit ScopedRemoval(std::filesystem::path path) : path_(std::move(path)) { }
    ScopedRemoval(const ScopedRemoval&) = delete;
    ScopedRemoval& operator=(const ScopedRemoval&) = delete;
    ~ScopedRemoval()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

// Writes `data` to a new file at `path` (which must not exist), with `mode`, and flushes it to
// disk. Throws std::filesystem::filesystem_error; a partly written file is removed.
void writeNewFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

} // namespace vellisto::publish
