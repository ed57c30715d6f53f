/*
 * Carries one chosen folder or book from selection to a receiver, by AirDrop or over the local
 * network, and publishes its state to observers. sendSelection stores the source and the route,
 * and retry starts the matching job from them, so a failed or stopped transfer can be repeated.
 * The AirDrop route packages the selection on the pool and hands the file to a sharing service.
 * The network route scans, discovers and authenticates receivers, then sends to the only one or
 * lets the user choose. State is touched on the main executor; pool and I/O work posts its results
 * there.
 */
#include "VellistoMacSender/FolderSender.h"

#include "VellistoMacSender/FailureMessage.h"
#include "VellistoMacSender/SenderText.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/LocalizedError.h"
#include "platform/Random.h"
#include "platform/Unicode.h"
#include "selection/TransferError.h"
#include "transport/NetworkError.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace vellisto {

namespace {

    // Shared by launch, which fails with it, and by the drop, which shows it as a selection error
    // and stays in the setup step.
    constexpr std::string_view chooseOneItem = "Choose one folder or one EPUB or PDF file.";

    TransferError senderError(std::string_view key)
    {
        return TransferError(senderText(key));
    }

    TransferError unsupportedResponse()
    {
        return senderError("The device sent an unsupported response.");
    }

    // The last component of a path as a file URL names it: trailing separators do not count.
    std::string lastPathComponent(const std::filesystem::path& url)
    {
        std::string text = url.string();
        // The size test keeps a root path from becoming empty: "//" shrinks to "/" and is returned
        // whole, while "/books/novels/" ends up as "novels".
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        if (text == "/")
            return text;
        auto slash = text.rfind('/');
        return slash == std::string::npos ? text : text.substr(slash + 1);
    }

    // Gives -1 for anything but a hexadecimal digit, which lets the caller tell a malformed escape
    // from the digit 0.
    int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // A dropped item's URL string, split the way a file URL is read. Nothing when the text is
    // not a URL with a scheme, or its escapes are malformed.
    struct DroppedURL {
        std::string scheme; // lower-cased
        std::optional<std::string> host;
        std::string path; // percent-decoded
    };

    std::optional<DroppedURL> parseDroppedURL(std::string_view text)
    {
        auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        DroppedURL url;
        for (char c : text.substr(0, colon)) {
            bool valid = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            if (!valid)
                return std::nullopt;
            url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The loop above also lets digits and signs through, but a scheme has to begin with a
        // letter. The scheme cannot be empty here, because a colon at position 0 was refused.
        if (!std::isalpha(static_cast<unsigned char>(url.scheme.front())))
            return std::nullopt;
        std::string_view rest = text.substr(colon + 1);
        // Cut before decoding, so that an escaped "%23" or "%3F" stays part of the file name while
        // a bare "#" or "?" ends the path.
        rest = rest.substr(0, rest.find_first_of("?#"));
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            auto slash = rest.find('/');
            url.host = std::string(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                url.path += rest[i];
                continue;
            }
            // Both digits must lie inside the text: in "%4" at the end, i + 2 equals the size and
            // the URL is refused before anything is read past it.
            if (i + 2 >= rest.size())
                return std::nullopt;
            int high = hexValue(rest[i + 1]);
            int low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter A. Bytes are appended one by one, so a
            // multi-byte UTF-8 character is put together from several escapes.
            url.path += static_cast<char>(high * 16 + low);
            i += 2;
        }
        // A path with a NUL cannot name a file.
        if (url.path.find('\0') != std::string::npos)
            return std::nullopt;
        return url;
    }

    std::string localizedDescription(std::exception_ptr error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const LocalizedError& e) {
            return e.errorDescription();
        } catch (const std::system_error& e) {
            return e.code().message();
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return {};
        }
    }

    // Reads exactly `bytes.size()` bytes unless the file ends first; returns the count read.
    std::size_t readPiece(int fd, std::span<std::uint8_t> bytes)
    {
        std::size_t done = 0;
        // One read may return less than was asked for, so the loop goes on until the span is full
        // or the file ends. An interrupted call is simply repeated. A short count is not an error
        // here; streamBook takes it as a sign that the book has changed.
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "read");
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

} // namespace

