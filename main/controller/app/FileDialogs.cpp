/*
 * Runs one file dialog at a time, trying the backends in order until one can show it.
 * FileDialogs::run hands a backend a callback: unavailable moves on to the next index, while
 * chosen and cancelled go to end, which remembers the folder, clears the shown state and calls the
 * completion. PanelDialog and NativeDialogHost turn their window's answers into a DialogEnd. The
 * native host talks to QML by signals and needs opened to be called while requested is being
 * handled.
 */
#include "FileDialogs.h"

#include <QMetaObject>

#include <system_error>

namespace vellisto {

namespace fs = std::filesystem;

namespace {

    // The error_code overload does not throw for a missing or unreadable path; such a path is
    // simply no folder.
    bool isFolder(const fs::path& path)
    {
        std::error_code error;
        return !path.empty() && fs::is_directory(path, error);
    }

    QUrl fileUrl(const fs::path& path)
    {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    }

} // namespace

FileDialogs::FileDialogs(std::vector<DialogBackend*> backends, places::Environment environment, QObject* parent)
    : QObject(parent)
    , backends_(std::move(backends))
    , environment_(std::move(environment))
{
}

// The remembered folder is checked on each call, as it may have been removed since it was stored.
fs::path FileDialogs::chooseFolder() const
{
    return isFolder(lastChosen_) ? lastChosen_ : places::documentsFolder(environment_);
}

fs::path FileDialogs::saveFolder() const
{
    return isFolder(lastSaved_) ? lastSaved_ : places::documentsFolder(environment_);
}

bool FileDialogs::choose(QString acceptLabel, Completion done)
{
    if (shown_)
        return false;
    DialogRequest request;
    request.kind = nextChoice_ == Folder ? DialogRequest::Kind::folder : DialogRequest::Kind::book;
    // Copied before the next line moves the label away.
    request.title = acceptLabel;
    request.acceptLabel = std::move(acceptLabel);
    request.folder = chooseFolder();
    run(std::move(request), 0, std::move(done));
    return true;
}

bool FileDialogs::save(QString acceptLabel, QString suggestedName, Completion done)
{
    if (shown_)
        return false;
    DialogRequest request;
    request.kind = DialogRequest::Kind::save;
    request.title = acceptLabel;
    request.acceptLabel = std::move(acceptLabel);
    request.folder = saveFolder();
    request.suggestedName = std::move(suggestedName);
    run(std::move(request), 0, std::move(done));
    return true;
}

// Calls itself with the next index on each unavailable result: with three backends that all
// decline, it runs with 0, 1, 2 and then 3, which ends the request.
void FileDialogs::run(DialogRequest request, std::size_t backend, Completion done)
{
    if (backend >= backends_.size()) { // nothing can show it: as if the user declined
        end(request, std::nullopt, done);
        return;
    }
    if (!shown_) {
        // Set at the first backend and kept through the fallbacks, so shownChanged is emitted once
        // for the whole search.
        shown_ = true;
        emit shownChanged();
    }
    auto* way = backends_[backend];
    way->show(request,
        [this, alive = std::weak_ptr<bool>(alive_), request, backend, done = std::move(done)](DialogEnd result) {
            // Backends outlive this object, so a late answer must be dropped before it touches a
            // member; the completion is then not called.
            if (alive.expired())
                return;
            switch (result.how) {
            case DialogEnd::How::unavailable:
                run(request, backend + 1, done);
                return;
            case DialogEnd::How::cancelled:
                end(request, std::nullopt, done);
                return;
            case DialogEnd::How::chosen:
                end(request, std::move(result.path), done);
                return;
            }
        });
}

void FileDialogs::end(const DialogRequest& request, std::optional<fs::path> chosen, const Completion& done)
{
    // Cancelling leaves both remembered folders as they were. Choosing books/a.epub stores books;
    // choosing the folder books stores books itself.
    if (chosen) {
        auto& last = request.kind == DialogRequest::Kind::save ? lastSaved_ : lastChosen_;
        // A folder that was chosen is where the next choice starts; for a file, the folder it is in.
        last = request.kind == DialogRequest::Kind::folder && isFolder(*chosen) ? *chosen : chosen->parent_path();
    }
    // Reset after every dialog, even a save or a cancelled one, so a folder choice has to be
    // prepared each time.
    nextChoice_ = Book;
    // The dialog is gone before its result is acted on, so the action sees no sheet.
    if (shown_) {
        shown_ = false;
        emit shownChanged();
    }
    // The shown state is already cleared, so the completion may ask for another dialog.
    if (done)
        done(std::move(chosen));
}

void PanelDialog::show(const DialogRequest& request, Done done)
{
    panels_.setStartFolder(fileUrl(request.folder));
    auto answer = [done](std::optional<fs::path> chosen) {
        if (chosen)
            done({ DialogEnd::How::chosen, std::move(*chosen) });
        else
            done({ DialogEnd::How::cancelled, {} });
    };
    // Book and folder requests both use open; a false return is passed on as unavailable.
    const bool shown = request.kind == DialogRequest::Kind::save
        ? panels_.save(request.acceptLabel, request.suggestedName, answer)
        : panels_.open(request.acceptLabel, answer);
    if (!shown)
        done({ DialogEnd::How::unavailable, {} });
}

QUrl NativeDialogHost::suggestedFile() const
{
    if (request_.suggestedName.isEmpty())
        return {};
    return fileUrl(request_.folder / request_.suggestedName.toStdString());
}

void NativeDialogHost::show(const DialogRequest& request, Done done)
{
    // A request still waiting for its answer also makes the host unavailable, so its callback is
    // not overwritten.
    if (!present_ || done_) {
        done({ DialogEnd::How::unavailable, {} });
        return;
    }
    request_ = request;
    switch (request.kind) {
    case DialogRequest::Kind::book:
        kind_ = OpenBook;
        break;
    case DialogRequest::Kind::folder:
        kind_ = OpenFolder;
        break;
    case DialogRequest::Kind::save:
        kind_ = SaveFile;
        break;
    }
    // Stored before the signals, because the window may answer while they are being emitted.
    done_ = std::move(done);
    opened_ = false;
    emit requestChanged();
    emit requested();
    // A window that did not open a dialog for the request has none of this kind.
    if (done_ && !opened_)
        end({ DialogEnd::How::unavailable, {} });
}

bool NativeDialogHost::drawnInWindow(const QObject* dialog)
{
    // Qt's stand-in is a helper of its own, made as the dialog's child; a platform's native
    // helper is the platform theme's and is not.
    if (dialog == nullptr)
        return true;
    for (const auto* child : dialog->findChildren<QObject*>(Qt::FindDirectChildrenOnly)) {
        // Both tests are needed: the base class finds a dialog helper, the name prefix tells Qt
        // Quick's own from a platform theme's.
        if (child->inherits("QPlatformDialogHelper")
            && QLatin1String(child->metaObject()->className()).startsWith(QLatin1String("QQuickPlatform")))
            return true;
    }
    return false;
}

void NativeDialogHost::opened(QObject* dialog)
{
    if (!done_)
        return;
    opened_ = true;
    if (drawnInWindow(dialog) || !dialog->property("visible").toBool()) {
        // Taken out before dismiss, so a rejected call caused by the closing finds no request and
        // is not reported as the user cancelling.
        auto done = std::exchange(done_, nullptr);
        emit dismiss();
        done({ DialogEnd::How::unavailable, {} });
    }
}

void NativeDialogHost::accepted(const QUrl& url)
{
    // The result is a filesystem path, so a URL that is not a local file ends as cancelled.
    if (!url.isLocalFile()) {
        end({ DialogEnd::How::cancelled, {} });
        return;
    }
    end({ DialogEnd::How::chosen, fs::path(url.toLocalFile().toStdString()) });
}

void NativeDialogHost::rejected()
{
    end({ DialogEnd::How::cancelled, {} });
}

void NativeDialogHost::end(DialogEnd result)
{
    // Emptying done_ first lets one request end once, and lets its callback start the next; a
    // second answer does nothing.
    if (auto done = std::exchange(done_, nullptr))
        done(std::move(result));
}

} // namespace vellisto
