#pragma once

#include <filesystem>
#include <sys/types.h>

// The user's folders, read the one way every part of the product reads them: an environment
// variable counts only when it holds an absolute path, so that a relative HOME or XDG_* (which
// would name a different folder from every working directory) never sends a file somewhere the
// other programs of the product do not look.
namespace vellisto::user_folders {

// The user's home folder: $HOME when it is an absolute path, else the password database's entry.
// Throws std::system_error (ENOENT) when neither names one.
std::filesystem::path home();

// The XDG base folders: the variable's value when it is an absolute path (an empty or relative
// value is ignored, as the base-directory rules ask), else the usual folder in home(), whose
// errors they pass on.
std::filesystem::path dataHome(); // $XDG_DATA_HOME, ~/.local/share
std::filesystem::path configHome(); // $XDG_CONFIG_HOME, ~/.config
std::filesystem::path cacheHome(); // $XDG_CACHE_HOME, ~/.cache
std::filesystem::path stateHome(); // $XDG_STATE_HOME, ~/.local/state

// $XDG_RUNTIME_DIR when it is an absolute path; empty otherwise (it has no usual place).
std::filesystem::path runtimeFolder();

// Creates `folder` and its missing parents, each new one with exactly `mode` (the umask does not
// apply); an existing folder is left as it is. Throws std::system_error named after the folder
// that failed (ENOTDIR when something else is in the way).
void createDirectories(const std::filesystem::path& folder, mode_t mode);

// The per-user folder for temporary files: $TMPDIR when set; otherwise a disk-backed cache
// folder (cacheHome(), then "tarnquill-sender/tmp", created 0700), because packages run to
// gigabytes and /tmp is often in memory.
std::filesystem::path temporaryFolder();

// Where the running programs of this user keep the records of their temporary files and folders:
// stateHome(), then "tarnquill-sender/temporaries". Not created here.
std::filesystem::path temporaryRecords();

// For the start of every program of the product: removes what programs of this user that ended
// without cleaning up (killed, crashed, the machine stopped) left behind, and records this
// process's own temporaries from now on (platform/Temporaries.h). Never fails.
void adoptTemporaries() noexcept;

} // namespace vellisto::user_folders
