#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellisto::places {

// The user's folders as the desktop names them: `home`, and `configHome` ($XDG_CONFIG_HOME, or
// ~/.config) where user-dirs.dirs and the GTK bookmarks live.
struct Environment {
    std::filesystem::path home;
    std::filesystem::path configHome;

    // This process's user, as platform/UserFolders.h reads $HOME and $XDG_CONFIG_HOME.
    static Environment current();
};

// The folder an XDG user-dirs key (DOCUMENTS, DOWNLOAD, ...) names in user-dirs.dirs, read the
// way xdg-user-dir reads it ("$HOME/..." or an absolute path, quoted). Empty when the file does
// not set it, sets it to the home folder itself (the folder is switched off), or cannot be read.
std::filesystem::path userDirectory(const Environment& environment, const std::string& key);

// Where choosing starts: the user's Documents folder when it exists (user-dirs.dirs first, then
// ~/Documents), else the home folder.
std::filesystem::path documentsFolder(const Environment& environment);

// One entry of the panel's side list.
struct Place {
    std::string name; // empty: the home folder, which the window names itself
    std::filesystem::path path;
    bool operator==(const Place&) const = default;
};

// The home folder, then the XDG user folders that exist (those user-dirs.dirs does not name under
// their usual names; one set to the home folder is switched off), then the GTK bookmarks of local
// folders that exist (gtk-3.0/bookmarks: a file: URI and an optional label per line); each folder
// once.
std::vector<Place> userPlaces(const Environment& environment);

} // namespace vellisto::places
