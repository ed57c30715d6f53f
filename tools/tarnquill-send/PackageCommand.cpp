#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"
#include "tarnquill-send/Progress.h"

#include "Usage.h"

#include "controller/FailureMessage.h"
#include "controller/FolderSender.h"
#include "controller/SelectionPath.h"
#include "controller/SenderText.h"
#include "controller/system/HeadlessFrontEnd.h"
#include "controller/system/SavingSharingService.h"
#include "controller/system/SystemServices.h"
#include "package/PackageFile.h"
#include "platform/Cancellation.h"
#include "platform/LocalizedError.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/Runtime.h"
#include "platform/System.h"

#include <asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarnquill::send {

namespace {

    // Set when the user interrupts; a copy into place in progress stops at its next piece.
    std::atomic<bool> interrupted { false };

    void checkInterrupted()
    {
        if (interrupted.load())
            throw vellisto::CancellationError();
    }

    // A problem with the destination folder itself: not a selection error, so it is said plainly.
    class DestinationError : public vellisto::LocalizedError {
    public:
        using LocalizedError::LocalizedError;
    };

    // Saving, for the command line: the package is moved into the output folder when it can be,
    // copied whole under a hidden name and renamed otherwise; never over anything.
    void saveIntoPlace(const std::filesystem::path& file, const std::filesystem::path& target)
    {
        const vellisto::publish::Saving saving { .how = vellisto::publish::Placement::withoutReplacing,
            .moving = true,
            .partName
            = [&](int) { return "." + target.filename().string() + "." + vellisto::randomUUID() + ".part"; } };
        if (!vellisto::publish::saveIntoPlace(
                file, target, saving, [](std::int64_t, std::int64_t) { checkInterrupted(); }))
            throw DestinationError(target.string() + vellisto::senderText(" already exists; nothing was replaced."));
    }

} // namespace

int package(const Arguments& arguments)
{
    using namespace vellisto;
    constexpr const char* program = "tarnquill-send";
    PackageOptions options;
    if (auto status = tarnquill::send::read(arguments, options))
        return *status;
    const std::optional<std::string>& outputFolder = options.output;
    const std::filesystem::path selection = selectedItem(options.path);
    const std::filesystem::path destination = outputFolder ? *outputFolder : ".";
    struct stat info { };
    if (::stat(destination.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return failure(program, destination.string() + vellisto::senderText(" is not a folder."));
    }
    const auto folder = std::filesystem::absolute(destination).lexically_normal();
    {
        // Known before any work, so an occupied name costs no packaging; saving checks again.
        std::error_code ignored;
        const bool single = !std::filesystem::is_directory(selection, ignored);
        const auto target
            = folder / PackageFile::fileName(std::filesystem::absolute(selection).lexically_normal(), single);
        struct stat existing { };
        if (::lstat(target.c_str(), &existing) == 0) {
            return failure(program, target.string() + vellisto::senderText(" already exists; nothing was replaced."));
        }
    }

    interrupted.store(false);
    RuntimeHost host;
    auto saving = SavingSharingService::create(host.runtime(), intoFolder(folder), saveIntoPlace);
    SystemServices system(host.runtime());
    HeadlessFrontEnd frontEnd(host.runtime(), saving);
    auto sender = FolderSender::create(host.runtime(), system, frontEnd);

    // Progress from the controller's own fields: the selection's size once scanned, the bytes
    // written as the controller reports them.
    std::optional<Progress> progress;
    std::int64_t shown = 0;
    sender->addObserver([&](FolderSender::Field field) {
        if (!sender->step().is<Step::packaging>())
            return;
        // The step starts with a zero total; the bar begins once the scan has the real one.
        if (options.quiet)
            return;
        if (field == FolderSender::Field::totalBytes && !progress && sender->totalBytes() > 0) {
            progress.emplace(vellisto::senderText("Packaging"), sender->totalBytes());
        } else if (field == FolderSender::Field::transferredBytes && progress && sender->transferredBytes() > shown) {
            progress->advance(sender->transferredBytes() - shown);
            shown = sender->transferredBytes();
        }
    });
    sender->addObserver([&](FolderSender::Field field) {
        if (field == FolderSender::Field::step && sender->step().is<Step::sharing>() && progress)
            progress->finish();
    });

    // An interrupt stops the job: the preparation ends at its next piece and removes its
    // folder, and a copy into place removes its hidden file, instead of a killed process
    // leaving them behind.
    asio::signal_set signals(host.mainContext());
    for (int signal : stopSignals())
        signals.add(signal);
    int stopSignal = 0;
    signals.async_wait([&](std::error_code error, int signal) {
        if (error)
            return;
        stopSignal = signal;
        interrupted.store(true);
        sender->stop();
    });

    sender->launch({ selection.string() });
    host.runUntil(
        [&] {
            auto kind = sender->step().kind();
            bool resting = kind == Step::Kind::finished || kind == Step::Kind::failed;
            return resting && !sender->package() && (!sender->work() || sender->work()->isDone());
        },
        std::chrono::hours(24 * 365));
    signals.cancel();
    if (progress)
        progress->abandon();

    // A package already in place stays there: an interrupt that came after its last piece was
    // copied must not report it as never written.
    if (saving->published()) {
        std::cout << saving->published()->string() << '\n';
        return finishOutput(program);
    }
    if (interrupted.load()) {
        failure(program, vellisto::senderText("Stopped; nothing was written."));
        return stoppedBy(stopSignal);
    }
    // Saving's own reason says more than the sharing text (the name was taken meanwhile, say).
    if (saving->failure())
        return failure(program, failureMessage(saving->failure()));
    return failure(program, sender->detail(), sender->failureSubject());
}

} // namespace tarnquill::send
