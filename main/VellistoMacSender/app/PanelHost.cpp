#include "PanelHost.h"

#include <QDir>

#include <sys/stat.h>

namespace vellisto {

PanelHost::PanelHost(QObject* parent) : QObject(parent), startFolder_(QUrl::fromLocalFile(QDir::homePath())) { }

bool PanelHost::open(QString prompt, Completion done)
{
    if (shown())
        return false;
    mode_ = OpenItem;
    prompt_ = std::move(prompt);
    suggestedName_.clear();
    done_ = std::move(done);
    emit changed();
    return true;
}

bool PanelHost::save(QString prompt, QString suggestedName, Completion done)
{
    if (shown())
        return false;
    mode_ = SaveFile;
    prompt_ = std::move(prompt);
    suggestedName_ = std::move(suggestedName);
    done_ = std::move(done);
    emit changed();
    return true;
}

void PanelHost::finish(const QUrl& url)
{
    // An empty or remote URL counts as a cancel. Existence is not checked, since a save may name a
    // new file.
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

// A second finish() or cancel() finds no callback and does nothing. As the callback is cleared
// before it runs, it can itself open the next panel.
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
    // lstat() does not follow links, so a dangling link counts as existing too.
    struct stat status { };
    return url.isLocalFile() && ::lstat(url.toLocalFile().toStdString().c_str(), &status) == 0;
}

bool PanelHost::isBook(const QUrl& url) const
{
    const auto name = url.fileName();
    return name.endsWith(QLatin1String(".epub"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive);
}

} // namespace vellisto
