/*
 * Keeps the state of one file panel and hands its result to whoever asked for it. Opening or
 * saving stores a completion, and its presence is what makes the panel count as shown; finishing
 * and cancelling both clear it and then call it, once. The remaining methods answer the panel's
 * questions about paths on disk.
 */
#include "PanelHost.h"

#include <QDir>
#include <QVariantMap>

#include "platform/Localization.h"

#include <sys/stat.h>

namespace vellisto {

PanelHost::PanelHost(QObject* parent) : QObject(parent), startFolder_(QUrl::fromLocalFile(QDir::homePath())) { }

bool PanelHost::open(QString prompt, Completion done)
{
    if (shown())
        return false;
    mode_ = OpenItem;
    refreshPlaces();
    prompt_ = std::move(prompt);
    // Clears what an earlier save panel may have left.
    suggestedName_.clear();
    done_ = std::move(done);
    // One signal serves all the properties, so it comes after the last of them is set.
    emit changed();
    return true;
}

bool PanelHost::save(QString prompt, QString suggestedName, Completion done)
{
    if (shown())
        return false;
    mode_ = SaveFile;
    refreshPlaces();
    prompt_ = std::move(prompt);
    suggestedName_ = std::move(suggestedName);
    done_ = std::move(done);
    emit changed();
    return true;
}

void PanelHost::finish(const QUrl& url)
{
    // An empty or remote URL counts as a cancel.
    if (!url.isLocalFile()) {
        end(std::nullopt);
        return;
    }
    end(std::filesystem::path(url.toLocalFile().toStdString()));
}

void PanelHost::cancel()
{
    end(std::nullopt);
}

// Emptying `done_` first makes a second finish or cancel do nothing, and lets the completion open
// another panel at once.
void PanelHost::end(std::optional<std::filesystem::path> result)
{
    if (!done_)
        return;
    // The panel is gone before its result is acted on, so the action sees no sheet.
    auto done = std::exchange(done_, nullptr);
    emit changed();
    done(std::move(result));
}

bool PanelHost::exists(const QUrl& url) const
{
    struct stat status { };
    // lstat doesn't follow links, so a dangling link counts as an existing name.
    return url.isLocalFile() && ::lstat(url.toLocalFile().toStdString().c_str(), &status) == 0;
}

bool PanelHost::isBook(const QUrl& url) const
{
    const auto name = url.fileName();
    return name.endsWith(QLatin1String(".epub"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
}

} // namespace vellisto

namespace vellisto {

void PanelHost::refreshPlaces()
{
    places_.clear();
    for (const auto& place : places::userPlaces(environment_)) {
        // A place without a name is listed as "Home", localized.
        const auto name = place.name.empty() ? localized("Home", LocalizationTable::sender) : place.name;
        places_.push_back(QVariantMap {
            { QStringLiteral("name"), QString::fromStdString(name) },
            { QStringLiteral("url"), QUrl::fromLocalFile(QString::fromStdString(place.path.string())) },
        });
    }
}

bool PanelHost::isFolder(const QUrl& url) const
{
    // stat follows links, so a link to a folder is a folder.
    struct stat status { };
    return url.isLocalFile() && ::stat(url.toLocalFile().toStdString().c_str(), &status) == 0
        && S_ISDIR(status.st_mode);
}

// With home "/home/user", "~/Books" becomes "/home/user/Books"; "Books" is looked up under
// `folder`.
QUrl PanelHost::typedLocation(const QString& typed, const QUrl& folder) const
{
    QString path = typed.trimmed();
    if (path.isEmpty())
        return {};
    if (path.startsWith(QLatin1String("file://")))
        path = QUrl(path).toLocalFile();
    else if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QString::fromStdString(environment_.home.string()) + path.mid(1);
    else if (!path.startsWith(QLatin1Char('/')))
        path = folder.toLocalFile() + QLatin1Char('/') + path;
    if (path.isEmpty())
        return {};
    const auto url = QUrl::fromLocalFile(QDir::cleanPath(path));
    struct stat status { };
    if (::stat(url.toLocalFile().toStdString().c_str(), &status) != 0)
        return {};
    // A save panel accepts just folders here; an open panel also takes a regular file with a
    // book's extension.
    if (S_ISDIR(status.st_mode) || (mode_ == OpenItem && S_ISREG(status.st_mode) && isBook(url)))
        return url;
    return {};
}

} // namespace vellisto
