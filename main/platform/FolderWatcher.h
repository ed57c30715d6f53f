#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

namespace vellisto {

// Tells of changes anywhere in a folder and every folder below it (inotify): a file made,
// written, closed after writing, renamed, removed or changed in its attributes, and folders made
// or moved in, which are watched from then on. Names that begin with "." are not looked at, as
// the scan skips them; links are never followed. `changed` runs on the executor, at most once per
// batch of events, and never after the watcher is gone. The watcher and its executor run on
// one thread.
class FolderWatcher {
public:
    using Changed = std::function<void()>;

    // Watches `root` at once. Throws std::system_error named after the folder when it cannot be
    // watched (ENOTDIR when it is not a folder).
    FolderWatcher(asio::any_io_executor executor, std::filesystem::path root, Changed changed);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // False once the root itself was removed or moved away, or too many changes were missed to
    // know what is watched; `rewatch` starts over.
    bool watchesRoot() const noexcept { return watchesRoot_; }
    // Watches the root and everything below it anew. Throws as the constructor does.
    void rewatch();

private:
    void watchTree(const std::filesystem::path& folder);
    void read();
    void handle(std::size_t bytes);

    std::filesystem::path root_;
    Changed changed_;
    asio::posix::stream_descriptor inotify_;
    std::map<int, std::filesystem::path> folders_; // watch descriptor → folder
    int rootWatch_ = -1;
    bool watchesRoot_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    alignas(8) std::array<std::uint8_t, 65536> buffer_ {};
};

} // namespace vellisto