// The object has to be owned by a shared_ptr, because jobs and callbacks take shared_from_this or
// weak_from_this. The services must outlive more than the controller: a sharing callback still
// uses them to remove its package after the controller is gone.
std::shared_ptr<FolderSender> FolderSender::create(
    Runtime runtime, SenderServices& services, FolderSenderTimings timings)
{
    return std::shared_ptr<FolderSender>(new FolderSender(std::move(runtime), services, timings));
}

FolderSender::FolderSender(Runtime runtime, SenderServices& services, FolderSenderTimings timings)
    : runtime_(std::move(runtime))
    , services_(services)
    , timings_(timings)
{
}

FolderSender::~FolderSender() = default;

int FolderSender::addObserver(Observer observer)
{
    // Tokens count upwards and are not handed out again after a removal, so an old token cannot
    // remove a newer observer.
    int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void FolderSender::removeObserver(int token)
{
    observers_.erase(token);
}

void FolderSender::notify(Field field)
{
    // An observer may remove itself (or another) while being told.
    auto observers = observers_;
    // The loop runs over the copy but asks the live map before each call. An observer removed by
    // an earlier one is therefore skipped, and one added meanwhile first hears of the next change.
    for (auto& [token, observer] : observers) {
        if (observers_.contains(token))
            observer(field);
    }
}

// Notifies even when the new value equals the old one. T is deduced from the field and from the
// value, so both must have exactly the same type; that is why callers spell out std::int64_t(0) or
// an empty std::optional<std::string>.
template<class T> void FolderSender::assign(T& field, T value, Field which)
{
    field = std::move(value);
    notify(which);
}

void FolderSender::setCodeCopied(bool value)
{
    assign(codeCopied_, value, Field::codeCopied);
}

void FolderSender::setShowsAdvanced(bool value)
{
    assign(showsAdvanced_, value, Field::showsAdvanced);
}

// MARK: - User actions

void FolderSender::launch(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        showSetup();
        return;
    }
    std::size_t start = 0;
    if (arguments.front() == "--local-network") {
        route_ = Route::localNetwork;
        start = 1;
    }
    // The option is not counted as an item: "--local-network" with one path leaves 2 - 1 = 1,
    // while two paths leave 2 and are refused.
    std::size_t remaining = arguments.size() - start;
    if (remaining > 1) {
        fail(senderError(chooseOneItem));
        return;
    }
    if (remaining == 0) {
        showSetup();
        return;
    }
    const std::string& argument = arguments[start];
    // A relative argument is resolved against the current directory now, so later steps do not
    // depend on it. An empty argument skips that and stays an empty path.
    std::filesystem::path url = argument.empty() ? std::filesystem::path() : std::filesystem::absolute(argument);
    sendSelection(url, route_);
}

// Every selection, from the command line, the chooser or a drop, passes through here. Source and
// route must both be set before retry, which reads them to decide what to start; a drop that is
// still loading is given up.
void FolderSender::sendSelection(const std::filesystem::path& url, Route route)
{
    pendingDrop_.reset();
    assign(selectionError_, std::optional<std::string>(), Field::selectionError);
    source_ = url;
    assign(folderName_, std::optional<std::string>(lastPathComponent(url)), Field::folderName);
    route_ = route;
    retry();
}

// Loads the key on first use and keeps it for later calls. On failure the failed step is already
// set when false comes back, so callers only have to return.
bool FolderSender::ensureKey()
{
    if (key_)
        return true;
    try {
        key_ = services_.loadOrCreatePairingKey();
        return true;
    } catch (...) {
        fail(std::current_exception());
        return false;
    }
}

void FolderSender::retry()
{
    if (!source_)
        return;
    // The AirDrop route branches off before ensureKey, so a pairing key that cannot be loaded does
    // not stand in its way.
    if (route_ == Route::airDrop) {
        prepareAirDrop(*source_);
        return;
    }
    if (!ensureKey())
        return;
    setStep(Step::discovering {});
    setDetail(senderText("Looking for a paired device…"));
    assign(transferredBytes_, std::int64_t(0), Field::transferredBytes);
    // The job gets its own copies of the path and the key, so a later selection does not change
    // what a running job sends. The shared pointer keeps the controller alive while the job needs
    // it.
    work_ = startJob(runtime_.main, [self = shared_from_this(), url = *source_, key = *key_](JobHandle job) {
        return self->localJob(std::move(job), url, key);
    });
}

