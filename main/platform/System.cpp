/*
 * Wraps Linux file system calls so that a failure reaches the caller as std::system_error or a
 * std::error_code instead of errno. Simple calls pass through retried, which repeats an
 * interrupted call, and then through checked, which throws, or lastError, which builds a code;
 * both read errno, so nothing may run between the failed call and them. On top of these sit loops
 * that finish partial reads and writes, and folder walks that go one component at a time through
 * directory descriptors, so that a link swapped in along the way is not followed. removeTreeAt and
 * removeContents call each other to delete a tree, with DirectoryStream supplying the names.
 * DirectoryStream is the one object here that keeps state between calls.
 */
#include "platform/System.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellisto::sys {

void throwErrno(std::string_view what, int fallback)
{
    // Saved before the message string is built, because that allocation could change errno. A
    // non-zero errno wins over the fallback: ENOENT with fallback EIO gives ENOENT, and 0 with EIO
    // gives EIO.
    const int error = errno != 0 ? errno : fallback;
    throw std::system_error(error, std::generic_category(), std::string(what));
}

void clearErrno() noexcept
{
    errno = 0;
}

namespace {

    // The non-throwing counterpart of throwErrno. It must be called straight after the failure,
    // and it turns an errno of 0 into EIO, because a code of 0 would read as success to the
    // caller.
    std::error_code lastError() noexcept
    {
        return { errno != 0 ? errno : EIO, std::generic_category() };
    }

    // Retries `call` while it fails with EINTR; returns its last result.
    template<class F> auto retried(F call)
    {
        // errno is looked at only after a negative result, since a successful call may leave an
        // old EINTR there. The call is run again from scratch, so it must be one that did nothing
        // when interrupted; close is therefore kept out of this helper.
        for (;;) {
            auto result = call();
            if (result >= 0 || errno != EINTR)
                return result;
        }
    }

    // Throws for a failed call (result < 0), returns its result otherwise.
    template<class T> T checked(T result, const char* what)
    {
        // Works for the int, ssize_t and off_t results used here, which must be signed for the
        // test to mean anything. Callers that compare with a null pointer, such as realpath and
        // mkdtemp, cannot use it.
        if (result < 0)
            throwErrno(what);
        return result;
    }

} // namespace

struct stat stat(const std::string& path)
{
    // The functions here share their names with the C types and calls, so `struct stat` is needed
    // to name the type and `::stat` to reach the system call instead of this namespace's
    // overloads.
    struct stat info { };
    checked(::stat(path.c_str(), &info), "stat");
    return info;
}

struct stat lstat(const std::string& path)
{
    struct stat info { };
    checked(::lstat(path.c_str(), &info), "lstat");
    // Describes a link itself rather than its target, so a link whose target is gone still
    // succeeds here, while stat fails on it.
    return info;
}

struct stat fstat(int fd)
{
    struct stat info { };
    checked(::fstat(fd, &info), "fstat");
    return info;
}

struct stat lstatat(int directory, const char* name)
{
    struct stat info { };
    checked(::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW), "fstatat");
    return info;
}

