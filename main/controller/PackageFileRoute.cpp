// The package route: the selection is written into one package file off the main thread and handed
// to the front end's sharing service, whose three ends decide the step. The package file lives
// only while the service has it.

#include "controller/FolderSender.h"

#include "controller/FailureMessage.h"
#include "controller/SenderText.h"
#include "selection/SourceFolder.h"

#include <asio/post.hpp>

namespace vellisto {

void FolderSender::preparePackageFile(const std::filesystem::path& url)
{
    setStep(Step::packaging {});
    assign(state_.transferredBytes, std::int64_t(0), Field::transferredBytes);
    assign(state_.totalBytes, std::int64_t(0), Field::totalBytes);
    setDetail(senderText("Preparing the package file…"));

    work_ = startJob(runtime_.main, [self = shared_from_this(), url](JobHandle job) -> asio::awaitable<void> {
        std::weak_ptr<FolderSender> weak = self;
        auto main = self->runtime_.main;
        SenderSystem& system = self->system_;
        auto check = job->check();
        // The preparation holds the controller only weakly and touches it only on main, and
        // only while the step is still `packaging`, so late progress never overwrites a stop or
        // a new action.
        auto preparation = [&system, url, weak, main, check]() -> PreparedPackage {
            SourceFolder folder = [&] {
                try {
                    return system.scan(url);
                } catch (...) {
                    throw UnsendableSelection { std::current_exception() };
                }
            }();
            checkCancellation(check);
            auto key = system.loadOrCreateSourceKey();
            checkCancellation(check);
            asio::post(main, [weak, total = folder.totalBytes()] {
                auto sender = weak.lock();
                if (sender && sender->state_.step.is<Step::packaging>())
                    sender->assign(sender->state_.totalBytes, total, Field::totalBytes);
            });
            std::int64_t written = 0;
            std::int64_t nextReport = 0;
            auto progress = [&written, &nextReport, weak, main](std::int64_t count) {
                written += count;
                if (written < nextReport)
                    return;
                nextReport = written + packageProgressBytes;
                asio::post(main, [weak, total = written] {
                    auto sender = weak.lock();
                    if (sender && sender->state_.step.is<Step::packaging>())
                        sender->assign(sender->state_.transferredBytes, total, Field::transferredBytes);
                });
            };
            return system.preparePackage(folder, key, progress, check);
        };

        std::optional<PreparedPackage> package;
        std::exception_ptr error;
        try {
            auto operation = onPool(self->runtime_.pool, std::move(preparation));
            package = co_await std::move(operation);
        } catch (...) {
            error = std::current_exception();
        }
        if (job->isCancelled()) {
            // Finished after all: nobody will share it.
            if (package)
                system.removePackage(*package);
            co_return;
        }
        if (error) {
            self->fail(error);
            co_return;
        }
        self->share(*package);
    });
}

void FolderSender::share(const PreparedPackage& package)
{
    std::shared_ptr<SharingService> service;
    try {
        service = frontEnd_.sharingService();
        if (service && !service->canPerform(package.url))
            service.reset();
    } catch (...) {
        service.reset();
    }
    if (!service) {
        system_.removePackage(package);
        fail(senderError("The package file can’t be saved right now. Try again."));
        return;
    }
    // A window still open from an earlier share keeps its own package until it ends.
    package_ = package;
    sharingService_ = service;
    setStep(Step::sharing {});
    setDetail(senderText("Choose where to save the package file."));
    std::weak_ptr<SharingService> weakService = service;
    service->perform(package.url,
        [weak = weak_from_this(), weakService, package, &system = system_](
            SharingService::End end, std::exception_ptr error) {
            auto self = weak.lock();
            auto ended = weakService.lock();
            if (!self || !ended || self->sharingService_ != ended) {
                // Superseded by a later share (or the controller is gone): only its file goes.
                if (!self || self->package_ != package)
                    system.removePackage(package);
                return;
            }
            self->sharingEnded(end, error);
        });
}

void FolderSender::sharingEnded(SharingService::End end, std::exception_ptr error)
{
    finishSharing();
    switch (end) {
    case SharingService::End::shared:
        record(TransferRecord::Outcome::saved);
        setDetail(senderText("The package file is saved. Copy it to your iPhone or iPad and open it in Tarnquill."));
        setStep(Step::finished {});
        break;
    case SharingService::End::cancelled:
        record(TransferRecord::Outcome::cancelled);
        if (state_.step.is<Step::finished>()) // stopped by the user meanwhile: that is the result
            break;
        if (!isCancellation(error)) {
            // The user closed the save dialog: back to the start, with nothing to report.
            showSetup();
            break;
        }
        setDetail(senderText("Transfer stopped. You can try again."));
        setStep(Step::finished { .stopped = true });
        break;
    case SharingService::End::failed:
        fail(senderError("Couldn’t save the package file. Choose another place and try again."));
        break;
    }
}

void FolderSender::finishSharing()
{
    if (package_)
        system_.removePackage(*package_);
    package_.reset();
    sharingService_.reset();
}

} // namespace vellisto
