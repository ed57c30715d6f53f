#pragma once

#include "controller/SenderState.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <vector>

// An entry of one of the controller's enumerator lists (platform/EnumeratorList.h) as the
// enumerator QML reads.
#define VELLISTO_QML_ENUMERATOR(name, qmlName) qmlName,

namespace vellisto {

// One item of a drop, the way the window hands it on: whether it carries a file URL, and the
// URL's bytes.
struct DroppedItem {
    bool isFileUrl = false;
    QByteArray data;
};

// The controller operations the window calls. The application binds them to the controller;
// tests substitute their own.
class SenderOperations {
public:
    virtual ~SenderOperations() = default;
    virtual bool acceptDrop(std::vector<DroppedItem> items, vellisto::Route route) = 0;
    virtual void chooseItem(Route route) = 0;
    virtual void installAction() = 0;
    virtual void removeAction() = 0;
    virtual void showPairing() = 0;
    virtual void showSetup() = 0;
    virtual void retry() = 0;
    virtual void choose(int targetIndex) = 0;
    // Sends to each of these devices of the list at once.
    virtual void chooseSeveral(std::vector<int> targetIndices) = 0;
    virtual void stop() = 0;
    virtual void setCodeCopied(bool copied) = 0;
    virtual void setShowsAdvanced(bool expanded) = 0;
};

// Operations that do nothing: for a window whose state is set from outside (the screens program,
// the benchmarks).
class InertOperations final : public SenderOperations {
public:
    bool acceptDrop(std::vector<DroppedItem>, Route) override { return false; }
    void chooseItem(Route) override { }
    void installAction() override { }
    void removeAction() override { }
    void showPairing() override { }
    void showSetup() override { }
    void retry() override { }
    void choose(int) override { }
    void chooseSeveral(std::vector<int>) override { }
    void stop() override { }
    void setCodeCopied(bool) override { }
    void setShowsAdvanced(bool) override { }
};

// The window's view of the controller: a copy of the controller's state, read as properties, and
// its operations as invokable methods. The window renders only what is here and holds no logic of
// its own beyond layout. One signal, `changed`, serves every property: the window re-renders from
// the current values on each change, as the controller notifies it.
class SenderModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the sender")

public:
    // The controller's enums as QML reads them: made from the controller's own lists, so each has
    // the value of the controller's enumerator it names.
    enum Step { VELLISTO_STEP_KINDS(VELLISTO_QML_ENUMERATOR) };
    Q_ENUM(Step)
    enum Route { VELLISTO_ROUTES(VELLISTO_QML_ENUMERATOR) };
    Q_ENUM(Route)
    enum EntriesStatus { VELLISTO_ENTRIES_STATUSES(VELLISTO_QML_ENUMERATOR) };
    Q_ENUM(EntriesStatus)
    enum DevicePhase { VELLISTO_DEVICE_PHASES(VELLISTO_QML_ENUMERATOR) };
    Q_ENUM(DevicePhase)