std::optional<struct stat> stat(const std::string& path, std::error_code& error) noexcept
{
    struct stat info { };
    // A missing path is an ordinary answer in this form: the caller gets nothing, with ENOENT in
    // `error`. A success clears whatever code an earlier call left in the same variable.
    if (::stat(path.c_str(), &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return info;
}

std::optional<struct stat> lstat(const std::string& path, std::error_code& error) noexcept
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return info;
}

std::optional<struct stat> fstat(int fd, std::error_code& error) noexcept
{
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return info;
}

struct statvfs statvfs(const std::string& path)
{
    struct statvfs info { };
    checked(retried([&] { return ::statvfs(path.c_str(), &info); }), "statvfs");
    return info;
}

std::string realpath(const std::string& path)
{
    // Given a null buffer, the C call allocates the result with malloc, so it has to go back
    // through std::free and not delete. The returned std::string is a copy, made before the buffer
    // is freed.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        throwErrno("realpath");
    return resolved.get();
}

FileDescriptor open(const std::string& path, int flags, mode_t mode)
{
    return FileDescriptor(checked(retried([&] { return ::open(path.c_str(), flags, mode); }), "open"));
}

FileDescriptor openat(int directory, const char* name, int flags, mode_t mode)
{
    return FileDescriptor(checked(retried([&] { return ::openat(directory, name, flags, mode); }), "openat"));
}

FileDescriptor open(const std::string& path, int flags, mode_t mode, std::error_code& error) noexcept
{
    const int fd = retried([&] { return ::open(path.c_str(), flags, mode); });
    // The code is taken before the descriptor object is built, so that nothing can touch errno
    // first. Callers should test `error` to learn whether the open worked.
    error = fd < 0 ? lastError() : std::error_code();
    return FileDescriptor(fd);
}

FileDescriptor openat(int directory, const char* name, int flags, mode_t mode, std::error_code& error) noexcept
{
    const int fd = retried([&] { return ::openat(directory, name, flags, mode); });
    error = fd < 0 ? lastError() : std::error_code();
    return FileDescriptor(fd);
}

FileDescriptor dup(int fd)
{
    // F_DUPFD_CLOEXEC sets close-on-exec in the same step as the copy, leaving no moment in which
    // another thread's fork and exec could inherit it. The 0 asks for the lowest free number. Both
    // descriptors share one file position, so a seek on one moves the other.
    return FileDescriptor(checked(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "dup"));
}

void close(FileDescriptor fd)
{
    // Not retried on EINTR, unlike the other calls: the number may already belong to a file that
    // another thread has just opened, and a second close would shut that one.
    if (::close(fd.release()) != 0 && errno != EINTR)
        throwErrno("close");
}

void fsync(int fd)
{
    checked(retried([&] { return ::fsync(fd); }), "fsync");
}

void fchmod(int fd, mode_t mode)
{
    checked(::fchmod(fd, mode), "fchmod");
}

void chmod(const std::string& path, mode_t mode)
{
    checked(::chmod(path.c_str(), mode), "chmod");
}

void setNonBlocking(int fd, bool on)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and one
    // bit is changed; otherwise a flag such as O_APPEND would be lost. The flags belong to the
    // open file, so duplicates of the descriptor change with it.
    const int flags = checked(::fcntl(fd, F_GETFL), "fcntl");
    checked(::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)), "fcntl");
}

void flock(int fd, int operation)
{
    // A blocking lock request can wait a long time, and a signal during the wait would otherwise
    // surface as an error; the retry goes back to waiting.
    checked(retried([&] { return ::flock(fd, operation); }), "flock");
}

void flock(int fd, int operation, std::error_code& error) noexcept
{
    error = retried([&] { return ::flock(fd, operation); }) != 0 ? lastError() : std::error_code();
}

FileDescriptor inotifyInit()
{
    return FileDescriptor(checked(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), "inotify_init1"));
}

int inotifyAddWatch(int fd, const std::string& path, std::uint32_t mask, std::error_code& error) noexcept
{
    // Watching a path whose inode is already watched returns the existing watch number, and the
    // new mask replaces the old one unless IN_MASK_ADD is set.
    int watch = ::inotify_add_watch(fd, path.c_str(), mask);
    error = watch < 0 ? lastError() : std::error_code();
    return watch;
}

std::size_t readSome(int fd, std::span<std::uint8_t> bytes)
{
    return static_cast<std::size_t>(checked(retried([&] { return ::read(fd, bytes.data(), bytes.size()); }), "read"));
}

