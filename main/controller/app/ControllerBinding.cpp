/*
 * Joins the window and the FolderSender in both directions. State flows to the window: a change of
 * a field makes the observer copy the controller's whole state into the model. Requests flow back
 * through the operations, where drops and target indices are converted first and the rest is
 * passed on as it comes.
 */
#include "ControllerBinding.h"

namespace vellisto {

namespace {

    // A dropped item whose data are already at hand.
    class FileURLItem final : public DropItem {
    public:
        explicit FileURLItem(DroppedItem item) : item_(std::move(item)) { }
        bool hasFileURL() const override { return item_.isFileUrl; }
        // Completes before it returns; empty data gives no URL rather than an empty one.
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

// The observer captures this object, and the shared controller may live on, so it is removed here;
// 0 means attach never ran.
ControllerBinding::~ControllerBinding()
{
    if (observer_ != 0)
        sender_->removeObserver(observer_);
}

// Call once: a single observer number is kept for the destructor.
void ControllerBinding::attach(SenderModel& model)
{
    model_ = &model;
    model.setState(sender_->state());
    observer_ = sender_->addObserver([this](FolderSender::Field) { model_->setState(sender_->state()); });
}

bool ControllerBinding::acceptDrop(std::vector<DroppedItem> items, Route route)
{
    std::vector<std::shared_ptr<DropItem>> providers;
    providers.reserve(items.size());
    for (auto& item : items)
        providers.push_back(std::make_shared<FileURLItem>(std::move(item)));
    return sender_->acceptDrop(providers, route);
}

void ControllerBinding::chooseItem(Route route)
{
    sender_->chooseItem(route);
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
    // Copied, so it stays valid if the controller leaves the choosing step during the call.
    const auto target = choosing->targets[static_cast<std::size_t>(targetIndex)];
    sender_->choose(target);
}

// Indices out of range are dropped, the others keep their order: with two targets, 1, 5, 0 sends
// the second, then the first.
void ControllerBinding::chooseSeveral(std::vector<int> targetIndices)
{
    const auto* choosing = sender_->step().get<Step::choosing>();
    if (choosing == nullptr)
        return;
    std::vector<Target> targets;
    for (int index : targetIndices) {
        if (index >= 0 && static_cast<std::size_t>(index) < choosing->targets.size())
            targets.push_back(choosing->targets[static_cast<std::size_t>(index)]);
    }
    if (!targets.empty())
        sender_->choose(targets);
}

} // namespace vellisto
