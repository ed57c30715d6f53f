/*
 * Builds, writes, recognises and removes the three menu entries. The executable's path goes into
 * each text with the quoting that format needs, and the same mark line goes into all of them, as a
 * comment in the script and as a key elsewhere. Both write and remove ask carriesMark before they
 * touch an existing file, so the mark is the only record of ownership. New text goes to a
 * temporary name beside its destination and is renamed into place, and an error on one entry is
 * held back until the others have been tried.
 */
#include "finder_action/FileManagerEntries.h"

#include "finder_action/FinderAction.h"
#include "platform/FileDescriptor.h"
#include "platform/Localization.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/Temporaries.h"

#include <exception>
#include <fcntl.h>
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
        // Without an English text the key itself is the name. A translation equal to it is left
        // out, since the plain Name line already covers that language.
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
        // desktopExecArgument returns the path quoted and escaped, so it goes in as it is. %F
        // stays outside the quotes because field codes are not expanded inside them.
        return "[Desktop Entry]\n"
               "Type=Service\n"
               "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
               "MimeType="
            + std::string(mimeTypes) + "\nActions=sendToTarnquill;\nX-KDE-Priority=TopLevel\n" + std::string(mark)
            + "\n\n[Desktop Action sendToTarnquill]\n" + names(FinderAction::bundleName)
            + "Icon=document-send\nExec=" + desktopExecArgument(executable.string()) + " %F\n";
    }

    // Nautilus passes local items relative to the folder it runs the script in; the program gets
    // absolute paths, so the script makes them so.
    std::string nautilusScript(const fs::path& executable)
    {
        // The loop walks the arguments as they were at the start, while each round appends the
        // absolute item and shifts the old one off the front. In /home/u the list "a /b" becomes
        // "/b /home/u/a" and then "/home/u/a /b", so the order is kept and names with spaces stay
        // whole.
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
            + FinderAction::shellQuoted(executable.string()) + " \"$@\"\n";
    }

    // Nemo splits Exec like the shell after replacing its %-tokens, which cannot be escaped.
    std::string nemoAction(const fs::path& executable)
    {
        // The shell quoting comes first and the key file escapes go over it, because the file is
        // parsed before the command is split. A single quote in the path becomes '\'' and then
        // '\\'' in the file.
        return "[Nemo Action]\n" + names(FinderAction::bundleName)
            + "Icon-Name=document-send\nExec=" + keyFileEscaped(FinderAction::shellQuoted(executable.string()))
            + " %F\nSelection=notnone\nMimetypes=" + mimeTypes + "\n" + std::string(mark) + "\n";
    }

    Outcome writeEntry(const Entry& entry)
    {
        fs::path folder = entry.path.parent_path();
        fs::create_directories(folder);
        std::error_code error;
        // lstat looks at a link itself, so even a dangling link counts as present, and carriesMark
        // then rejects it as foreign.
        bool existed = sys::lstat(entry.path, error).has_value();
        if (!existed && error != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("cannot inspect", entry.path, error);
        if (existed && !carriesMark(entry.path))
            return Outcome::foreign;

        // The temporary file sits in the destination's folder because a rename cannot cross file
        // systems.
        fs::path temporary = folder / ("." + entry.path.filename().string() + "-" + randomUUID());
        const temporaries::Claim claim(temporary, temporaries::Kind::file);
        publish::writeNewFile(temporary, entry.content, entry.mode);
        try {
            // When an entry existed, the two files trade names. The temporary name then holds the
            // old file, which can be checked once more.
            publish::rename(temporary, entry.path, existed);
            if (existed && !carriesMark(temporary)) {
                // Something else took the place between the check and the exchange: give it back.
                publish::rename(temporary, entry.path, true);
                sys::unlinkQuietly(temporary);
                return Outcome::foreign;
            }
        } catch (...) {
            sys::unlinkQuietly(temporary);
            throw;
        }
        sys::unlinkQuietly(temporary);
        return existed ? Outcome::replaced : Outcome::written;
    }

} // namespace

std::string desktopExecArgument(std::string_view argument)
{
    // Shell-like quoting first, key file escapes last: /opt/a$b 5% ends up as "/opt/a\\$b 5%%" in
    // the file. The doubled % keeps it from being read as a field code.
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
    // entries picks these by index, so the order must stay Dolphin, Nautilus, Nemo. Nautilus shows
    // a script's file name in its menu, hence the readable name there.
    return { dataHome / "kio" / "servicemenus" / (std::string(fileName) + ".desktop"),
        dataHome / "nautilus" / "scripts" / std::string(FinderAction::bundleName),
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
        if (!carriesMark(path))
            continue;
        try {
            sys::unlink(path);
        } catch (const std::system_error& error) {
            // A file that vanished after the check is no error, but it is not listed as removed
            // either.
            if (error.code() != std::errc::no_such_file_or_directory && !firstError)
                firstError = std::make_exception_ptr(fs::filesystem_error("cannot remove", path, error.code()));
            continue;
        }
        removed.push_back(path);
        // The entry's folder and the file manager's folder above it, if the entry was all they held.
        sys::removeEmptyFolders(path.parent_path(), 2);
    }
    if (firstError)
        std::rethrow_exception(firstError);
    return removed;
}

std::vector<Result> write(const fs::path& executable, const fs::path& dataHome)
{
    std::vector<Result> results;
    std::exception_ptr firstError;
    for (const Entry& entry : entries(executable, dataHome)) {
        try {
            // A foreign file is a result and not an error. If any entry throws, the caller gets
            // the exception instead of the results.
            results.push_back({ entry.path, writeEntry(entry) });
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
    return results;
}

bool carriesMark(const fs::path& path)
{
    std::error_code error;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a FIFO without a
    // writer. The type is then checked on the open descriptor, so the file checked is the file
    // read.
    FileDescriptor fd = sys::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, error);
    if (error)
        return false;
    const auto info = sys::fstat(fd.get(), error);
    if (!info || !S_ISREG(info->st_mode))
        return false;
    // Entries are small; a large file is not one of ours. What a failed read left is all there is.
    std::string data(64 * 1024, '\0');
    data.resize(sys::readFully(fd.get(), std::as_writable_bytes(std::span(data)), error));
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        std::string_view line(data.data() + start, (end == std::string::npos ? data.size() : end) - start);
        // One "# " is dropped and the rest must equal the mark exactly, so a trailing space or
        // carriage return makes the line not count.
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

} // namespace vellisto::FileManagerEntries
