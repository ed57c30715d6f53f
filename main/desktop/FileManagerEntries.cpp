#include "desktop/FileManagerEntries.h"

#include "desktop/LegacyWorkflow.h"
#include "desktop/RunningProgram.h"
#include "platform/FileDescriptor.h"
#include "platform/Localization.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/Temporaries.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vellisto::FileManagerEntries {

namespace {

    namespace fs = std::filesystem;

    constexpr const char* fileName = "com.quenmoor.vellisto.finder-transfer";
    constexpr const char* mimeTypes = "inode/directory;application/epub+zip;application/pdf;";

    // Escapes for a string value of a key file (desktop entries and Nemo actions alike).
    std::string keyFileEscaped(std::string_view text)
    {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
            }
        }
        return out;
    }

    // The entry's Name keys, in English and in every other language with a catalogue: the menus
    // follow the desktop's language, not the one this program runs in.
    std::string names(std::string_view key)
    {
        const std::string english = localizedIn("en", key).value_or(std::string(key));
        std::string out = "Name=" + keyFileEscaped(english) + "\n";
        for (const char* language : { "ru" }) {
            auto translated = localizedIn(language, key);
            if (translated && *translated != english)
                out += "Name[" + std::string(language) + "]=" + keyFileEscaped(*translated) + "\n";
        }
        return out;
    }

    std::string dolphinServiceMenu(const fs::path& executable)
    {
        return "[Desktop Entry]\n"
               "Type=Service\n"
               "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
               "MimeType="
            + std::string(mimeTypes) + "\nActions=sendToTarnquill;\nX-KDE-Priority=TopLevel\nTryExec="
            + keyFileEscaped(executable.string()) + "\n" + std::string(mark) + "\n\n[Desktop Action sendToTarnquill]\n"
            + names(title) + "Icon=document-send\nExec=" + desktopExecArgument(executable.string()) + " %F\n";
    }

    // Nautilus passes local items relative to the folder it runs the script in; the program gets
    // absolute paths, so the script makes them so.
    std::string nautilusScript(const fs::path& executable)
    {
        return "#!/bin/sh\n# " + std::string(mark)
            + "\nfor item do\n"
              "    case $item in\n"
              "    /*) ;;\n"
              "    *) item=$PWD/$item ;;\n"
              "    esac\n"
              "    set -- \"$@\" \"$item\"\n"
              "    shift\n"
              "done\n"
              "exec "
            + shellQuoted(executable.string()) + " \"$@\"\n";
    }

    // Nemo splits Exec like the shell after replacing its %-tokens, which cannot be escaped. It
    // checks Dependencies (a list; an absolute path must exist) rather than TryExec, so the action
    // carries both.
    std::string nemoAction(const fs::path& executable)
    {
        std::string dependency;
        for (char c : keyFileEscaped(executable.string())) {
            if (c == ';')
                dependency += '\\';
            dependency += c;
        }
        return "[Nemo Action]\n" + names(title)
            + "Icon-Name=document-send\nExec=" + keyFileEscaped(shellQuoted(executable.string()))
            + " %F\nTryExec=" + keyFileEscaped(executable.string()) + "\nDependencies=" + dependency
            + ";\nSelection=notnone\nMimetypes=" + mimeTypes + "\n" + std::string(mark) + "\n";
    }

    // Entries are small; a larger file is not one of ours.
    constexpr std::size_t maximumEntryBytes = 64 * 1024;

    bool hasMarkLine(std::string_view data)
    {
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\n', start);
            std::string_view line = data.substr(start, (end == std::string::npos ? data.size() : end) - start);
            if (line.starts_with("# "))
                line.remove_prefix(2);
            if (line == mark)
                return true;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return false;
    }

    // An entry of ours as found: its bytes and its mode.
    struct Found {
        std::string content;
        unsigned mode;
    };

    // The file open as `fd`, when it is a regular file with the mark on a line of its own.
    std::optional<Found> readOurs(const FileDescriptor& fd)
    {
        std::error_code error;
        const auto info = sys::fstat(fd.get(), error);
        if (!info || !S_ISREG(info->st_mode))
            return std::nullopt;
        // What a failed read left is all there is.
        std::string data(maximumEntryBytes + 1, '\0');
        data.resize(sys::readFully(fd.get(), std::as_writable_bytes(std::span(data)), error));
        if (data.size() > maximumEntryBytes || !hasMarkLine(data))
            return std::nullopt;
        return Found { std::move(data), static_cast<unsigned>(info->st_mode & 07777) };
    }

    constexpr int markReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

    std::optional<Found> readOursAt(int folder, const std::string& name)
    {
        std::error_code error;
        const FileDescriptor fd = sys::openat(folder, name.c_str(), markReadFlags, 0, error);
        if (error)
            return std::nullopt;
        return readOurs(fd);
    }

    bool carriesMarkAt(int folder, const std::string& name)
    {
        return readOursAt(folder, name).has_value();
    }

    // The folder of the entry at `path` below `dataHome`, reached without following a link below
    // `dataHome`; with `create`, the folders missing on the way are made.
    FileDescriptor entryFolder(const fs::path& dataHome, const fs::path& path, bool create, std::error_code& error)
    {
        FileDescriptor folder = sys::open(dataHome.string(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, error);
        for (const auto& component : path.parent_path().lexically_relative(dataHome)) {
            if (error)
                break;
            if (component.empty() || component == ".")
                continue;
            if (create && ::mkdirat(folder.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
                error = std::error_code(errno, std::generic_category());
                break;
            }
            folder = sys::openFolderBelow(folder.get(), component.string(), error);
        }
        return error ? FileDescriptor() : std::move(folder);
    }

    // Everything happens in the entry's folder, opened once without following a link, so that
    // what is replaced and removed is there and nowhere else.
    Outcome writeEntry(const Entry& entry, const fs::path& dataHome)
    {
        const fs::path folderPath = entry.path.parent_path();
        fs::create_directories(dataHome);
        std::error_code error;
        const FileDescriptor folder = entryFolder(dataHome, entry.path, true, error);
        if (error)
            throw fs::filesystem_error("cannot create folder", folderPath, error);
        const std::string name = entry.path.filename().string();
        struct stat info { };
        const bool existed = ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (!existed && errno != ENOENT)
            throw fs::filesystem_error("cannot inspect", entry.path, std::error_code(errno, std::generic_category()));
        if (existed && !carriesMarkAt(folder.get(), name))
            return Outcome::foreign;

        const std::string temporaryName = "." + name + "-" + randomUUID();
        const fs::path temporary = folderPath / temporaryName;
        const temporaries::Claim claim(temporary, temporaries::Kind::file);
        publish::writeNewFileAt(folder.get(), temporaryName, entry.content, entry.mode, temporary);
        const std::string what = "cannot publish " + entry.path.string();
        try {
            if (!publish::place(folder.get(), temporaryName.c_str(), folder.get(), name.c_str(),
                    existed ? publish::Placement::exchanging : publish::Placement::withoutReplacing, what))
                throw std::system_error(EEXIST, std::generic_category(), what);
            if (existed && !carriesMarkAt(folder.get(), temporaryName)) {
                // Something else took the place between the check and the exchange: give it back.
                publish::place(folder.get(), temporaryName.c_str(), folder.get(), name.c_str(),
                    publish::Placement::exchanging, what);
                sys::unlinkatQuietly(folder.get(), temporaryName.c_str());
                return Outcome::foreign;
            }
        } catch (...) {
            sys::unlinkatQuietly(folder.get(), temporaryName.c_str());
            throw;
        }
        sys::unlinkatQuietly(folder.get(), temporaryName.c_str());
        return existed ? Outcome::replaced : Outcome::written;
    }

    // Removes the entry at `path` if it is ours, reached without a link below the data folder (a link
    // there leads to nothing of ours), then the entry's folder and the file manager's folder above
    // it if the entry was all they held.
    bool removeEntry(const fs::path& dataHome, const fs::path& path)
    {
        std::error_code error;
        const FileDescriptor folder = entryFolder(dataHome, path, false, error);
        const std::string name = path.filename().string();
        if (error || !carriesMarkAt(folder.get(), name))
            return false;
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
            if (errno == ENOENT)
                return false;
            throw fs::filesystem_error("cannot remove", path, std::error_code(errno, std::generic_category()));
        }
        sys::removeEmptyFolders(path.parent_path(), 2);
        return true;
    }

} // namespace