    Q_PROPERTY(Step step READ step NOTIFY changed)
    Q_PROPERTY(QString pairingCode READ pairingCode NOTIFY changed)
    Q_PROPERTY(QStringList targets READ targets NOTIFY changed)
    Q_PROPERTY(Route route READ route NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
    Q_PROPERTY(QString folderName READ folderName NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(double transferredBytes READ transferredBytes NOTIFY changed)
    Q_PROPERTY(double totalBytes READ totalBytes NOTIFY changed)
    Q_PROPERTY(bool progressDeterminate READ progressDeterminate NOTIFY changed)
    Q_PROPERTY(EntriesStatus entriesStatus READ entriesStatus NOTIFY changed)
    Q_PROPERTY(QString entriesTitle READ entriesTitle CONSTANT)
    Q_PROPERTY(bool hasSelectionError READ hasSelectionError NOTIFY changed)
    Q_PROPERTY(QString selectionError READ selectionError NOTIFY changed)
    Q_PROPERTY(QString installConfirmation READ installConfirmation NOTIFY changed)
    Q_PROPERTY(bool hasSetupError READ hasSetupError NOTIFY changed)
    Q_PROPERTY(QString setupError READ setupError NOTIFY changed)
    Q_PROPERTY(bool codeCopied READ codeCopied NOTIFY changed)
    Q_PROPERTY(bool showsAdvanced READ showsAdvanced WRITE setShowsAdvanced NOTIFY changed)
    Q_PROPERTY(bool hasFailureSubject READ hasFailureSubject NOTIFY changed)
    Q_PROPERTY(QString failureSubject READ failureSubject NOTIFY changed)
    // The send as a person reads it, the failure's ways out, and how a result came about.
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString progressLine READ progressLine NOTIFY changed)
    Q_PROPERTY(QString arrivedLine READ arrivedLine NOTIFY changed)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
    Q_PROPERTY(bool pairingMayHelp READ pairingMayHelp NOTIFY changed)
    Q_PROPERTY(bool stopped READ stopped NOTIFY changed)
    Q_PROPERTY(bool declined READ declined NOTIFY changed)
    // Work that a stray key or a closed window would lose: a transfer, a package made or saved.
    Q_PROPERTY(bool working READ working NOTIFY changed)
    // The pairing code in groups of four, for typing it in by hand.
    Q_PROPERTY(QString groupedPairingCode READ groupedPairingCode NOTIFY changed)
    // What the window remembers between runs (SessionMemory): the route used last, and the
    // device chosen last.
    Q_PROPERTY(Route lastRoute READ lastRoute WRITE setLastRoute NOTIFY lastRouteChanged)
    Q_PROPERTY(QString lastDevice READ lastDevice WRITE setLastDevice NOTIFY lastDeviceChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QVariantList recentTransfers READ recentTransfers NOTIFY changed)
    // A send to several devices: one entry per device, each with its name, phase (DevicePhase),
    // transferredBytes, totalBytes and detail; empty for a send to one device.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)

    SenderModel(SenderOperations& operations, QString entriesTitle, QObject* parent = nullptr);

    const SenderState& state() const noexcept { return state_; }
    // Called on every change of the controller; notifies the window when something differs.
    void setState(SenderState state);

    // The window that "Close" closes; held weakly.
    void setWindow(QWindow* window) { window_ = window; }

    Step step() const { return static_cast<Step>(state_.step.kind()); }
    QString pairingCode() const;
    QStringList targets() const; // device names, while choosing, in the controller's order
    Route route() const { return static_cast<Route>(state_.route); }
    bool hasSelection() const { return state_.folderName.has_value(); }
    QString folderName() const { return text(state_.folderName); }
    QString detail() const { return QString::fromStdString(state_.detail); }
    double transferredBytes() const { return static_cast<double>(state_.transferredBytes); }
    double totalBytes() const { return static_cast<double>(state_.totalBytes); }
    bool progressDeterminate() const;
    EntriesStatus entriesStatus() const { return static_cast<EntriesStatus>(state_.entriesStatus); }
    QString entriesTitle() const { return entriesTitle_; }
    bool hasSelectionError() const { return state_.selectionError.has_value(); }
    QString selectionError() const { return text(state_.selectionError); }
    QString installConfirmation() const { return text(state_.installConfirmation); }
    bool hasSetupError() const { return state_.setupError.has_value(); }
    QString setupError() const { return text(state_.setupError); }
    bool codeCopied() const { return state_.codeCopied; }
    bool showsAdvanced() const { return state_.showsAdvanced; }
    void setShowsAdvanced(bool expanded);
    bool hasFailureSubject() const { return state_.failureSubject.has_value(); }
    QString failureSubject() const { return text(state_.failureSubject); }
    QString deviceName() const { return text(state_.deviceName); }
    QString progressLine() const { return QString::fromStdString(state_.progressLine); }
    QString arrivedLine() const { return text(state_.arrivedLine); }
    bool canRetry() const { return state_.canRetry; }
    bool pairingMayHelp() const { return state_.pairingMayHelp; }
    bool stopped() const;
    bool declined() const;
    bool working() const;
    QString groupedPairingCode() const;
    Route lastRoute() const { return lastRoute_; }
    void setLastRoute(Route route);
    QString lastDevice() const { return lastDevice_; }
    void setLastDevice(const QString& device);
    QString version() const;
    // The last few transfers, the newest first: each a map of "when" and "line" (TransferLine.h).
    QVariantList recentTransfers() const;
    QVariantList devices() const;

    // A fixed text of the window, looked up in the "Sender" table; `argument` fills its "%@".
    Q_INVOKABLE QString text(const QString& key) const;
    Q_INVOKABLE QString text(const QString& key, const QString& argument) const;

    // The drop's URLs (file URLs or others), sent by the route used last; its result is the
    // drop's result.
    Q_INVOKABLE bool acceptDrop(const QList<QUrl>& urls);
    Q_INVOKABLE void chooseItem(Route route);
    Q_INVOKABLE void installAction();
    Q_INVOKABLE void removeAction();
    Q_INVOKABLE void showPairing();
    Q_INVOKABLE void showSetup();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void choose(int targetIndex);
    // Indexes into `targets`; those out of range are left out, and nothing happens without any.
    Q_INVOKABLE void chooseSeveral(const QList<int>& targetIndices);
    Q_INVOKABLE void stop();
    // "Copy Code": writes exactly the pairing code to the clipboard while pairing.
    Q_INVOKABLE void copyCode();
    // "Close": closes the window if it still exists.
    Q_INVOKABLE void closeWindow();

signals:
    void changed();
    void lastRouteChanged();
    void lastDeviceChanged();

private:
    static QString text(const std::optional<std::string>& value)
    {
        return value ? QString::fromStdString(*value) : QString();
    }

    SenderOperations& operations_;
    QString entriesTitle_;
    SenderState state_;
    QPointer<QWindow> window_;
    Route lastRoute_ = RouteLocalNetwork;
    QString lastDevice_;
};

} // namespace vellisto