std::size_t readSome(int fd, std::span<std::uint8_t> bytes, std::error_code& error) noexcept
{
    const ssize_t n = retried([&] { return ::read(fd, bytes.data(), bytes.size()); });
    error = n < 0 ? lastError() : std::error_code();
    // A failure and the end of the file both come back as 0, so the caller has to look at `error`
    // to tell them apart.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t readFully(int fd, std::span<std::byte> buffer, std::error_code& error) noexcept
{
    error.clear();
    std::size_t done = 0;
    // One read may deliver less than asked. With a 10-byte buffer and a first read of 6, the
    // second asks for 4 at buffer + 6. A read of 0 means the file ended, so a short count with a
    // clear `error` is a short file, not a failure.
    while (done < buffer.size()) {
        const ssize_t n = retried([&] { return ::read(fd, buffer.data() + done, buffer.size() - done); });
        if (n < 0) {
            error = lastError();
            break;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t readFully(int fd, std::span<std::byte> buffer)
{
    std::error_code error;
    // If this fails part of the way, the exception carries no count, although the file position
    // has already moved past the bytes that were read. Callers that need the partial count use the
    // other form.
    const std::size_t done = readFully(fd, buffer, error);
    if (error)
        throw std::system_error(error, "read");
    return done;
}

std::size_t preadFully(int fd, std::span<std::byte> buffer, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::error_code error;
        // Both the buffer and the file offset move on by what has been read: after 6 of 10 bytes
        // at offset 100, the next call asks for 4 bytes at 106.
        const std::size_t n = preadSome(fd, buffer.subspan(done), offset + static_cast<std::int64_t>(done), error);
        if (error)
            throw std::system_error(error, "pread");
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

std::size_t preadSome(int fd, std::span<std::byte> buffer, std::int64_t offset, std::error_code& error) noexcept
{
    const ssize_t n = retried([&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
    error = n < 0 ? lastError() : std::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = checked(retried([&] { return ::write(fd, bytes.data(), bytes.size()); }), "write");
        // A write that accepts nothing for a non-empty request would make this loop spin forever,
        // so it is turned into EIO. The code is given explicitly because errno is not set by a
        // call that did not fail.
        if (n == 0)
            throw std::system_error(EIO, std::generic_category(), "write");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void writeAll(int fd, std::string_view bytes)
{
    // The size is passed explicitly, so zero bytes inside the text are written like any others.
    // The explicit span also selects the byte overload rather than calling this one again.
    writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::int64_t seek(int fd, std::int64_t offset, int whence)
{
    return static_cast<std::int64_t>(checked(::lseek(fd, static_cast<off_t>(offset), whence), "lseek"));
}

void seekTo(int fd, std::uint64_t offset)
{
    // off_t is signed, so a larger value would become negative in the cast below. The check keeps
    // the conversion exact.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw std::system_error(EINVAL, std::generic_category(), "lseek");
    seek(fd, static_cast<std::int64_t>(offset), SEEK_SET);
}

std::uint64_t seekToEnd(int fd)
{
    return static_cast<std::uint64_t>(seek(fd, 0, SEEK_END));
}

std::size_t copyFileRange(int in, int out, std::size_t length, std::error_code& error) noexcept
{
    // Null offsets make the kernel use and advance the positions of both files, so repeated calls
    // carry on where the last one stopped. copyRange differs in writing at a given offset.
    const ssize_t n = retried([&] { return ::copy_file_range(in, nullptr, out, nullptr, length, 0); });
    error = n < 0 ? lastError() : std::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

bool mkdir(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0)
        return true;
    // EEXIST says only that the name is taken. It may belong to a file or a link, so a caller that
    // needs a folder still has to check what is there.
    if (errno == EEXIST)
        return false;
    throwErrno("mkdir");
}

bool mkdirat(int directory, const char* name, mode_t mode)
{
    if (::mkdirat(directory, name, mode) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    throwErrno("mkdirat");
}

std::string mkdtemp(std::string pattern)
{
    // The C call writes the chosen characters over the end of the string. `pattern` is this
    // function's own copy, so the caller's text stays as it was and the changed copy is returned.
    if (!::mkdtemp(pattern.data()))
        throwErrno("mkdtemp");
    return pattern;
}

void rename(const std::string& from, const std::string& to)
{
    // An existing file at the target is replaced in one step: others see either the old file or
    // the new one. renameat2 with RENAME_NOREPLACE is the form that refuses instead.
    checked(::rename(from.c_str(), to.c_str()), "rename");
}

void renameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    checked(::renameat(fromDirectory, from, toDirectory, to), "renameat");
}

void renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags)
{
    checked(::renameat2(fromDirectory, from, toDirectory, to, flags), "renameat2");
}

void renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags,
    std::error_code& error) noexcept
{
    error = ::renameat2(fromDirectory, from, toDirectory, to, flags) != 0 ? lastError() : std::error_code();
}

void link(const std::string& from, const std::string& to)
{
    checked(::link(from.c_str(), to.c_str()), "link");
}

void linkat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    // With flags 0 a symbolic link given as `from` is itself linked, not the file it points to. A
    // name already present at the target makes the call fail with EEXIST rather than being
    // replaced.
    checked(::linkat(fromDirectory, from, toDirectory, to, 0), "linkat");
}

void linkat(int fromDirectory, const char* from, int toDirectory, const char* to, std::error_code& error) noexcept
{
    error = ::linkat(fromDirectory, from, toDirectory, to, 0) != 0 ? lastError() : std::error_code();
}

void unlink(const std::string& path)
{
    checked(::unlink(path.c_str()), "unlink");
}

void unlinkat(int directory, const char* name, int flags)
{
    checked(::unlinkat(directory, name, flags), "unlinkat");
}

// The call may overwrite errno, so an error still to be reported must be captured before this
// runs.
void unlinkQuietly(const std::string& path) noexcept
{
    ::unlink(path.c_str());
}

void unlinkatQuietly(int directory, const char* name, int flags) noexcept
{
    ::unlinkat(directory, name, flags);
}

bool removeEmptyFolders(const std::string& folder, int levels) noexcept
{
    try {
        // The components below the folder that is opened by path: the last `levels` of them.
        std::vector<std::string> names;
        std::string base = folder;
        // Trailing slashes would give an empty last name. "a/b//" becomes "a/b", while a lone "/"
        // is kept.
        while (base.size() > 1 && base.ends_with('/'))
            base.pop_back();
        // Splits names off the end of the path. For "/data/x/y" and 2 levels, names becomes {"y",
        // "x"} and base "/data". A relative "y" leaves base ".", which ends the loop on the next
        // turn, so fewer levels than asked may be handled. With `levels` 0 or less nothing is
        // collected and the result is false.
        while (static_cast<int>(names.size()) < levels) {
            const auto slash = base.find_last_of('/');
            std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
            // "." and ".." are not entries that can be removed by name, and the text before ".."
            // need not be the folder's real parent, so the walk goes no higher than this.
            if (name.empty() || name == "." || name == "..")
                break;
            names.push_back(std::move(name));
            base = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
            while (base.size() > 1 && base.ends_with('/'))
                base.pop_back();
        }
        if (names.empty())
            return false;
        std::error_code error;
        std::vector<FileDescriptor> parents;
        // The starting folder is opened by path, so links in this part are followed. O_PATH is
        // enough because the descriptor only serves as a starting point for the *at calls.
        parents.push_back(open(base, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, error));
        if (error)
            return false;
        // names runs from `folder` upwards; the parents are opened downwards, never through a link.
        for (std::size_t i = names.size() - 1; i > 0; --i) {
            parents.push_back(openat(
                parents.back().get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error));
            if (error)
                return false;
        }
        // rmdir takes only an empty folder, never a link to one.
        for (std::size_t i = 0; i < names.size(); ++i) {
            // parents runs downwards and names upwards, hence the reversed index. With names {"y",
            // "x"} and parents {/data, /data/x}, i = 0 removes y through parents[1] and i = 1
            // removes x through parents[0]. A failure at i = 0 means `folder` stayed; a later one
            // means only an ancestor did, so the result is still true.
            if (::unlinkat(parents[names.size() - 1 - i].get(), names[i].c_str(), AT_REMOVEDIR) != 0)
                return i > 0;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

FileDescriptor openFolderBelow(int base, std::string_view relative, std::error_code& error) noexcept
{
    try {
        // Opens "." to get a descriptor of its own for the base folder. The caller's `base` stays
        // open and in the caller's hands, and an empty `relative` has something to return.
        FileDescriptor folder(retried([&] { return ::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (!folder) {
            error = lastError();
            return {};
        }
        std::size_t at = 0;
        // The bound includes size() so that an empty path or a trailing slash gives one last empty
        // name, which is skipped. For "a/b" the names are "a" (at becomes 2) and "b" (at becomes
        // 4), and 4 > 3 ends the loop.
        while (at <= relative.size()) {
            std::size_t end = relative.find('/', at);
            if (end == std::string_view::npos)
                end = relative.size();
            const std::string name(relative.substr(at, end - at));
            at = end + 1;
            if (name.empty() || name == ".")
                continue;
            if (name == "..") {
                error = std::make_error_code(std::errc::invalid_argument);
                return {};
            }
            // The call finishes before its result is assigned, so the parent is still open while
            // its child is looked up.
            folder = openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
            if (error)
                return {};
            // O_PATH with O_NOFOLLOW opens a link itself rather than failing; O_DIRECTORY refuses it,
            // but a kernel that did not would be caught here.
            const auto info = fstat(folder.get(), error);
            if (!info)
                return {};
            if (!S_ISDIR(info->st_mode)) {
                error = std::make_error_code(std::errc::not_a_directory);
                return {};
            }
        }
        error.clear();
        return folder;
    } catch (const std::exception&) {
        // The strings built for each component may allocate; letting that exception out of a
        // noexcept function would end the process.
        error = std::make_error_code(std::errc::not_enough_memory);
        return {};
    }
}

FileDescriptor openFolderWithoutLinks(std::string_view path, std::error_code& error) noexcept
{
    if (!path.starts_with('/')) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    FileDescriptor root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, error);
    if (error)
        return {};
    // Without its leading slash the path is relative to the root. "/" becomes "" and yields the
    // root folder itself, and extra slashes such as "//a" give empty names that are skipped.
    return openFolderBelow(root.get(), path.substr(1), error);
}

namespace {

    // Empties the folder open (for reading) as `folder`, never following a link.
    bool removeContents(FileDescriptor folder, std::error_code& error, int depthLeft) noexcept
    {
        try {
            // The names are copied out before anything is removed: a view from next() lasts only
            // until the following call, and the folder should not change while it is still being
            // listed.
            std::vector<std::string> names;
            DirectoryStream listing(std::move(folder));
            while (auto name = listing.next()) {
                if (*name != "." && *name != "..")
                    names.emplace_back(*name);
            }
            for (const auto& name : names) {
                // The children are removed through the listing's own descriptor, so they come from
                // the folder that was listed even if its path now leads elsewhere. That descriptor
                // stays open during the recursion, so each level of depth holds one, which the
                // depth limit bounds.
                if (!removeTreeAt(listing.fd(), name.c_str(), error, depthLeft))
                    return false;
            }
            error.clear();
            return true;
        } catch (const std::system_error& failure) {
            // Failures thrown by the listing keep their own code. std::system_error derives from
            // std::exception, so it has to be caught first.
            error = failure.code();
        } catch (const std::exception&) {
            error = std::make_error_code(std::errc::not_enough_memory);
        }
        return false;
    }

} // namespace

bool removeTreeAt(int folder, const char* name, std::error_code& error, int maximumDepth) noexcept
{
    struct stat info { };
    // The type decides how the entry is removed, since unlinkat needs AT_REMOVEDIR for a folder
    // and refuses it for anything else. A link to a folder is reported as a link here and so takes
    // the unlink branch.
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        // Only folders use up depth. With `maximumDepth` 1, the named folder is entered and its
        // files are removed with 0 left, but a folder inside it is refused. Siblings handled
        // before that refusal are already gone.
        if (maximumDepth <= 0) {
            error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return false;
        }
        // Replaced by a link since the look: O_NOFOLLOW refuses it.
        FileDescriptor inside = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
        if (error)
            return false;
        if (!removeContents(std::move(inside), error, maximumDepth - 1))
            return false;
        // Removes the folder only once it is empty. An entry that someone adds after the listing
        // makes this fail with ENOTEMPTY, and the folder stays.
        if (::unlinkat(folder, name, AT_REMOVEDIR) != 0) {
            error = lastError();
            return false;
        }
    } else if (::unlinkat(folder, name, 0) != 0) {
        error = lastError();
        return false;
    }
    error.clear();
    return true;
}

namespace {

    // As much of a folder as a C library's stream reads at a time.
    constexpr std::size_t listingBufferBytes = 32 * 1024;

} // namespace

DirectoryStream::DirectoryStream(FileDescriptor folder)
    : folder_(std::move(folder))
    , buffer_(std::make_unique_for_overwrite<std::byte[]>(listingBufferBytes))
{
}

// The moved-from stream has given up its buffer but keeps its offsets, so it may only be
// destroyed, not read further.
DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept = default;

DirectoryStream::~DirectoryStream() = default;

int DirectoryStream::fd() const noexcept
{
    return folder_.get();
}

std::optional<std::string_view> DirectoryStream::next()
{
    // Shares the position with nextEntry, so calls to the two can be mixed without repeating or
    // skipping an entry.
    if (auto entry = nextEntry())
        return entry->name;
    return std::nullopt;
}

std::optional<DirectoryStream::Entry> DirectoryStream::nextEntry()
{
    // Equal offsets mean that no record is waiting, which is also the state of a new stream, so
    // the first call fetches. The refill overwrites the buffer, which is why earlier names stop
    // being valid. At the end the offsets stay equal, and a further call asks the kernel again.
    if (offset_ == filled_) {
        const ssize_t n = ::getdents64(folder_.get(), buffer_.get(), listingBufferBytes);
        if (n < 0)
            throwErrno("getdents64");
        if (n == 0)
            return std::nullopt;
        offset_ = 0;
        filled_ = static_cast<std::size_t>(n);
    }
    // The kernel aligns each record for its fields.
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_.get() + offset_);
    // Records differ in length, so each one states the distance to the next. With 72 bytes filled
    // and records of 24, 32 and 16, the offset goes 0, 24, 56, 72 and the next call refills.
    offset_ += entry->d_reclen;
    return Entry { .name = std::string_view(entry->d_name), .type = entry->d_type };
}

namespace {

    off_t offsetOf(std::uint64_t offset, const char* what)
    {
        // off_t is signed, and a value above its maximum would turn negative in the cast, so it is
        // stopped before it reaches a system call.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            throwErrno(what, EINVAL);
        return static_cast<off_t>(offset);
    }

} // namespace

std::optional<std::size_t> copyRange(int input, int output, std::uint64_t offset, std::size_t bytes)
{
    loff_t at = offsetOf(offset, "copy_file_range");
    for (;;) {
        // `at` is a local copy that the kernel advances, so the caller must add the returned count
        // to its own offset before the next call. The input's position moves by itself.
        ssize_t n = ::copy_file_range(input, nullptr, output, &at, bytes, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        // These codes mean that the pair of files cannot be copied this way, not that data was
        // lost, so they become an empty result and the caller can switch methods. Other failures,
        // such as a full disk, throw.
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return std::nullopt;
        throwErrno("copy_file_range");
    }
}

std::size_t readAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset)
{
    const off_t at = offsetOf(offset, "pread");
    for (;;) {
        // A single read that may return fewer bytes than asked; unlike preadFully it does not go
        // on to fill the buffer.
        ssize_t n = ::pread(fd, bytes.data(), bytes.size(), at);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throwErrno("pread");
    }
}

void writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        // The offset is checked again on each round because it grows with what was written: 10
        // bytes at 100 with 6 accepted leaves 4 to write at 106. If a later round fails, the
        // earlier bytes remain in the file.
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offsetOf(offset, "pwrite"));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("pwrite");
        }
        if (n == 0)
            throw std::system_error(EIO, std::generic_category(), "pwrite");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t position(int fd)
{
    // Moving by 0 from the current place changes nothing and returns the position. Pipes and
    // sockets have none, so they throw.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        throwErrno("lseek");
    return static_cast<std::uint64_t>(at);
}

std::uint64_t size(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        throwErrno("fstat");
    return static_cast<std::uint64_t>(info.st_size);
}

void truncateTo(int fd, std::uint64_t bytes)
{
    const off_t length = offsetOf(bytes, "ftruncate");
    // Extending adds a range that reads as zeros. The file position does not move, so after a cut
    // it may lie beyond the new end.
    while (::ftruncate(fd, length) != 0) {
        if (errno != EINTR)
            throwErrno("ftruncate");
    }
}

bool readWriteRegularFile(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    // The access mode is a number within the flags and not a single bit, so it is masked with
    // O_ACCMODE and compared whole. Append mode is excluded because Linux then puts pwrite data at
    // the end whatever offset is given, which would defeat writeAllAt. If the flags cannot be
    // read, the answer is false.
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (flags & O_APPEND) == 0;
}

void adviseSequential(int fd) noexcept
{
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

} // namespace vellisto::sys
