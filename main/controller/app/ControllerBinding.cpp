#include "ControllerBinding.h"

namespace vellisto {

namespace {

    QString text(const std::string& value)
    {
        return QString::fromStdString(value);
    }

    std::optional<QString> text(const std::optional<std::string>& value)
    {
        if (!value)
            return std::nullopt;
        return text(*value);
    }

    // The window's steps are the controller's, in the same order.
    template<Step::Kind kind, SenderModel::Step step> constexpr bool sameStep = static_cast<int>(kind) == step;
    static_assert(
        sameStep<Step::Kind::idle, SenderModel::Idle> && sameStep<Step::Kind::setup, SenderModel::Setup> && sameStep<Step::Kind::pairing, SenderModel::Pairing> && sameStep<Step::Kind::choosing, SenderModel::Choosing> && sameStep<Step::Kind::packaging, SenderModel::Packaging> && sameStep<Step::Kind::sharing, SenderModel::Sharing> && sameStep<Step::Kind::discovering, SenderModel::Discovering> && sameStep<Step::Kind::awaitingConfirmation, SenderModel::AwaitingConfirmation> && sameStep<Step::Kind::sending, SenderModel::Sending> && sameStep<Step::Kind::finished, SenderModel::Finished> && sameStep<Step::Kind::failed, SenderModel::Failed>);

    // A dropped item whose data are already at hand.
    class FileURLItem final : public DropItem {
    public:
        explicit FileURLItem(DroppedItem item) : item_(std::move(item)) { }
        bool hasFileURL() const override { return item_.isFileUrl; }
        void loadFileURL(Completion completion) override
        {
            if (item_.data.isEmpty())
                completion(std::nullopt);
            else
                completion(item_.data.toStdString());
        }

    private:
        DroppedItem item_;
    };

} // namespace

ControllerBinding::ControllerBinding(std::shared_ptr<FolderSender> sender) : sender_(std::move(sender)) { }

ControllerBinding::~ControllerBinding()
{
    if (observer_ != 0)
        sender_->removeObserver(observer_);
}

void ControllerBinding::attach(SenderModel& model)
{
    model_ = &model;
    model.setState(stateOf(*sender_));
    observer_ = sender_->addObserver([this](FolderSender::Field) { model_->setState(stateOf(*sender_)); });
}

SenderModel::State ControllerBinding::stateOf(const FolderSender& sender)
{
    SenderModel::State state;
    state.step = static_cast<SenderModel::Step>(sender.step().kind());
    if (const auto* pairing = sender.step().get<Step::pairing>())
        state.pairingCode = text(pairing->code);
    if (const auto* choosing = sender.step().get<Step::choosing>()) {
        for (const auto& target : choosing->targets)
            state.targets.push_back(text(deviceName(target)));
    }
    state.route = sender.route() == vellisto::Route::localNetwork ? SenderModel::RouteLocalNetwork
                                                                  : SenderModel::RoutePackageFile;
    state.folderName = text(sender.folderName());
    state.detail = text(sender.detail());
    state.transferredBytes = sender.transferredBytes();
    state.totalBytes = sender.totalBytes();
    switch (sender.entriesStatus()) {
    case EntriesStatus::notInstalled:
        state.entriesStatus = SenderModel::NotInstalled;
        break;
    case EntriesStatus::needsUpdate:
        state.entriesStatus = SenderModel::NeedsUpdate;
        break;
    case EntriesStatus::current:
        state.entriesStatus = SenderModel::Current;
        break;
    }
    state.selectionError = text(sender.selectionError());
    state.installConfirmation = text(sender.installConfirmation());
    state.setupError = text(sender.setupError());
    state.codeCopied = sender.codeCopied();
    state.showsAdvanced = sender.showsAdvanced();
    state.failureSubject = text(sender.failureSubject());
    return state;
}

bool ControllerBinding::acceptDrop(std::vector<DroppedItem> items)
{
    std::vector<std::shared_ptr<DropItem>> providers;
    providers.reserve(items.size());
    for (auto& item : items)
        providers.push_back(std::make_shared<FileURLItem>(std::move(item)));
    return sender_->acceptDrop(providers);
}

void ControllerBinding::chooseItem(Route route)
{
    sender_->chooseItem(route == Route::localNetwork ? vellisto::Route::localNetwork : vellisto::Route::packageFile);
}

void ControllerBinding::installAction()
{
    sender_->installAction();
}

void ControllerBinding::removeAction()
{
    sender_->removeAction();
}
void ControllerBinding::showPairing()
{
    sender_->showPairing();
}
void ControllerBinding::showSetup()
{
    sender_->showSetup();
}
void ControllerBinding::retry()
{
    sender_->retry();
}
void ControllerBinding::stop()
{
    sender_->stop();
}
void ControllerBinding::setCodeCopied(bool copied)
{
    sender_->setCodeCopied(copied);
}
void ControllerBinding::setShowsAdvanced(bool expanded)
{
    sender_->setShowsAdvanced(expanded);
}

void ControllerBinding::choose(int targetIndex)
{
    const auto* choosing = sender_->step().get<Step::choosing>();
    if (choosing == nullptr || targetIndex < 0 || static_cast<std::size_t>(targetIndex) >= choosing->targets.size())
        return;
    const auto target = choosing->targets[static_cast<std::size_t>(targetIndex)];
    sender_->choose(target);
}

} // namespace vellisto
