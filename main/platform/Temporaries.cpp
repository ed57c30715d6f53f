#include "platform/Temporaries.h"

#include "platform/FileDescriptor.h"
#include "platform/Hex.h"
#include "platform/Localization.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vellisto::temporaries {

namespace {

    namespace fs = std::filesystem;

    constexpr std::string_view recordSuffix = ".owner";
    // A record lists the temporaries alive at once, and is emptied whenever none is; anything
    // larger is not one of ours.
    constexpr std::size_t maximumRecordBytes = std::size_t { 16 } << 20;

    std::string hostName()
    {
        std::array<char, 256> name {};
        if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
            return "localhost";
        std::string text(name.data());
        for (auto& c : text) {
            if (c == '/' || c == '@')
                c = '_';
        }
        return text;
    }

    // Every record of this host begins with it.
    const std::string& hostPrefix()
    {
        static const std::string prefix = hostName() + "@";
        return prefix;
    }

    bool isRecordName(std::string_view name)
    {
        return name.size() > hostPrefix().size() + recordSuffix.size() && name.starts_with(hostPrefix())
            && name.ends_with(recordSuffix);
    }

    // Absolute, without "." or ".." and without a trailing separator, so that the path entered
    // and the path left are spelled alike.
    fs::path normalized(const fs::path& path) noexcept
    {
        try {
            std::error_code error;
            fs::path result = fs::absolute(path, error);
            if (error)
                return {};
            result = result.lexically_normal();
            if (!result.has_filename() && result.has_relative_path())
                result = result.parent_path();
            return result;
        } catch (const std::exception&) {
            return {};
        }
    }

