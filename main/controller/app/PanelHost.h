#pragma once

#include "UserPlaces.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace vellisto {

// The window's own file panel, for where the desktop's dialogs cannot be shown: an open panel
// that takes a folder, an EPUB or a PDF in one choice, or a save panel. The window draws it while
// `shown`; one panel at a time. Its side list holds the user's places.
class PanelHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the panels")

public:
    enum Mode {
        OpenItem, // a folder, an EPUB or a PDF
        SaveFile,
    };
    Q_ENUM(Mode)

    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(Mode mode READ mode NOTIFY changed)
    Q_PROPERTY(QString prompt READ prompt NOTIFY changed)
    Q_PROPERTY(QString suggestedName READ suggestedName NOTIFY changed)
    Q_PROPERTY(QUrl startFolder READ startFolder NOTIFY changed)
    // The side list: {name, url} for home, the XDG user folders and the GTK bookmarks.
    Q_PROPERTY(QVariantList places READ places NOTIFY changed)

    using Completion = std::function<void(std::optional<std::filesystem::path>)>;

    explicit PanelHost(QObject* parent = nullptr);

    // Both return false, and never call `done`, when a panel is already shown.
    bool open(QString prompt, Completion done);
    bool save(QString prompt, QString suggestedName, Completion done);

    bool shown() const { return done_ != nullptr; }
    Mode mode() const { return mode_; }
    QString prompt() const { return prompt_; }
    QString suggestedName() const { return suggestedName_; }
    QUrl startFolder() const { return startFolder_; }
    void setStartFolder(const QUrl& folder) { startFolder_ = folder; }
    QVariantList places() const { return places_; }
    // Whose places the panel lists (this process's user unless set).
    void setEnvironment(places::Environment environment) { environment_ = std::move(environment); }

    // The panel's end: one chosen local file or folder, or nothing.
    Q_INVOKABLE void finish(const QUrl& url);
    Q_INVOKABLE void cancel();

    // For the save panel's question before it replaces a file.
    Q_INVOKABLE bool exists(const QUrl& url) const;
    // What the panel lists: folders always, books only when opening.
    Q_INVOKABLE bool isBook(const QUrl& url) const;
    Q_INVOKABLE bool isFolder(const QUrl& url) const;
    // A path typed into the panel ("~/Books", "/srv/books", or one relative to `folder`) as a
    // file URL; an empty URL when it names nothing there is.
    Q_INVOKABLE QUrl typedLocation(const QString& typed, const QUrl& folder) const;

signals:
    void changed();

private:
    void end(std::optional<std::filesystem::path> result);

    Mode mode_ = OpenItem;
    QString prompt_;
    QString suggestedName_;
    QUrl startFolder_;
    QVariantList places_;
    places::Environment environment_ = places::Environment::current();
    Completion done_;
    void refreshPlaces();
};

} // namespace vellisto