void FolderSender::showSetup()
{
    // Without a source, retry does nothing, and without a scanned folder, choose does nothing; a
    // late click cannot bring back the old selection.
    source_.reset();
    sourceFolder_.reset();
    assign(folderName_, std::optional<std::string>(), Field::folderName);
    pendingDrop_.reset();
    assign(selectionError_, std::optional<std::string>(), Field::selectionError);
    assign(setupError_, std::optional<std::string>(), Field::setupError);
    assign(installConfirmation_, std::optional<std::string>(), Field::installConfirmation);
    FinderActionStatus status = FinderActionStatus::notInstalled;
    try {
        status = services_.finderActionStatus();
    } catch (...) {
        // An action that cannot be read is offered for installation.
    }
    assign(finderActionStatus_, status, Field::finderActionStatus);
    route_ = Route::airDrop;
    setStep(Step::setup {});
}

void FolderSender::showPairing()
{
    pendingDrop_.reset();
    setCodeCopied(false);
    route_ = Route::localNetwork;
    // A missing key leaves the failed step in place rather than a pairing step without a code.
    if (!ensureKey())
        return;
    setStep(Step::pairing { services_.pairingCode(*key_) });
}

void FolderSender::installAction()
{
    pendingDrop_.reset();
    // Read before the installation, because the confirmation depends on what was there: nothing
    // gives "installed", an outdated action "updated", and any other state "reinstalled".
    FinderActionStatus before = finderActionStatus_;
    try {
        services_.installFinderAction();
    } catch (...) {
        assign(setupError_,
            std::optional<std::string>(senderText(
                "Couldn’t install the Finder action. %@", { localizedDescription(std::current_exception()) })),
            Field::setupError);
        return;
    }
    std::string_view confirmation = before == FinderActionStatus::notInstalled ? "Finder action installed"
        : before == FinderActionStatus::needsUpdate                            ? "Finder action updated"
                                                                               : "Finder action reinstalled";
    assign(installConfirmation_, std::optional<std::string>(senderText(confirmation)), Field::installConfirmation);
    // If the status cannot be read again, the earlier one stays. The installation itself
    // succeeded, so this is not reported as an error.
    FinderActionStatus after = before;
    try {
        after = services_.finderActionStatus();
    } catch (...) {
    }
    assign(finderActionStatus_, after, Field::finderActionStatus);
    assign(setupError_, std::optional<std::string>(), Field::setupError);
}

void FolderSender::chooseItem(Route route)
{
    if (!services_.hasWindow() || services_.showsSheet())
        return;
    pendingDrop_.reset();
    // The controller is held weakly, so an open chooser does not keep it alive. Any result but
    // exactly one path, such as an empty list, leaves everything as it was.
    services_.chooseItem(
        senderText("Choose"), [weak = weak_from_this(), route](std::vector<std::filesystem::path> urls) {
            auto self = weak.lock();
            if (self && urls.size() == 1)
                self->sendSelection(urls.front(), route);
        });
}