    bool isUuid(std::string_view text)
    {
        // randomUUID(): 8-4-4-4-12 upper-case hexadecimal digits.
        if (text.size() != 36)
            return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (c != '-')
                    return false;
            } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
                return false;
            }
        }
        return true;
    }

    bool isNumber(std::string_view text)
    {
        return !text.empty() && text.size() <= 20
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // ".<name><separator><UUID><suffix>" with a name of at least one character.
    bool isHiddenWithUuid(std::string_view name, char separator, std::string_view suffix)
    {
        if (!name.starts_with('.') || !name.ends_with(suffix) || name.size() < 1 + 1 + 1 + 36 + suffix.size())
            return false;
        name.remove_suffix(suffix.size());
        return name[name.size() - 37] == separator && isUuid(name.substr(name.size() - 36));
    }

    // The names the programs give their temporaries; a record is believed about nothing else.
    bool temporaryShape(std::string_view name, char kind)
    {
        if (kind == static_cast<char>(Kind::file)) {
            // A key being written, beside its final place.
            if (isUuid(name))
                return true;
            // A file manager's entry being written: ".<entry>-<UUID>".
            if (isHiddenWithUuid(name, '-', ""))
                return true;
            // A package copied into its folder: ".<package>.<UUID>.part".
            if (isHiddenWithUuid(name, '.', ".part"))
                return true;
            // A book arriving: ".tarnquill-<UUID>.part".
            constexpr std::string_view book = ".tarnquill-";
            if (name.size() == book.size() + 36 + 5 && name.starts_with(book) && name.ends_with(".part")
                && isUuid(name.substr(book.size(), 36)))
                return true;
            // A package the window saves: ".<package>.<process>-<attempt>.part".
            if (name.starts_with('.') && name.ends_with(".part")) {
                std::string_view rest = name.substr(1, name.size() - 1 - 5);
                const auto dash = rest.rfind('-');
                if (dash == std::string_view::npos || !isNumber(rest.substr(dash + 1)))
                    return false;
                rest = rest.substr(0, dash);
                const auto dot = rest.rfind('.');
                return dot != std::string_view::npos && dot > 0 && isNumber(rest.substr(dot + 1));
            }
            return false;
        }
        if (kind == static_cast<char>(Kind::folder)) {
            // A package being made, and a workflow bundle an earlier version was putting together.
            for (std::string_view prefix :
                { std::string_view("VellistoAirDrop-"), std::string_view(".vellisto-workflow-") }) {
                if (name.starts_with(prefix) && isUuid(name.substr(prefix.size())))
                    return true;
            }
        }
        return false;
    }

    // A path a record may name for removal: absolute, normal, at least two levels below "/", and
    // named as one of the programs' temporaries.
    bool removable(const std::string& text, char kind)
    {
        const fs::path path(text);
        if (!path.is_absolute() || path.lexically_normal() != path || !path.has_filename())
            return false;
        const auto relative = path.relative_path();
        return std::distance(relative.begin(), relative.end()) >= 2 && temporaryShape(path.filename().string(), kind);
    }

    // Removes the temporary without following a link on the way to it or inside it: its folder is
    // opened component by component from "/", the temporary removed relative to that folder.
    void remove(const std::string& path, char kind) noexcept
    {
        try {
            if (!removable(path, kind))
                return;
            const fs::path temporary(path);
            std::error_code error;
            const FileDescriptor folder = sys::openFolderWithoutLinks(temporary.parent_path().string(), error);
            if (error)
                return;
            const std::string name = temporary.filename().string();
            struct stat info { };
            if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return;
            if (kind == static_cast<char>(Kind::file) && !S_ISDIR(info.st_mode))
                sys::unlinkatQuietly(folder.get(), name.c_str());
            else if (kind == static_cast<char>(Kind::folder) && S_ISDIR(info.st_mode))
                sys::removeTreeAt(folder.get(), name.c_str(), error); // what cannot be removed stays
        } catch (const std::exception&) {
        }
    }

    // Believed only when the effective user owns it and nobody else may change it.
    bool trustworthy(const struct stat& info)
    {
        return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // One line on standard error for each place left alone, once in the life of the process.
    void reportDistrust(const std::string& path)
    {
        static std::mutex mutex;
        static std::set<std::string> reported;
        std::lock_guard lock(mutex);
        if (!reported.insert(path).second)
            return;
        const std::string line = std::string(program_invocation_short_name) + ": "
            + localized("Left the records of temporary files here alone: another user owns them or others "
                        "may change them:",
                LocalizationTable::sender)
            + " " + path + "\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    }

    // The entries of a record that have no end: path → kind. An entry is "+", the kind and the
    // path, or "-" and the path, each ending in a NUL; a last entry without one was cut short by
    // the end of its writer and never stood for a temporary that was made.
    std::map<std::string, char> unfinished(int record)
    {
        std::string content;
        std::vector<std::uint8_t> piece(65536);
        for (;;) {
            std::error_code error;
            const std::size_t got = sys::readSome(record, piece, error);
            if (error || got == 0)
                break;
            content.append(reinterpret_cast<const char*>(piece.data()), got);
            if (content.size() > maximumRecordBytes)
                return {};
        }
        std::map<std::string, char> listed;
        std::size_t at = 0;
        for (;;) {
            const auto end = content.find('\0', at);
            if (end == std::string::npos)
                break;
            const std::string_view entry = std::string_view(content).substr(at, end - at);
            at = end + 1;
            if (entry.size() > 2 && entry[0] == '+')
                listed[std::string(entry.substr(2))] = entry[1];
            else if (entry.size() > 1 && entry[0] == '-')
                listed.erase(std::string(entry.substr(1)));
        }
        return listed;
    }

    // Cleans up after the record `name` in the folder open as `records` if its owner no longer
    // runs; true when it was removed.
    bool sweepRecord(int records, const fs::path& folder, const std::string& name)
    {
        std::error_code error;
        struct stat named { };
        if (::fstatat(records, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
            return false;
        if (!trustworthy(named)) {
            reportDistrust((folder / name).string());
            return false;
        }
        // Read and write: where locks are byte ranges underneath (NFS), only such a file can be
        // locked exclusively.
        FileDescriptor record
            = sys::openat(records, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, error);
        if (error)
            return false;
        sys::flock(record.get(), LOCK_EX | LOCK_NB, error);
        if (error) // its owner runs, or this file system cannot tell
            return false;
        // Still the file of that name: a sweep beside this one may have removed it meanwhile.
        const auto opened = sys::fstat(record.get(), error);
        if (::fstatat(records, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !opened || !S_ISREG(opened->st_mode)
            || opened->st_nlink == 0 || opened->st_dev != named.st_dev || opened->st_ino != named.st_ino)
            return false;
        if (!trustworthy(*opened)) {
            reportDistrust((folder / name).string());
            return false;
        }
        for (const auto& [temporary, kind] : unfinished(record.get()))
            remove(temporary, kind);
        sys::unlinkatQuietly(records, name.c_str());
        return true;
    }

    // The folder of records, opened below its parent, when both may be believed: the effective
    // user's, and nobody else's to change. Reported (once) otherwise.
    FileDescriptor openRecords(const fs::path& records)
    {
        std::error_code error;
        const fs::path parent = records.has_parent_path() ? records.parent_path() : fs::path(".");
        FileDescriptor above = sys::open(parent.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
        if (error)
            return {};
        const auto aboveInfo = sys::fstat(above.get(), error);
        if (!aboveInfo)
            return {};
        if (!trustworthy(*aboveInfo)) {
            reportDistrust(parent.string());
            return {};
        }
        FileDescriptor folder = sys::openat(
            above.get(), records.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
        if (error)
            return {};
        const auto info = sys::fstat(folder.get(), error);
        if (!info)
            return {};
        if (!trustworthy(*info)) {
            reportDistrust(records.string());
            return {};
        }
        return folder;
    }

    // `path` with its folder's links resolved, when the folder can be resolved; as it is otherwise.
    std::string withoutLinks(const fs::path& path)
    {
        try {
            return (fs::path(sys::realpath(path.parent_path().string())) / path.filename()).string();
        } catch (const std::exception&) {
            return path.string();
        }
    }

    class Owner;
    Owner& owner();

    // This process's id, asked of the kernel once and again only in a child made by fork: every
    // temporary entered and left compares it with the record's.
    pid_t currentProcess() noexcept
    {
        static pid_t current = [] {
            ::pthread_atfork(nullptr, nullptr, [] { current = ::getpid(); });
            return ::getpid();
        }();
        return current;
    }

    // This process's record. Only the process that made it writes to it: a child made by fork
    // shares the descriptor and its lock, but neither enters nor ends anything in it.
    class Owner {
    public:
        void adopt(fs::path records)
        {
            std::lock_guard lock(mutex_);
            records_ = std::move(records);
            active_ = !records_.empty();
        }

        bool recording()
        {
            std::lock_guard lock(mutex_);
            return active_ && ours();
        }

        void enter(const fs::path& path, Kind kind, bool resolved = false)
        {
            std::lock_guard lock(mutex_);
            if (!active_ || !ours() || path.empty())
                return;
            if (!record_ && !open()) {
                active_ = false;
                return;
            }
            auto found = live_.find(path.string());
            if (found != live_.end()) {
                ++found->second.count;
                return;
            }
            // The sweep reaches a temporary only through folders that are no links: the record
            // names the folder as it really is.
            const std::string listed = resolved ? path.string() : withoutLinks(path);
            std::string entry = "+";
            entry += static_cast<char>(kind);
            entry += listed;
            entry += '\0';
            if (append(entry))
                live_[path.string()] = { listed, 1 };
        }

        void leave(const fs::path& path)
        {
            std::lock_guard lock(mutex_);
            if (!record_ || !ours())
                return;
            const auto found = live_.find(path.string());
            if (found == live_.end())
                return;
            if (--found->second.count > 0)
                return;
            const std::string listed = found->second.listed;
            live_.erase(found);
            if (live_.empty()) {
                // Nothing of this process is temporary any more: the record starts over, so it
                // stays as small as what is alive at once.
                try {
                    sys::truncateTo(record_.get(), 0);
                    bytes_ = 0;
                    return;
                } catch (const std::exception&) {
                }
            }
            append("-" + listed + '\0');
        }

        // At the end of the process: a record that lists nothing alive goes with it.
        void finish()
        {
            std::lock_guard lock(mutex_);
            if (!record_ || !ours())
                return;
            if (live_.empty())
                sys::unlinkQuietly((records_ / name_).string());
            record_.reset();
            active_ = false;
        }

    private:
        bool ours() const noexcept { return pid_ == 0 || pid_ == currentProcess(); }

        // Makes the record: created, then locked, then checked to be still there, since a sweep
        // may find it unlocked in between and remove it as a dead owner's empty record.
        bool open()
        {
            try {
                user_folders::createDirectories(records_, 0700);
                for (int attempt = 0; attempt < 8; ++attempt) {
                    std::array<std::uint8_t, 8> random {};
                    randomBytes(random);
                    std::string name = hostPrefix() + std::to_string(::getpid()) + "-" + hex::encode(random)
                        + std::string(recordSuffix);
                    std::error_code error;
                    FileDescriptor record = sys::open((records_ / name).string(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600, error);
                    if (error == std::errc::file_exists)
                        continue;
                    if (error)
                        return false;
                    sys::flock(record.get(), LOCK_EX | LOCK_NB, error);
                    if (error == std::errc::operation_would_block)
                        continue;
                    if (error)
                        return false; // no locks here: an unlocked record would look dead
                    const auto info = sys::fstat(record.get(), error);
                    if (!info || info->st_nlink == 0)
                        continue;
                    record_ = std::move(record);
                    name_ = std::move(name);
                    pid_ = currentProcess();
                    std::atexit([] { owner().finish(); });
                    return true;
                }
            } catch (const std::exception&) {
            }
            return false;
        }

        // Appends one whole entry or, when the write fails, none: a cut entry would run into the
        // next one.
        bool append(const std::string& entry)
        {
            try {
                sys::writeAll(record_.get(), entry);
                bytes_ += entry.size();
                return true;
            } catch (const std::exception&) {
                try {
                    sys::truncateTo(record_.get(), bytes_);
                } catch (const std::exception&) {
                    record_.reset(); // cannot be kept whole; stays locked no more, so it is swept
                    active_ = false;
                }
                return false;
            }
        }

        std::mutex mutex_;
        fs::path records_;
        bool active_ = false;
        FileDescriptor record_;
        std::string name_;
        pid_t pid_ = 0;
        std::uint64_t bytes_ = 0;
        struct Live {
            std::string listed; // as the record has it
            int count = 0;
        };
        std::map<std::string, Live> live_; // by the path entered
    };

    // Never destroyed: threads may still enter and leave while the process exits.
    Owner& owner()
    {
        static Owner* instance = new Owner;
        return *instance;
    }

} // namespace

std::size_t sweep(const fs::path& records) noexcept
{
    std::size_t removed = 0;
    try {
        const fs::path folder = normalized(records);
        if (folder.empty() || !folder.has_filename())
            return 0;
        FileDescriptor opened = openRecords(folder);
        if (!opened)
            return 0;
        std::vector<std::string> names;
        sys::DirectoryStream listing(std::move(opened));
        while (auto name = listing.next()) {
            if (isRecordName(*name))
                names.emplace_back(*name);
        }
        for (const auto& name : names) {
            if (sweepRecord(listing.fd(), folder, name))
                ++removed;
        }
    } catch (const std::exception&) {
    }
    return removed;
}

void adopt(const fs::path& records) noexcept
{
    sweep(records);
    owner().adopt(normalized(records));
}

bool recording() noexcept
{
    return owner().recording();
}

void enter(const fs::path& path, Kind kind) noexcept
{
    if (!recording())
        return;
    owner().enter(normalized(path), kind);
}

void enterResolved(const fs::path& path, Kind kind) noexcept
{
    if (!recording() || !path.is_absolute())
        return;
    owner().enter(path, kind, true);
}

void leave(const fs::path& path) noexcept
{
    if (!recording())
        return;
    owner().leave(normalized(path));
}

fs::path folderPath(int folder) noexcept
{
    try {
        std::error_code error;
        fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
        if (error || !path.is_absolute() || path.string().ends_with(" (deleted)"))
            return {};
        return path;
    } catch (const std::exception&) {
        return {};
    }
}

Claim::Claim(fs::path path, Kind kind) noexcept : path_(std::move(path))
{
    enter(path_, kind);
}

Claim::~Claim()
{
    leave(path_);
}

} // namespace vellisto::temporaries
