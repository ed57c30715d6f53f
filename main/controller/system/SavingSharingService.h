#pragma once

#include "controller/SenderServices.h"
#include "platform/Cancellation.h"
#include "platform/Runtime.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vellisto {

// Sharing on this desktop, for every front end: the package is saved where the user wants it.
// The front end says where (a save panel on the app's window, the output folder of the command
// line); the copy runs on the pool and the end arrives on main. A completed save is `shared`; a
// user who declines to give a place, or a save stopped on request, is `cancelled`; a save that
// fails is `failed` with its error. A save stopped with `stop` ends `cancelled` with the
// cancellation error.
class SavingSharingService final : public SharingService, public std::enable_shared_from_this<SavingSharingService> {
public:
    // The place the user chose, or nothing when they declined. Main.
    using Answer = std::function<void(std::optional<std::filesystem::path> to)>;

    // Where saved files go, as the front end knows it.
    struct Destination {
        // Whether a place can be asked for `file` now (a window to show a panel on, say).
        std::function<bool(const std::filesystem::path& file)> available;
        // Asks where to save a file named `name`; false, and `answer` is never called, when it
        // cannot ask now.
        std::function<bool(const std::string& name, Answer answer)> ask;
    };

    // Puts a copy of `from` at `to`, whole or not at all, and throws on failure. Pool.
    using Save = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
    // The same, with a check that throws CancellationError once `stop` was called.
    using StoppableSave = std::function<void(
        const std::filesystem::path& from, const std::filesystem::path& to, const CancellationCheck& check)>;

    static std::shared_ptr<SavingSharingService> create(Runtime runtime, Destination destination, Save save);
    static std::shared_ptr<SavingSharingService> create(Runtime runtime, Destination destination, StoppableSave save);

    bool canPerform(const std::filesystem::path& file) override;
    void perform(const std::filesystem::path& file, Completion completion) override;
    void stop() override;

    // Where the last save put the file, and why the last save failed. Main only.
    const std::optional<std::filesystem::path>& published() const noexcept { return published_; }
    std::exception_ptr failure() const noexcept { return failure_; }

private:
    SavingSharingService(Runtime runtime, Destination destination, StoppableSave save);
    void save(const std::filesystem::path& file, const std::filesystem::path& to, Completion completion);

    Runtime runtime_;
    Destination destination_;
    StoppableSave save_;
    // Set by `stop`, for the save under way; each save has its own.
    std::shared_ptr<std::atomic<bool>> stopped_;
    std::optional<std::filesystem::path> published_;
    std::exception_ptr failure_;
};

// A destination that needs no asking: every file goes into `folder` under its own name, and any
// regular file can be saved.
SavingSharingService::Destination intoFolder(std::filesystem::path folder);

} // namespace vellisto
