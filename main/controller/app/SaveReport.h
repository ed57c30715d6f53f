#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace vellisto {

// Shows a saved file to the user.
class FileManager {
public:
    virtual ~FileManager() = default;
    virtual void showItem(const std::filesystem::path& file) = 0;
};

// The desktop's file manager: org.freedesktop.FileManager1.ShowItems selects the file in its
// folder; where no file manager answers on the bus, the folder is opened the desktop's way
// (`openFolder`, QDesktopServices::openUrl unless given).
class DesktopFileManager final : public QObject, public FileManager {
    Q_OBJECT
public:
    using OpenFolder = std::function<bool(const QUrl& folder)>;
    explicit DesktopFileManager(QDBusConnection bus, OpenFolder openFolder = {}, QObject* parent = nullptr);
    void showItem(const std::filesystem::path& file) override;

private:
    QDBusConnection bus_;
    OpenFolder openFolder_;
};

// The save of a package as the window shows it: progress while the copy runs, then the saved
// file's name and folder. The copy reports from its own thread; the window reads on the GUI
// thread.
class SaveReport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the save report")

public:
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool saved READ saved NOTIFY changed)
    Q_PROPERTY(double copiedBytes READ copiedBytes NOTIFY changed)
    Q_PROPERTY(double totalBytes READ totalBytes NOTIFY changed)
    Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
    Q_PROPERTY(QString folder READ folder NOTIFY changed)

    explicit SaveReport(FileManager* fileManager = nullptr, QObject* parent = nullptr);
    void setFileManager(FileManager* fileManager) { fileManager_ = fileManager; }

    // GUI thread.
    void clear();
    void began(const std::filesystem::path& to, std::int64_t total);
    void progressed(std::int64_t copied);
    void ended(bool saved);

    // Any thread: the same, delivered to the GUI thread in order.
    void postBegan(const std::filesystem::path& to, std::int64_t total);
    void postProgressed(std::int64_t copied);
    void postEnded(bool saved);

    bool saving() const { return saving_; }
    bool saved() const { return saved_; }
    double copiedBytes() const { return static_cast<double>(copied_); }
    double totalBytes() const { return static_cast<double>(total_); }
    QString fileName() const;
    QString folder() const;
    const std::filesystem::path& file() const { return file_; }

    // Shows the saved file in the file manager.
    Q_INVOKABLE void showInFileManager();

signals:
    void changed();

private:
    FileManager* fileManager_;
    std::filesystem::path file_;
    std::int64_t copied_ = 0;
    std::int64_t total_ = 0;
    bool saving_ = false;
    bool saved_ = false;
};

} // namespace vellisto
