#pragma once

#include "SenderModel.h"
#include "controller/FolderSender.h"

#include <memory>

namespace vellisto {

// Binds the window's model to the controller: on every change of the controller's observable
// fields its state is copied whole into the model, and the window's operations call the
// controller.
class ControllerBinding final : public SenderOperations {
public:
    explicit ControllerBinding(std::shared_ptr<FolderSender> sender);
    ~ControllerBinding() override;
    ControllerBinding(const ControllerBinding&) = delete;
    ControllerBinding& operator=(const ControllerBinding&) = delete;

    // The model must outlive the binding.
    void attach(SenderModel& model);

    bool acceptDrop(std::vector<DroppedItem> items, Route route) override;
    void chooseItem(Route route) override;
    void installAction() override;
    void removeAction() override;
    void showPairing() override;
    void showSetup() override;
    void retry() override;
    void choose(int targetIndex) override;
    void chooseSeveral(std::vector<int> targetIndices) override;
    void stop() override;
    void setCodeCopied(bool copied) override;
    void setShowsAdvanced(bool expanded) override;

private:
    std::shared_ptr<FolderSender> sender_;
    SenderModel* model_ = nullptr;
    int observer_ = 0;
};

} // namespace vellisto
