#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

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
    enum class Route { packageFile, localNetwork };

    virtual ~SenderOperations() = default;
    virtual bool acceptDrop(std::vector<DroppedItem> items) = 0;
    virtual void chooseItem(Route route) = 0;
    virtual void installAction() = 0;
    virtual void removeAction() = 0;
    virtual void showPairing() = 0;
    virtual void showSetup() = 0;
    virtual void retry() = 0;
    virtual void choose(int targetIndex) = 0;
    virtual void stop() = 0;
    virtual void setCodeCopied(bool copied) = 0;
    virtual void setShowsAdvanced(bool expanded) = 0;
};

// The window's view of the controller: the controller's observable state as properties, and its
// operations as invokable methods. The window renders only what is here and holds no logic of its
// own beyond layout. One signal, `changed`, serves every property: the window re-renders from the
// current values on each change, as the controller notifies it.
class SenderModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the sender")

public:
    enum Step {
        Idle,
        Setup,
        Pairing,
        Choosing,
        Packaging,
        Sharing,
        Discovering,
        AwaitingConfirmation,
        Sending,
        Finished,
        Failed,
    };
    Q_ENUM(Step)

    enum Route {
        RoutePackageFile,
        RouteLocalNetwork,
    };
    Q_ENUM(Route)

    enum EntriesStatus {
        NotInstalled,
        NeedsUpdate,
        Current,
    };
    Q_ENUM(EntriesStatus)

    // Everything the window reads from the controller.
    struct State {
        Step step = Idle;
        QString pairingCode; // with `Pairing`
        QStringList targets; // device names, with `Choosing`, in the controller's order
        Route route = RoutePackageFile;
        std::optional<QString> folderName;
        QString detail;
        qint64 transferredBytes = 0;
        qint64 totalBytes = 0;
        EntriesStatus entriesStatus = NotInstalled;
        std::optional<QString> selectionError;
        std::optional<QString> installConfirmation;
        std::optional<QString> setupError;
        bool codeCopied = false;
        bool showsAdvanced = false;
        std::optional<QString> failureSubject; // with `Failed`, where the failure names what it concerns
        bool operator==(const State&) const = default;
    };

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

    SenderModel(SenderOperations& operations, QString entriesTitle, QObject* parent = nullptr);

    const State& state() const noexcept { return state_; }
    // Called on every change of the controller; notifies the window when something differs.
    void setState(State state);

    // The window that "Close" closes; held weakly.
    void setWindow(QWindow* window) { window_ = window; }

    Step step() const { return state_.step; }
    QString pairingCode() const { return state_.pairingCode; }
    QStringList targets() const { return state_.targets; }
    Route route() const { return state_.route; }
    bool hasSelection() const { return state_.folderName.has_value(); }
    QString folderName() const { return state_.folderName.value_or(QString()); }
    QString detail() const { return state_.detail; }
    double transferredBytes() const { return static_cast<double>(state_.transferredBytes); }
    double totalBytes() const { return static_cast<double>(state_.totalBytes); }
    bool progressDeterminate() const;
    EntriesStatus entriesStatus() const { return state_.entriesStatus; }
    QString entriesTitle() const { return entriesTitle_; }
    bool hasSelectionError() const { return state_.selectionError.has_value(); }
    QString selectionError() const { return state_.selectionError.value_or(QString()); }
    QString installConfirmation() const { return state_.installConfirmation.value_or(QString()); }
    bool hasSetupError() const { return state_.setupError.has_value(); }
    QString setupError() const { return state_.setupError.value_or(QString()); }
    bool codeCopied() const { return state_.codeCopied; }
    bool showsAdvanced() const { return state_.showsAdvanced; }
    void setShowsAdvanced(bool expanded);
    bool hasFailureSubject() const { return state_.failureSubject.has_value(); }
    QString failureSubject() const { return state_.failureSubject.value_or(QString()); }

    // A fixed text of the window, looked up in the "Sender" table; `argument` fills its "%@".
    Q_INVOKABLE QString text(const QString& key) const;
    Q_INVOKABLE QString text(const QString& key, const QString& argument) const;

    // The drop's URLs (file URLs or others); its result is the drop's result.
    Q_INVOKABLE bool acceptDrop(const QList<QUrl>& urls);
    Q_INVOKABLE void chooseItem(Route route);
    Q_INVOKABLE void installAction();
    Q_INVOKABLE void removeAction();
    Q_INVOKABLE void showPairing();
    Q_INVOKABLE void showSetup();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void choose(int targetIndex);
    Q_INVOKABLE void stop();
    // "Copy Code": writes exactly the pairing code to the clipboard while pairing.
    Q_INVOKABLE void copyCode();
    // "Close": closes the window if it still exists.
    Q_INVOKABLE void closeWindow();

signals:
    void changed();

private:
    SenderOperations& operations_;
    QString entriesTitle_;
    State state_;
    QPointer<QWindow> window_;
};

} // namespace vellisto
