#pragma once

#include <filesystem>

namespace vellisto::user_folders {

// The user's home folder: $HOME, or the password database's entry when HOME is unset.
std::filesystem::path home();

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path (an empty or relative
// value is ignored), else ~/.local/share.
std::filesystem::path dataHome();

// Creates `folder` and its missing parents, each new one with `mode`; an existing folder is left
// as it is. Throws std::system_error (ENOTDIR when something else is in the way).
void createDirectories(const std::filesystem::path& folder, mode_t mode);

// The per-user folder for temporary files: $TMPDIR when set; otherwise a disk-backed cache
// folder ($XDG_CACHE_HOME or ~/.cache, then "tarnquill-sender/tmp", created 0700), because
// packages run to gigabytes and /tmp is often in memory.
std::filesystem::path temporaryFolder();

// Where the running programs of this user keep the records of their temporary files and folders:
// $XDG_STATE_HOME (or ~/.local/state), then "tarnquill-sender/temporaries". Not created here.
std::filesystem::path temporaryRecords();

// For the start of every program of the product: removes what programs of this user that ended
// without cleaning up (killed, crashed, the machine stopped) left behind, and records this
// process's own temporaries from now on (platform/Temporaries.h). Never fails.
void adoptTemporaries() noexcept;

} // namespace vellisto::user_folders
