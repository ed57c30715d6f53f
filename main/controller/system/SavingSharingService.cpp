/*
 * Carries a save through three steps: perform asks the destination for a place, the answer starts
 * the copy on the pool, and the outcome is posted back to main. There published_ or failure_ is
 * set before the completion runs, so the completion can already read them. The lambdas hold a
 * shared_ptr to the service, which therefore stays alive until the end has been delivered.
 */
#include "controller/system/SavingSharingService.h"

#include "platform/Cancellation.h"

#include <asio/post.hpp>

#include <stdexcept>

namespace vellisto {

std::shared_ptr<SavingSharingService> SavingSharingService::create(Runtime runtime, Destination destination, Save save)
{
    // The check is dropped here, so stop cannot interrupt a save of this kind: it ends by its own
    // result.
    return create(std::move(runtime), std::move(destination),
        [save = std::move(save)](const auto& from, const auto& to, const CancellationCheck&) { save(from, to); });
}

std::shared_ptr<SavingSharingService> SavingSharingService::create(
    Runtime runtime, Destination destination, StoppableSave save)
{
    // The constructor is private, so make_shared cannot reach it; shared ownership is required
    // because perform calls shared_from_this.
    return std::shared_ptr<SavingSharingService>(
        new SavingSharingService(std::move(runtime), std::move(destination), std::move(save)));
}

SavingSharingService::SavingSharingService(Runtime runtime, Destination destination, StoppableSave save)
    : runtime_(std::move(runtime))
    , destination_(std::move(destination))
    , save_(std::move(save))
{
}

bool SavingSharingService::canPerform(const std::filesystem::path& file)
{
    return destination_.available(file);
}

void SavingSharingService::perform(const std::filesystem::path& file, Completion completion)
{
    // Shared because either the answer or the refusal below may need the completion.
    auto shared = std::make_shared<Completion>(std::move(completion));
    const bool asked = destination_.ask(file.filename().string(), [self = shared_from_this(), file, shared](auto to) {
        if (!to) {
            (*shared)(End::cancelled, nullptr);
            return;
        }
        self->save(file, *to, std::move(*shared));
    });
    if (!asked) { // another panel took the window meanwhile, say
        failure_ = std::make_exception_ptr(std::runtime_error("no place to save the file could be asked for"));
        (*shared)(End::failed, failure_);
    }
}

void SavingSharingService::stop()
{
    if (stopped_)
        *stopped_ = true;
}

void SavingSharingService::save(
    const std::filesystem::path& file, const std::filesystem::path& to, Completion completion)
{
    // A new flag for this save, so a stop meant for an earlier one cannot end it.
    stopped_ = std::make_shared<std::atomic<bool>>(false);
    auto check = [stopped = stopped_] {
        if (*stopped)
            throw CancellationError();
    };
    asio::post(
        runtime_.pool, [self = shared_from_this(), file, to, check, completion = std::move(completion)]() mutable {
            std::exception_ptr error;
            try {
                self->save_(file, to, check);
            } catch (...) {
                error = std::current_exception();
            }
            // Copied out first, because self is moved away within the post call that needs this
            // executor.
            auto main = self->runtime_.main;
            // The error moves along, so this thread keeps no reference to it once main has it.
            asio::post(
                main, [self = std::move(self), to, error = std::move(error), completion = std::move(completion)] {
                    if (!error) {
                        self->published_ = to;
                        completion(End::shared, nullptr);
                    } else if (isCancellation(error)) {
                        completion(End::cancelled, error);
                    } else {
                        self->failure_ = error;
                        completion(End::failed, error);
                    }
                });
        });
}

SavingSharingService::Destination intoFolder(std::filesystem::path folder)
{
    return {
        .available = [](const std::filesystem::path& file) { return std::filesystem::is_regular_file(file); },
        .ask =
            [folder = std::move(folder)](const std::string& name, SavingSharingService::Answer answer) {
                // Answers before ask returns, so perform has already queued the copy when it sees
                // true.
                answer(folder / name);
                return true;
            },
    };
}

} // namespace vellisto
