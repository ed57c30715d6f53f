#pragma once

#include "PanelHost.h"
#include "UserPlaces.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vellisto {

// What a file dialog is asked for.
struct DialogRequest {
    enum class Kind {
        book, // one EPUB or PDF
        folder, // one folder
        save, // a place for a new file; the dialog asks before it replaces one
    };
    Kind kind = Kind::book;
    QString title;
    QString acceptLabel;
    std::filesystem::path folder; // where it opens
    QString suggestedName; // with `save`
};

// How a file dialog ended.
struct DialogEnd {
    enum class How {
        chosen,
        cancelled,
        unavailable, // this kind of dialog cannot be shown here; nothing was shown to the user
    };
    How how = How::cancelled;
    std::filesystem::path path; // with `chosen`
};

// One way of showing the desktop's file dialogs. `show` ends exactly once, on the GUI thread,
// possibly before it returns.
class DialogBackend {
public:
    using Done = std::function<void(DialogEnd)>;
    virtual ~DialogBackend() = default;
    virtual void show(const DialogRequest& request, Done done) = 0;
};

// The window's file dialogs: each request goes to the first way that can show it (the desktop
// portal, then Qt's native dialogs, then the window's own panel). Choosing starts in the last
// folder chosen (in this run or, through SessionMemory, an earlier one), or in the user's
// Documents folder; saving in the last folder saved to, or there too. One dialog at a time.
class FileDialogs : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the dialogs")

public:
    enum Choice {
        Book,
        Folder,
    };
    Q_ENUM(Choice)

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

    using Completion = std::function<void(std::optional<std::filesystem::path>)>;

    // `backends` in the order they are tried; they must outlive this object.
    FileDialogs(std::vector<DialogBackend*> backends, places::Environment environment, QObject* parent = nullptr);

    // What the next `choose` asks for: the window's choose buttons say so before they ask the
    // controller to choose.
    Q_INVOKABLE void prepareChoice(Choice choice) { nextChoice_ = choice; }

    // Both return false, and never call `done`, while a dialog is shown.
    bool choose(QString acceptLabel, Completion done);
    bool save(QString acceptLabel, QString suggestedName, Completion done);

    bool shown() const { return shown_; }
    std::filesystem::path chooseFolder() const;
    std::filesystem::path saveFolder() const;
    // The last folders chosen from and saved to (empty: none yet); set from an earlier run.
    const std::filesystem::path& lastChosen() const { return lastChosen_; }
    const std::filesystem::path& lastSaved() const { return lastSaved_; }
    void setLastFolders(std::filesystem::path chosen, std::filesystem::path saved)
    {
        lastChosen_ = std::move(chosen);
        lastSaved_ = std::move(saved);
    }

signals:
    void shownChanged();

private:
    void run(DialogRequest request, std::size_t backend, Completion done);
    void end(const DialogRequest& request, std::optional<std::filesystem::path> chosen, const Completion& done);

    std::vector<DialogBackend*> backends_;
    places::Environment environment_;
    Choice nextChoice_ = Book;
    bool shown_ = false;
    std::filesystem::path lastChosen_;
    std::filesystem::path lastSaved_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The window's own panel (FilePanel.qml), for where no native dialog can be shown; it takes a
// book or a folder in one choice and is always available.
class PanelDialog final : public DialogBackend {
public:
    explicit PanelDialog(PanelHost& panels) : panels_(panels) { }
    void show(const DialogRequest& request, Done done) override;

private:
    PanelHost& panels_;
};

// Qt's native dialogs, shown by the window's QML (NativeDialogs.qml) on request. Where Qt has no
// native dialog it would draw its own inside the window; that counts as unavailable, and the
// dialog is closed again before it is ever painted.
class NativeDialogHost : public QObject, public DialogBackend {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the dialogs")

public:
    enum Kind {
        OpenBook,
        OpenFolder,
        SaveFile,
    };
    Q_ENUM(Kind)

    Q_PROPERTY(Kind kind READ kind NOTIFY requestChanged)
    Q_PROPERTY(QString title READ title NOTIFY requestChanged)
    Q_PROPERTY(QString acceptLabel READ acceptLabel NOTIFY requestChanged)
    Q_PROPERTY(QUrl folder READ folder NOTIFY requestChanged)
    Q_PROPERTY(QUrl suggestedFile READ suggestedFile NOTIFY requestChanged)

    explicit NativeDialogHost(QObject* parent = nullptr) : QObject(parent) { }

    void show(const DialogRequest& request, Done done) override;

    Kind kind() const { return kind_; }
    QString title() const { return request_.title; }
    QString acceptLabel() const { return request_.acceptLabel; }
    QUrl folder() const { return QUrl::fromLocalFile(QString::fromStdString(request_.folder.string())); }
    QUrl suggestedFile() const;

    // The window's part: `opened` right after it opened the dialog (which tells whether it is a
    // native one), then `accepted` or `rejected`.
    Q_INVOKABLE void opened(QObject* dialog);
    Q_INVOKABLE void accepted(const QUrl& url);
    Q_INVOKABLE void rejected();
    // The window has loaded its dialogs; until then every request is unavailable.
    Q_INVOKABLE void attach() { present_ = true; }

    // Whether the dialog object is Qt's stand-in drawn inside the window rather than the
    // desktop's own.
    static bool drawnInWindow(const QObject* dialog);

signals:
    void requested();
    void requestChanged();
    // Asks the window to close the dialog it showed (without an answer).
    void dismiss();

private:
    void end(DialogEnd result);

    DialogRequest request_;
    Kind kind_ = OpenBook;
    Done done_;
    bool present_ = false;
    bool opened_ = false;
};

} // namespace vellisto
