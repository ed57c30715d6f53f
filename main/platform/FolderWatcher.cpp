#include "platform/FolderWatcher.h"

#include "platform/System.h"

#include <asio/buffer.hpp>

#include <cstring>
#include <sys/inotify.h>

namespace vellisto {

namespace {

    constexpr std::uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO
        | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

    bool hidden(const char* name)
    {
        return name[0] == '.';
    }

} // namespace

FolderWatcher::FolderWatcher(asio::any_io_executor executor, std::filesystem::path root, Changed changed)
    : root_(std::move(root))
    , changed_(std::move(changed))
    , inotify_(executor)
{
    rewatch();
}

FolderWatcher::~FolderWatcher()
{
    *alive_ = false;
    std::error_code ignored;
    inotify_.close(ignored);
}

void FolderWatcher::rewatch()
{
    // A new instance forgets every old watch and every event still queued for them.
    std::error_code ignored;
    inotify_.close(ignored);
    folders_.clear();
    watchesRoot_ = false;
    FileDescriptor fd = sys::inotifyInit();
    std::error_code error;
    rootWatch_ = sys::inotifyAddWatch(fd.get(), root_.string(), watchMask, error);
    if (error)
        throw std::system_error(error, root_.string());
    folders_.emplace(rootWatch_, root_);
    watchesRoot_ = true;
    inotify_.assign(fd.release());
    watchTree(root_);
    read();
}

void FolderWatcher::watchTree(const std::filesystem::path& folder)
{
    // Folders that go while they are walked are simply not watched: their removal is a change
    // of its own.
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(folder, error), end;
    for (; !error && walk != end; walk.increment(error)) {
        const auto& entry = *walk;
        if (hidden(entry.path().filename().c_str())) {
            if (entry.is_directory(error))
                walk.disable_recursion_pending();
            continue;
        }
        std::error_code typeError;
        if (!entry.is_directory(typeError) || entry.is_symlink(typeError))
            continue;
        std::error_code watchError;
        int watch = sys::inotifyAddWatch(inotify_.native_handle(), entry.path().string(), watchMask, watchError);
        if (!watchError)
            folders_[watch] = entry.path();
    }
}

void FolderWatcher::read()
{
    inotify_.async_read_some(asio::buffer(buffer_), [this, alive = alive_](std::error_code error, std::size_t bytes) {
        if (!*alive || error == asio::error::operation_aborted)
            return;
        if (error)
            return; // the instance is gone; watchesRoot() says so once handle() has seen it
        handle(bytes);
    });
}

void FolderWatcher::handle(std::size_t bytes)
{
    bool change = false;
    bool startOver = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= bytes;) {
        inotify_event event {};
        std::memcpy(&event, buffer_.data() + at, sizeof event);
        const char* name = event.len > 0 ? reinterpret_cast<const char*>(buffer_.data() + at + sizeof event) : "";
        at += sizeof event + event.len;

        if (event.mask & IN_Q_OVERFLOW) {
            change = true;
            startOver = true;
            continue;
        }
        if (event.mask & IN_IGNORED) {
            folders_.erase(event.wd);
            if (event.wd == rootWatch_)
                watchesRoot_ = false;
            continue;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (event.wd == rootWatch_) {
                watchesRoot_ = false;
                change = true;
            }
            continue; // a subfolder's own end is told to its parent as well
        }
        if (event.len > 0 && hidden(name))
            continue;
        change = true;
        auto folder = folders_.find(event.wd);
        if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && folder != folders_.end()) {
            auto made = folder->second / name;
            std::error_code error;
            int watch = sys::inotifyAddWatch(inotify_.native_handle(), made.string(), watchMask, error);
            if (!error) {
                folders_[watch] = made;
                watchTree(made);
            }
        }
    }
    if (startOver) {
        try {
            rewatch(); // reads again itself
        } catch (const std::system_error&) {
            watchesRoot_ = false;
        }
    } else if (watchesRoot_) {
        read();
    }
    if (change && changed_)
        changed_();
}

} // namespace vellisto