std::string localizedTitle()
{
    return localized(title);
}

std::string shellQuoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string desktopExecArgument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return keyFileEscaped(quoted);
}

std::vector<fs::path> paths(const fs::path& dataHome)
{
    return { dataHome / "kio" / "servicemenus" / (std::string(fileName) + ".desktop"),
        dataHome / "nautilus" / "scripts" / std::string(title),
        dataHome / "nemo" / "actions" / (std::string(fileName) + ".nemo_action") };
}

std::vector<Entry> entries(const fs::path& executable, const fs::path& dataHome)
{
    const auto places = paths(dataHome);
    std::vector<Entry> out;
    out.push_back({ places[0], dolphinServiceMenu(executable), 0755 });
    out.push_back({ places[1], nautilusScript(executable), 0755 });
    if (executable.string().find('%') == std::string::npos)
        out.push_back({ places[2], nemoAction(executable), 0644 });
    return out;
}

std::vector<fs::path> remove(const fs::path& dataHome)
{
    std::vector<fs::path> removed;
    std::exception_ptr firstError;
    for (const fs::path& path : paths(dataHome)) {
        try {
            if (removeEntry(dataHome, path))
                removed.push_back(path);
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
    return removed;
}

std::vector<Result> write(const fs::path& executable, const fs::path& dataHome)
{
    std::vector<Result> results;
    std::exception_ptr firstError;
    const auto written = entries(executable, dataHome);
    for (const Entry& entry : written) {
        try {
            results.push_back({ entry.path, writeEntry(entry, dataHome) });
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    // An entry of ours that this program can no longer be started from.
    for (const fs::path& path : paths(dataHome)) {
        if (std::any_of(written.begin(), written.end(), [&](const Entry& entry) { return entry.path == path; }))
            continue;
        try {
            removeEntry(dataHome, path);
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
    return results;
}

EntriesStatus status(const fs::path& executable, const fs::path& dataHome) noexcept
{
    try {
        const auto wanted = entries(executable, dataHome);
        bool anyOurs = false;
        bool asWritten = true;
        for (const fs::path& path : paths(dataHome)) {
            const auto entry = std::find_if(
                wanted.begin(), wanted.end(), [&](const Entry& candidate) { return candidate.path == path; });
            std::error_code error;
            const FileDescriptor folder = entryFolder(dataHome, path, false, error);
            const std::string name = path.filename().string();
            struct stat info { };
            const bool present = !error && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            const auto ours = present ? readOursAt(folder.get(), name) : std::nullopt;
            if (ours) {
                anyOurs = true;
                if (entry == wanted.end() || ours->content != entry->content || ours->mode != entry->mode)
                    asWritten = false;
            } else if (!present && entry != wanted.end()) {
                asWritten = false; // one of ours is missing
            }
            // Something else in the place stays there: writing leaves it alone.
        }
        if (!anyOurs)
            return EntriesStatus::notInstalled;
        return asWritten ? EntriesStatus::current : EntriesStatus::needsUpdate;
    } catch (const std::exception&) {
        // Only allocation can fail here; an answer is still owed.
        return EntriesStatus::notInstalled;
    }
}

bool carriesMark(const fs::path& path)
{
    std::error_code error;
    const FileDescriptor fd = sys::open(path, markReadFlags, 0, error);
    return !error && readOurs(fd).has_value();
}

Installation runningInstallation()
{
    return {
        .executable = desktop::runningExecutable(), .home = user_folders::home(), .dataHome = user_folders::dataHome()
    };
}

EntriesStatus status() noexcept
{
    try {
        const Installation installation = runningInstallation();
        return status(installation.executable, installation.dataHome);
    } catch (const std::exception&) {
        // Without a home folder there is no data folder to hold an entry.
        return EntriesStatus::notInstalled;
    }
}

namespace {

    // Where earlier versions left their workflow: the product's folder (which also holds the
    // source key, so it goes only when the bundle was all it held) and Library/Services (with
    // Library above it).
    bool removeLegacyWorkflows(const Installation& installation)
    {
        bool removed = LegacyWorkflow::removeBelow(installation.dataHome,
            LegacyWorkflow::productFolder(installation.dataHome).lexically_relative(installation.dataHome), 1);
        if (LegacyWorkflow::removeBelow(installation.home,
                LegacyWorkflow::servicesFolder(installation.home).lexically_relative(installation.home), 2))
            removed = true;
        return removed;
    }

} // namespace

void install(const Installation& installation)
{
    write(installation.executable, installation.dataHome);
    try {
        removeLegacyWorkflows(installation);
    } catch (const std::exception&) {
        // No file manager reads it: a copy that cannot be removed does no harm.
    }
}

void install()
{
    install(runningInstallation());
}

bool uninstall(const Installation& installation)
{
    bool removed = removeLegacyWorkflows(installation);
    if (!FileManagerEntries::remove(installation.dataHome).empty())
        removed = true;
    return removed;
}

bool uninstall()
{
    // Removing needs no program to name.
    return uninstall({ .executable = {}, .home = user_folders::home(), .dataHome = user_folders::dataHome() });
}

} // namespace vellisto::FileManagerEntries