// True means only that loading the item has begun. The URL is judged later on main, and a refusal
// then appears as a selection error, not as a return value.
bool FolderSender::acceptDrop(const std::vector<std::shared_ptr<DropItem>>& items)
{
    if (!step_.is<Step::setup>())
        return false;
    if (services_.showsSheet())
        return false;
    pendingDrop_.reset();
    if (items.size() != 1 || !items.front() || !items.front()->hasFileURL()) {
        assign(selectionError_, std::optional<std::string>(senderText(chooseOneItem)), Field::selectionError);
        return false;
    }
    // The token ties the answer to this one drop. A newer drop replaces it, and other user actions
    // such as opening the chooser or starting a selection clear it, so an answer that comes late
    // finds no match and is ignored.
    std::string token = randomUUID();
    pendingDrop_ = token;
    assign(selectionError_, std::optional<std::string>(), Field::selectionError);
    // The text is parsed wherever the load happens to end, since that touches no shared state;
    // everything that reads or changes the controller is posted to main.
    items.front()->loadFileURL([weak = weak_from_this(), main = runtime_.main, token](std::optional<std::string> data) {
        std::optional<DroppedURL> url;
        if (data)
            url = parseDroppedURL(*data);
        asio::post(main, [weak, token, url = std::move(url)] {
            auto self = weak.lock();
            // The step is tested again as well as the token, because the setup may have been left
            // while the item was loading.
            if (!self || self->pendingDrop_ != token || !self->step_.is<Step::setup>())
                return;
            self->pendingDrop_.reset();
            bool accepted = url && url->scheme == "file" && url->path.starts_with("/");
            if (accepted && url->host) {
                std::string host = *url->host;
                std::transform(host.begin(), host.end(), host.begin(),
                    [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                accepted = host.empty() || host == "localhost";
            }
            if (!accepted) {
                self->assign(self->selectionError_, std::optional<std::string>(senderText(chooseOneItem)),
                    Field::selectionError);
                return;
            }
            self->sendSelection(url->path, Route::airDrop);
        });
    });
    return true;
}

// Cancelling only asks the job to end; it may still be finishing a scan. The text and step are set
// right away, and the job, once it sees that it was cancelled, does not call fail and so leaves
// them alone.
void FolderSender::stop()
{
    if (work_)
        work_->cancel();
    setDetail(senderText("Transfer stopped. You can try again."));
    setStep(Step::finished {});
}

// Unlike stop, this shows no new step; it also removes the package of a share that is still open.
void FolderSender::terminate()
{
    pendingDrop_.reset();
    if (work_)
        work_->cancel();
    finishSharing();
}

// MARK: - Failure messages

void FolderSender::fail(std::exception_ptr error)
{
    // The text is set before the step, so whoever reacts to the failed step already finds its
    // message.
    setDetail(failureMessage(error));
    setStep(Step::failed {});
}

// MARK: - AirDrop route

void FolderSender::prepareAirDrop(const std::filesystem::path& url)
{
    setStep(Step::packaging {});
    assign(transferredBytes_, std::int64_t(0), Field::transferredBytes);
    assign(totalBytes_, std::int64_t(0), Field::totalBytes);
    setDetail(senderText("Preparing for AirDrop…"));

    work_ = startJob(runtime_.main, [self = shared_from_this(), url](JobHandle job) -> asio::awaitable<void> {
        std::weak_ptr<FolderSender> weak = self;
        auto main = self->runtime_.main;
        SenderServices& services = self->services_;
        auto check = job->check();
        // The preparation holds the controller only weakly and touches it only on main, and
        // only while the step is still `packaging`, so late progress never overwrites a stop or
        // a new action.
        auto preparation = [&services, url, weak, main, check]() -> PreparedPackage {
            // Cancellation is tested after each stage, so a stop during the scan does not go on to
            // load the key or write a package.
            SourceFolder folder = services.scan(url);
            checkCancellation(check);
            auto key = services.loadOrCreateSourceKey();
            checkCancellation(check);
            asio::post(main, [weak, total = folder.totalBytes()] {
                auto sender = weak.lock();
                if (sender && sender->step_.is<Step::packaging>())
                    sender->assign(sender->totalBytes_, total, Field::totalBytes);
            });
            std::int64_t written = 0;
            std::int64_t nextReport = 0;
            // The two counters are captured by reference and live in the preparation's frame, so
            // the callback must not be used after preparePackage returns. nextReport starts at 0,
            // so the first call reports at once: after 10 bytes, the next report waits until 10 +
            // packageProgressBytes are written. This keeps main from being flooded with small
            // updates.
            auto progress = [&written, &nextReport, weak, main](std::int64_t count) {
                written += count;
                if (written < nextReport)
                    return;
                nextReport = written + packageProgressBytes;
                asio::post(main, [weak, total = written] {
                    auto sender = weak.lock();
                    if (sender && sender->step_.is<Step::packaging>())
                        sender->assign(sender->transferredBytes_, total, Field::transferredBytes);
                });
            };
            return services.preparePackage(folder, key, progress, check);
        };

        std::optional<PreparedPackage> package;
        // The error is stored rather than handled in the catch clause, so success and failure both
        // pass the cancellation test first and a stopped job shows no failure.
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
                services.removePackage(*package);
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
    // A service that is missing, throws or cannot take this file is treated alike: the package
    // just written is removed and the route reported as unavailable.
    std::shared_ptr<SharingService> service;
    try {
        service = services_.airDropService();
        if (service && !service->canPerform(package.url))
            service.reset();
    } catch (...) {
        service.reset();
    }
    if (!service) {
        services_.removePackage(package);
        fail(senderError("AirDrop is unavailable. Check Wi-Fi and Bluetooth, then try again."));
        return;
    }
    // A window still open from an earlier share keeps its own package until it ends.
    package_ = package;
    // Stored before perform is called, so even an end that is reported at once finds this service
    // as the current one.
    sharingService_ = service;
    setStep(Step::airDrop {});
    setDetail(senderText("Choose your iPhone or iPad in the AirDrop window."));
    // Weak, because a service that held itself through its own callback would never be freed.
    std::weak_ptr<SharingService> weakService = service;
    service->perform(package.url,
        [weak = weak_from_this(), weakService, package, &services = services_](
            SharingService::End end, std::exception_ptr error) {
            auto self = weak.lock();
            auto ended = weakService.lock();
            if (!self || !ended || self->sharingService_ != ended) {
                // Superseded by a later share (or the controller is gone): only its file goes.
                if (!self || self->package_ != package)
                    services.removePackage(package);
                return;
            }
            self->sharingEnded(end, error);
        });
}

// The package goes first and whatever the outcome, since a new attempt prepares its own. The
// error's details are not shown; a failed share gets one fixed text.
void FolderSender::sharingEnded(SharingService::End end, std::exception_ptr)
{
    finishSharing();
    switch (end) {
    case SharingService::End::shared:
        setDetail(
            senderText("The AirDrop window closed. If the file arrived on your iPhone or iPad, open it in Tarnquill."));
        setStep(Step::finished {});
        break;
    case SharingService::End::cancelled:
        setDetail(senderText("Transfer canceled. You can try again."));
        setStep(Step::finished {});
        break;
    case SharingService::End::failed:
        fail(senderError("AirDrop couldn’t send the selection. Choose your device and try again."));
        break;
    }
}

// May be called when nothing is being shared, as terminate does: without a package there is
// nothing to remove, and both resets have no effect.
void FolderSender::finishSharing()
{
    if (package_)
        services_.removePackage(*package_);
    package_.reset();
    sharingService_.reset();
}

// MARK: - Local-network route

asio::awaitable<void> FolderSender::localJob(JobHandle job, std::filesystem::path url, SecretBytes key)
{
    std::exception_ptr error;
    try {
        SenderServices& services = services_;
        // The scan is not tied to the job: a stop lets it finish and the job ends after it.
        auto scanning = onPool(runtime_.pool, [&services, url] { return services.scan(url); });
        SourceFolder folder = co_await std::move(scanning);
        // Nothing has been opened yet, so a stop during the scan only needs to leave; stop has
        // already set the text and step.
        if (job->isCancelled())
            co_return;
        // Kept for choose, which starts a second job from this scan instead of reading the folder
        // again.
        sourceFolder_ = folder;
        assign(totalBytes_, folder.totalBytes(), Field::totalBytes);
        auto discovering = discover(job);
        auto endpoints = co_await std::move(discovering);
        auto authenticating = authenticate(job, endpoints, key);
        auto peers = co_await std::move(authenticating);
        // authenticate may have finished before the stop was noticed, so connections that are
        // already open are closed here.
        if (job->isCancelled()) {
            for (auto& peer : peers)
                peer.connection->cancel();
            co_return;
        }
        // No device seen and no device that accepted the key both end here, because authenticate
        // leaves out receivers whose connection failed.
        if (peers.empty()) {
            throw senderError("No paired device found. Open Deduz avev Avi in Tarnquill on your iPhone or iPad. Check "
                              "that both devices are on the same network and allow local network access.");
        }
        // With a single receiver the connection that proved the key is used for the transfer
        // itself.
        if (peers.size() == 1) {
            auto sending = send(job, folder, peers.front(), key);
            co_await std::move(sending);
        } else {
            std::vector<Target> targets;
            for (auto& peer : peers) {
                // The user may take long to decide, so the connections are not held open;
                // chooseJob connects anew to the one picked.
                peer.connection->cancel();
                targets.push_back(peer.target);
            }
            setStep(Step::choosing { std::move(targets) });
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A cancelled job usually ends with an error from a closed connection or timer. That is a
    // result of the stop and must not replace its message.
    if (error && !job->isCancelled())
        fail(error);
}

// Looks at the browser's results at fixed intervals until some appear or the looks run out, then
// returns each receiver once. An empty list is a valid result; a failed browser, a cancelled job
// or too many receivers throw.
asio::awaitable<std::vector<Endpoint>> FolderSender::discover(JobHandle job)
{
    browseResults_.clear();
    // Results of an earlier browser that arrive late must not count for this one.
    auto generation = ++browseGeneration_;
    auto browser = services_.browse(
        [weak = weak_from_this(), main = runtime_.main, generation](std::vector<ServiceEndpoint> results) {
            asio::post(main, [weak, generation, results = std::move(results)]() mutable {
                auto self = weak.lock();
                if (self && self->browseGeneration_ == generation)
                    self->browseResults_ = std::move(results);
            });
        });
    // The browser stops on every way out, a cancelled sleep included.
    struct Stop {
        std::unique_ptr<DeviceBrowser>& browser;
        std::uint64_t& generation;
        ~Stop()
        {
            browser.reset();
            // Results already posted to main still carry the old number, so they are dropped even
            // though the browser is gone.
            ++generation;
        }
    } stopBrowser { browser, browseGeneration_ };

    // A browser that failed has stopped looking: what it saw last is no longer current, and its
    // error says more to the user than an empty result would.
    auto throwIfFailed = [&browser] {
        if (auto failure = browser->failure())
            std::rethrow_exception(failure);
    };

    asio::steady_timer timer(runtime_.main);
    for (int counter = 0;; ++counter) {
        timer.expires_after(timings_.discoveryInterval);
        co_await timer.async_wait(asio::use_awaitable);
        job->throwIfCancelled();
        throwIfFailed();
        // After the first sighting one more wait lets slower devices appear; without it the
        // quickest one might be taken for the only one.
        if (!browseResults_.empty()) {
            timer.expires_after(timings_.discoverySettle);
            co_await timer.async_wait(asio::use_awaitable);
            job->throwIfCancelled();
            throwIfFailed();
            break;
        }
        // With maximumLooks at 3 the counter runs through 0, 1 and 2, which makes three waits. The
        // test follows the wait, so there is at least one look.
        if (counter >= timings_.maximumLooks - 1)
            break;
    }

    std::vector<Endpoint> endpoints;
    for (ServiceEndpoint service : browseResults_) {
        // One receiver seen on several interfaces (or over both IP versions) counts once.
        service.interfaceIndex = -1;
        service.protocol = IPProtocol::unspecified;
        Endpoint endpoint = std::move(service);
        // Once interface and protocol are blanked, two sightings of one receiver compare equal.
        // The order of discovery is kept.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
            endpoints.push_back(std::move(endpoint));
    }
    if (endpoints.size() > static_cast<std::size_t>(maximumReceivers))
        throw senderError("Too many Tarnquill devices were found on this network.");
    co_return endpoints;
}

// The endpoints are taken by reference, so the caller must keep them until this coroutine ends;
// localJob holds them in its own frame while it waits.
asio::awaitable<std::vector<FolderSender::Peer>> FolderSender::authenticate(
    JobHandle job, const std::vector<Endpoint>& endpoints, SecretBytes key)
{
    // Every receiver starts at once on the I/O side; each result comes back to main. A wake-up
    // timer that never expires on its own is cancelled whenever a child ends.
    struct Gathering {
        explicit Gathering(asio::any_io_executor main) : wake(main, asio::steady_timer::time_point::max()) { }
        asio::steady_timer wake;
        std::vector<std::optional<Peer>> results;
        std::size_t pending = 0;
    };
    // Shared with the children's handlers, because this coroutine can return on a cancel while
    // some of them have yet to report. Results and count are changed only on main, so they need no
    // lock.
    auto gathering = std::make_shared<Gathering>(runtime_.main);
    // One slot per endpoint is made in advance, so each child fills its own and the order in which
    // they finish does not matter.
    gathering->results.resize(endpoints.size());
    gathering->pending = endpoints.size();

    std::vector<std::shared_ptr<PeerConnection>> connections;
    // Every connection and its cancel hook exist before the first one starts, so a stop reaches
    // them all.
    for (const auto& endpoint : endpoints) {
        std::shared_ptr<PeerConnection> connection = services_.connect(endpoint, key);
        connections.push_back(connection);
        job->onCancel([connection] { connection->cancel(); });
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto connection = connections[i];
        Target target { endpoints[i] };
        asio::co_spawn(
            runtime_.io, [connection]() -> asio::awaitable<void> { co_await connection->start(); },
            [gathering, connection, target, i, main = runtime_.main](std::exception_ptr error) {
                asio::post(main, [gathering, connection, target, i, error] {
                    // A receiver that fails is not an error for the whole: its slot stays empty
                    // and the others go on.
                    if (error)
                        connection->cancel();
                    else
                        gathering->results[i] = Peer { target, connection };
                    --gathering->pending;
                    gathering->wake.cancel();
                });
            });
    }
    while (gathering->pending > 0) {
        // Each ending child cancels the timer, so it is armed again for every round. The count is
        // tested before each wait, since one wake-up may stand for several children.
        gathering->wake.expires_at(asio::steady_timer::time_point::max());
        // Being cancelled is the normal way to wake up here. As a tuple the error code comes back
        // as a value; otherwise each wake-up would throw.
        auto [ignored] = co_await gathering->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ignored;
        if (job->isCancelled()) {
            // The children fail on their own now that their connections are cancelled.
            for (auto& connection : connections)
                connection->cancel();
            co_return std::vector<Peer>();
        }
    }

    std::vector<Peer> peers;
    for (auto& result : gathering->results) {
        if (result)
            peers.push_back(std::move(*result));
    }
    // The stable sort leaves devices whose names compare equal in the order they were discovered.
    std::stable_sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
        return unicode::compareLocalizedNumeric(deviceName(a.target), deviceName(b.target)) < 0;
    });
    co_return peers;
}

void FolderSender::choose(const Target& picked)
{
    // The pick usually refers into the choosing step, which the new step replaces.
    const Target target = picked;
    // A second click, or one that arrives after the step has moved on, must not start another job.
    if (!step_.is<Step::choosing>())
        return;
    if (!sourceFolder_ || !key_)
        return;
    setStep(Step::discovering {});
    setDetail(senderText("Connecting to “%@”…", { deviceName(target) }));
    work_ = startJob(
        runtime_.main, [self = shared_from_this(), target, folder = *sourceFolder_, key = *key_](JobHandle job) {
            return self->chooseJob(std::move(job), target, folder, key);
        });
}

// All arguments are taken by value, so they live in the coroutine's frame and do not depend on the
// step or selection that was current when the job began.
asio::awaitable<void> FolderSender::chooseJob(JobHandle job, Target target, SourceFolder folder, SecretBytes key)
{
    std::shared_ptr<PeerConnection> connection = services_.connect(target.endpoint, key);
    // Set before start, so a stop also interrupts a connection that is still being made.
    job->onCancel([connection] { connection->cancel(); });
    std::exception_ptr error;
    try {
        co_await connection->start();
        job->throwIfCancelled();
        auto sending = send(job, folder, Peer { target, connection }, key);
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    // send closes the connection itself, but it is never reached when start fails or the job was
    // stopped meanwhile.
    connection->cancel();
    if (error && !job->isCancelled())
        fail(error);
}

// Runs the whole exchange with one receiver: the offer, its answer, a confirming byte, then one
// request per book until the receiver reports the end. Cancellation is tested after each wait for
// a reply, and any answer outside this order ends the transfer as unsupported.
asio::awaitable<void> FolderSender::send(JobHandle job, SourceFolder folder, Peer peer, SecretBytes key)
{
    // The connection is closed on every way out: done, declined, failed or stopped.
    struct Close {
        std::shared_ptr<PeerConnection> connection;
        ~Close() { connection->cancel(); }
    } close { peer.connection };
    job->onCancel([connection = peer.connection] { connection->cancel(); });
    PeerConnection& connection = *peer.connection;

    setStep(Step::awaitingConfirmation {});
    setDetail(senderText("Confirm the transfer on “%@”.", { deviceName(peer.target) }));

    // A folder is offered with the pairing key, a single book with the source key, the same kind
    // of key that the AirDrop package uses. It is loaded on the pool so that main is not held up.
    SecretBytes offerKey = key;
    if (folder.isSingleBook) {
        SenderServices& services = services_;
        auto loading = onPool(runtime_.pool, [&services] { return services.loadOrCreateSourceKey(); });
        const auto sourceKey = co_await std::move(loading);
        offerKey.assign(sourceKey.begin(), sourceKey.end());
        job->throwIfCancelled();
    }
    const FolderTransferOffer offer = folder.offer(offerKey);
    co_await connection.sendOffer(offer);

    ReceiverReply reply = co_await connection.receiveReply();
    job->throwIfCancelled();
    if (reply.status == "declined") {
        setDetail(senderText("The device declined the transfer."));
        setStep(Step::finished {});
        co_return;
    }
    // An acceptance must not name a book yet; requests begin only after the confirming byte.
    if (reply.status != "accepted" || reply.index)
        throw unsupportedResponse();
    // A named variable, because the span only points at it and it has to last until the send has
    // ended.
    const std::uint8_t confirmation = 0x01;
    co_await connection.send(std::span(&confirmation, 1));

    setDetail(senderText("Waiting for the device to request a book…"));
    setStep(Step::sending {});
    job->throwIfCancelled();

    const auto bookCount = static_cast<std::int64_t>(folder.files.size());
    // Starts below the first index, so that book 0 can be requested.
    std::int64_t last = -1;
    // Called from the pool with the bytes sent since the last report, not with a total; the
    // addition happens on main, where the field belongs.
    auto report = [weak = weak_from_this(), main = runtime_.main](std::int64_t count) {
        asio::post(main, [weak, count] {
            if (auto self = weak.lock())
                self->assign(self->transferredBytes_, self->transferredBytes_ + count, Field::transferredBytes);
        });
    };
    for (;;) {
        reply = co_await connection.receiveReply();
        job->throwIfCancelled();
        if (reply.status) {
            // The end counts only when it names no book and its totals fit what was offered; a
            // wrong count is refused instead of being shown as a success.
            if (*reply.status == "finished" && !reply.index && reply.totals
                && reply.totals->matches(bookCount, folder.unsupportedCount)) {
                setDetail(reply.totals->summary());
                setStep(Step::finished {});
                co_return;
            }
            throw unsupportedResponse();
        }
        // Indexes must rise but may skip books. With three books and last at 0, requests for 1 and
        // 2 are valid, while 0 again or 3 is refused; the test also guards the vector access
        // below.
        if (!reply.index || *reply.index < 0 || *reply.index <= last || *reply.index >= bookCount)
            throw unsupportedResponse();
        std::int64_t index = *reply.index;
        setDetail(senderText("Sending book %1$ld of %2$ld", { index + 1, bookCount }));
        // Off main: the book is read and sent on the pool; a stop reaches it through the
        // connection, which the job cancels, and through the check between pieces.
        const SourceFolder::File& file = folder.files[static_cast<std::size_t>(index)];
        // The empty cancellation slot keeps a cancel of this coroutine from being passed on to the
        // streaming one. This one therefore waits until the streaming has really ended, which
        // matters because file, folder and connection are passed by reference from this frame.
        auto streaming = asio::co_spawn(runtime_.pool, streamBook(file, folder, connection, job->check(), report),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        co_await std::move(streaming);
        job->throwIfCancelled();
        last = index;
    }
}

// Sends a book piece by piece through one buffer. The references must stay valid until the
// coroutine ends, and reportProgress is called on whatever executor it runs on.
asio::awaitable<void> streamBook(const SourceFolder::File& file, const SourceFolder& folder, PeerConnection& connection,
    CancellationCheck check, std::function<void(std::int64_t)> reportProgress)
{
    FileDescriptor handle = folder.openFile(file);
    std::int64_t remaining = file.byteCount();
    // An empty book is opened but sends nothing and reports no progress.
    if (remaining < 1)
        co_return;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(remaining, FolderSender::maximumPieceBytes)));
    std::int64_t unreported = 0;
    while (remaining > 0) {
        checkCancellation(check);
        std::int64_t n = std::min(remaining, FolderSender::maximumPieceBytes);
        std::span<std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(n));
        // Fewer bytes than the scan recorded mean that the file has shrunk since then, so the
        // transfer fails rather than sending a short book.
        if (readPiece(handle.get(), bytes) != bytes.size())
            throw SourceFolder::changedFile();
        // Checked after the last read and before the last send: if the book changed on the way,
        // the receiver never gets all of its bytes.
        if (remaining <= FolderSender::maximumPieceBytes)
            SourceFolder::verifyUnchanged(handle, file);
        // The next read overwrites the buffer, so it must wait until this send has finished.
        co_await connection.send(bytes);
        // Small pieces add up until streamProgressBytes is reached, and the last piece always
        // reports the remainder, so the reports of a finished book sum to its byte count.
        if (unreported + n >= FolderSender::streamProgressBytes || n == remaining) {
            checkCancellation(check);
            reportProgress(unreported + n);
            unreported = 0;
        } else {
            unreported += n;
        }
        remaining -= n;
    }
}

} // namespace vellisto
