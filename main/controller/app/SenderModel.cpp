/*
 * Turns a copy of the controller's state into values that QML can read, and passes the window's
 * requests back through operations_. State comes in by setState(), which replaces the whole copy
 * and emits one signal; the getters then work out their results from that copy. A request leaves
 * the copy untouched, so its effect shows once a later setState() brings it. The last route and
 * device live outside the copy and have signals of their own.
 */
#include "SenderModel.h"

#include "controller/TransferLine.h"
#include "platform/Localization.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

namespace vellisto {

SenderModel::SenderModel(SenderOperations& operations, QString entriesTitle, QObject* parent)
    : QObject(parent)
    , operations_(operations)
    , entriesTitle_(std::move(entriesTitle))
{
}

void SenderModel::setState(SenderState state)
{
    // An equal state emits nothing, which spares the window a redraw and SessionMemory, which also
    // listens to `changed`, a pass over its settings.
    if (state == state_)
        return;
    state_ = std::move(state);
    emit changed();
}

QString SenderModel::pairingCode() const
{
    // get() yields null in any other step, so the code is empty outside pairing, and so is the
    // grouped form built from it.
    const auto* pairing = state_.step.get<vellisto::Step::pairing>();
    return pairing != nullptr ? QString::fromStdString(pairing->code) : QString();
}

QStringList SenderModel::targets() const
{
    QStringList names;
    if (const auto* choosing = state_.step.get<vellisto::Step::choosing>()) {
        for (const auto& target : choosing->targets)
            names.push_back(QString::fromStdString(vellisto::deviceName(target)));
    }
    return names;
}

QVariantList SenderModel::devices() const
{
    QVariantList devices;
    for (const auto& device : state_.devices) {
        // Byte counts go over as double, the number type of JavaScript, which holds whole numbers
        // exactly up to 2^53.
        devices.push_back(QVariantMap {
            { QStringLiteral("name"), QString::fromStdString(device.name) },
            { QStringLiteral("phase"), static_cast<int>(device.phase) },
            { QStringLiteral("transferredBytes"), static_cast<double>(device.transferredBytes) },
            { QStringLiteral("totalBytes"), static_cast<double>(device.totalBytes) },
            { QStringLiteral("detail"), QString::fromStdString(device.detail) },
        });
    }
    return devices;
}

bool SenderModel::progressDeterminate() const
{
    // With a total of 0 there is no fraction to show, even while packaging or sending.
    return (state_.step.is<vellisto::Step::packaging>() || state_.step.is<vellisto::Step::sending>())
        && state_.totalBytes > 0;
}

bool SenderModel::stopped() const
{
    const auto* finished = state_.step.get<vellisto::Step::finished>();
    return finished != nullptr && finished->stopped;
}

bool SenderModel::declined() const
{
    const auto* finished = state_.step.get<vellisto::Step::finished>();
    return finished != nullptr && finished->declined;
}

bool SenderModel::working() const
{
    using K = vellisto::Step::Kind;
    switch (state_.step.kind()) {
    case K::packaging:
    case K::sharing:
    case K::discovering:
    case K::awaitingConfirmation:
    case K::sending:
        return true;
    // A kind not listed above counts as idle. SessionMemory takes the route from the state only
    // while this method returns true, so a new busy step has to be listed.
    default:
        return false;
    }
}

QString SenderModel::groupedPairingCode() const
{
    const auto code = pairingCode();
    QString grouped;
    for (qsizetype at = 0; at < code.size(); at += 4) {
        if (!grouped.isEmpty())
            grouped += QLatin1Char(' ');
        // mid() returns what is left when fewer than four characters remain: "ABCDEFGHIJ" becomes
        // "ABCD EFGH IJ".
        grouped += code.mid(at, 4);
    }
    return grouped;
}

void SenderModel::setLastRoute(Route route)
{
    // This check also ends a loop: lastRouteChanged runs SessionMemory::remember(), which may call
    // this setter again with the same route.
    if (route == lastRoute_)
        return;
    lastRoute_ = route;
    emit lastRouteChanged();
}

void SenderModel::setLastDevice(const QString& device)
{
    if (device == lastDevice_)
        return;
    lastDevice_ = device;
    emit lastDeviceChanged();
}

QString SenderModel::version() const
{
    // VELLISTO_VERSION has to be a string literal, because QStringLiteral builds the string at
    // compile time.
    return QStringLiteral(VELLISTO_VERSION);
}

QVariantList SenderModel::recentTransfers() const
{
    QVariantList transfers;
    for (const auto& record : state_.recentTransfers) {
        transfers.push_back(QVariantMap {
            { QStringLiteral("when"), QString::fromStdString(transferTime(record)) },
            { QStringLiteral("line"), QString::fromStdString(transferLine(record)) },
        });
    }
    return transfers;
}

void SenderModel::setShowsAdvanced(bool expanded)
{
    if (expanded != state_.showsAdvanced)
        operations_.setShowsAdvanced(expanded);
}

QString SenderModel::text(const QString& key) const
{
    return QString::fromStdString(localized(key.toStdString(), LocalizationTable::sender));
}

QString SenderModel::text(const QString& key, const QString& argument) const
{
    QString result = text(key);
    // Only the first "%@" is filled, and a text without one comes back unchanged. The argument is
    // not searched, so a "%@" inside a device name stays as it is.
    const auto at = result.indexOf(QLatin1String("%@"));
    if (at >= 0)
        result.replace(at, 2, argument);
    return result;
}

bool SenderModel::acceptDrop(const QList<QUrl>& urls)
{
    std::vector<DroppedItem> items;
    items.reserve(static_cast<std::size_t>(urls.size()));
    // toEncoded() keeps the percent-encoding, so a space in a file name is handed on as "%20".
    for (const auto& url : urls)
        items.push_back(
            { .isFileUrl = url.isLocalFile() || url.scheme() == QLatin1String("file"), .data = url.toEncoded() });
    return operations_.acceptDrop(std::move(items), static_cast<vellisto::Route>(lastRoute_));
}

void SenderModel::chooseItem(Route route)
{
    // Set before the operation starts and whatever becomes of it, so a later drop takes this route
    // too.
    setLastRoute(route);
    operations_.chooseItem(static_cast<vellisto::Route>(route));
}

void SenderModel::installAction()
{
    operations_.installAction();
}

void SenderModel::removeAction()
{
    operations_.removeAction();
}
void SenderModel::showPairing()
{
    operations_.showPairing();
}
void SenderModel::showSetup()
{
    operations_.showSetup();
}
void SenderModel::retry()
{
    operations_.retry();
}
void SenderModel::stop()
{
    operations_.stop();
}

void SenderModel::choose(int targetIndex)
{
    // targets() is empty outside the choosing step, so a late click is dropped here.
    if (targetIndex >= 0 && targetIndex < targets().size())
        operations_.choose(targetIndex);
}

void SenderModel::chooseSeveral(const QList<int>& targetIndices)
{
    std::vector<int> chosen;
    for (int index : targetIndices) {
        // The order of the choice is kept and repeats are dropped: with three targets, 2, 0, 2, 5
        // becomes 2, 0.
        if (index >= 0 && index < targets().size() && std::find(chosen.begin(), chosen.end(), index) == chosen.end())
            chosen.push_back(index);
    }
    if (!chosen.empty())
        operations_.chooseSeveral(std::move(chosen));
}

void SenderModel::copyCode()
{
    if (!state_.step.is<vellisto::Step::pairing>())
        return;
    const auto code = pairingCode();
    auto* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        operations_.setCodeCopied(false);
        return;
    }
    // Emptied first, so that the read-back below cannot match a code left by an earlier copy.
    clipboard->clear();
    clipboard->setText(code);
    // The clipboard reports no result of its own; reading the text back tells whether it holds it.
    operations_.setCodeCopied(clipboard->text() == code);
}

void SenderModel::closeWindow()
{
    if (window_)
        window_->close();
}

} // namespace vellisto
