#include "UserPlaces.h"

#include "platform/UserFolders.h"

#include <QUrl>

#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

namespace vellisto::places {

namespace fs = std::filesystem;

namespace {

    bool isFolder(const fs::path& path)
    {
        std::error_code error;
        return !path.empty() && fs::is_directory(path, error);
    }

    // Both name the same folder, spelling aside (a trailing slash, a "./").
    bool sameFolder(const fs::path& a, const fs::path& b)
    {
        return a.lexically_normal() / "" == b.lexically_normal() / "";
    }

    // The value of a user-dirs.dirs line `XDG_<KEY>_DIR="..."`: "$HOME" or "$HOME/..." or an
    // absolute path, with backslash escapes. Empty when the line is not of that form.
    fs::path valueOf(const std::string& line, const std::string& key, const fs::path& home)
    {
        const std::string name = "XDG_" + key + "_DIR";
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, name.size(), name) != 0)
            return {};
        at = line.find_first_not_of(" \t", at + name.size());
        if (at == std::string::npos || line[at] != '=')
            return {};
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line[at] != '"')
            return {};
        std::string value;
        bool closed = false;
        for (std::size_t i = at + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed)
            return {};
        if (value == "$HOME")
            return home;
        if (value.starts_with("$HOME/"))
            return home / value.substr(6);
        if (value.starts_with("/"))
            return fs::path(value);
        return {};
    }

    // The name a folder is shown with: its last component, or the whole path for "/".
    std::string folderName(const fs::path& path)
    {
        auto normal = path.lexically_normal();
        if (!normal.has_filename() && normal.has_relative_path())
            normal = normal.parent_path();
        const auto name = normal.filename().string();
        return name.empty() ? normal.string() : name;
    }

} // namespace

Environment Environment::current()
{
    Environment environment;
    try {
        environment.home = user_folders::home();
    } catch (const std::system_error&) {
        environment.home = "/"; // nobody's home: the panel starts at the top
    }
    try {
        environment.configHome = user_folders::configHome();
    } catch (const std::system_error&) {
        environment.configHome = environment.home / ".config";
    }
    return environment;
}

namespace {

    // The setting of `key` in user-dirs.dirs; nothing when the file does not set it.
    std::optional<fs::path> setting(const Environment& environment, const std::string& key)
    {
        std::ifstream file(environment.configHome / "user-dirs.dirs");
        std::optional<fs::path> found;
        std::string line;
        while (std::getline(file, line)) {
            if (auto value = valueOf(line, key, environment.home); !value.empty())
                found = std::move(value); // the last setting counts, as when the shell sources it
        }
        return found;
    }

} // namespace

fs::path userDirectory(const Environment& environment, const std::string& key)
{
    auto found = setting(environment, key);
    if (!found || sameFolder(*found, environment.home))
        return {};
    return *found;
}

fs::path documentsFolder(const Environment& environment)
{
    if (auto configured = userDirectory(environment, "DOCUMENTS"); isFolder(configured))
        return configured;
    if (auto usual = environment.home / "Documents"; isFolder(usual))
        return usual;
    return environment.home;
}

std::vector<Place> userPlaces(const Environment& environment)
{
    std::vector<Place> places;
    const auto add = [&places](std::string name, const fs::path& path) {
        if (!isFolder(path))
            return;
        for (const auto& place : places) {
            if (sameFolder(place.path, path))
                return;
        }
        places.push_back({ std::move(name), path });
    };
    places.push_back({ std::string(), environment.home });
    // A folder the file does not mention has its usual name, as xdg-user-dirs would make it.
    const std::pair<const char*, const char*> folders[] = { { "DESKTOP", "Desktop" }, { "DOCUMENTS", "Documents" },
        { "DOWNLOAD", "Downloads" }, { "MUSIC", "Music" }, { "PICTURES", "Pictures" }, { "VIDEOS", "Videos" },
        { "PUBLICSHARE", "Public" }, { "TEMPLATES", "Templates" } };
    for (const auto& [key, usual] : folders) {
        const auto set = setting(environment, key);
        const auto path = set ? *set : environment.home / usual;
        if (!sameFolder(path, environment.home))
            add(folderName(path), path);
    }

    std::ifstream bookmarks(environment.configHome / "gtk-3.0" / "bookmarks");
    std::string line;
    while (std::getline(bookmarks, line)) {
        const auto space = line.find(' ');
        const auto uri = QUrl(QString::fromStdString(line.substr(0, space)), QUrl::StrictMode);
        if (!uri.isValid() || !uri.isLocalFile())
            continue;
        const fs::path path = uri.toLocalFile().toStdString();
        std::string label = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (label.empty())
            label = folderName(path);
        add(std::move(label), path);
    }
    return places;
}

} // namespace vellisto::places
