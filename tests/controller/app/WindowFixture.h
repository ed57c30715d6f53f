#pragma once

// The real window, loaded offscreen over a model whose state each test sets, with operations
// that record what the window called.

#include "Eventually.h"
#include "FileDialogs.h"
#include "PanelHost.h"
#include "SaveReport.h"
#include "SenderApplication.h"
#include "SenderModel.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vellisto::testing {

class RecordingOperations final : public SenderOperations {
public:
    std::vector<std::string> calls;
    SenderModel* model = nullptr;
    bool dropResult = true;
    std::vector<DroppedItem> dropped;

    bool acceptDrop(std::vector<DroppedItem> items, Route route) override
    {
        calls.push_back(route == Route::packageFile ? "acceptDrop(packageFile)" : "acceptDrop(localNetwork)");
        dropped = std::move(items);
        return dropResult;
    }
    void chooseItem(Route route) override
    {
        calls.push_back(route == Route::packageFile ? "chooseItem(packageFile)" : "chooseItem(localNetwork)");
    }
    void installAction() override { calls.push_back("installAction"); }
    void removeAction() override { calls.push_back("removeAction"); }
    void showPairing() override { calls.push_back("showPairing"); }
    void showSetup() override { calls.push_back("showSetup"); }
    void retry() override { calls.push_back("retry"); }
    void choose(int index) override { calls.push_back("choose(" + std::to_string(index) + ")"); }
    void chooseSeveral(std::vector<int> indices) override
    {
        std::string call = "chooseSeveral(";
        for (std::size_t i = 0; i < indices.size(); ++i)
            call += (i == 0 ? "" : ",") + std::to_string(indices[i]);
        calls.push_back(call + ")");
    }
    void stop() override { calls.push_back("stop"); }
    void setCodeCopied(bool copied) override
    {
        calls.push_back(copied ? "setCodeCopied(true)" : "setCodeCopied(false)");
        auto state = model->state();
        state.codeCopied = copied;
        model->setState(state);
    }
    void setShowsAdvanced(bool expanded) override
    {
        calls.push_back(expanded ? "setShowsAdvanced(true)" : "setShowsAdvanced(false)");
        auto state = model->state();
        state.showsAdvanced = expanded;
        model->setState(state);
    }
};

// Records the files it was asked to show.
class RecordingFileManager final : public FileManager {
public:
    std::vector<std::filesystem::path> shown;
    void showItem(const std::filesystem::path& file) override { shown.push_back(file); }
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest() : model(operations, QStringLiteral("Send to Tarnquill"))
    {
        operations.model = &model;
        addImageProviders(engine);
        engine.setInitialProperties({
            { QStringLiteral("sender"), QVariant::fromValue(&model) },
            { QStringLiteral("panels"), QVariant::fromValue(&panels) },
            { QStringLiteral("nativeDialogs"), QVariant::fromValue(&nativeDialogs) },
            { QStringLiteral("fileDialogs"), QVariant::fromValue(&dialogs) },
            { QStringLiteral("saves"), QVariant::fromValue(&saves) },
        });
        engine.load(QUrl(QStringLiteral("qrc:/TarnquillSender/Main.qml")));
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        if (window) {
            // Tall enough for every screen; the application's window follows its content instead.
            window->resize(532, 1000);
            window->show();
            model.setWindow(window);
            (void)QTest::qWaitForWindowExposed(window, hungAfterMs);
        }
    }

    void SetUp() override { ASSERT_NE(window, nullptr) << "the window did not load"; }

    void show(SenderState state)
    {
        model.setState(std::move(state));
        settle();
    }

    // Lets bindings, loaders and layouts catch up. Grabbing a frame polishes every layout at once,
    // however busy the machine is.
    void settle(QQuickWindow* which = nullptr)
    {
        auto* target = which != nullptr ? which : window;
        for (int i = 0; i < 2; ++i) {
            QCoreApplication::processEvents();
            if (target->isVisible())
                (void)target->grabWindow();
            QTest::qWait(5);
        }
    }

    // The visible item with this object name, or null. Walks the visual tree, which also holds
    // the items that loaders and repeaters make.
    QQuickItem* find(const char* name) const
    {
        const auto all = findAll(name);
        return all.empty() ? nullptr : all.front();
    }
    std::vector<QQuickItem*> findAll(const char* name) const
    {
        std::vector<QQuickItem*> found;
        walk(window->contentItem(), QString::fromLatin1(name), found);
        return found;
    }
    static std::string textOf(const QQuickItem* item)
    {
        auto text = item->property("text");
        if (!text.isValid()) // a label with an icon keeps its text in a child
            text = item->findChild<QObject*>(QStringLiteral("text"))->property("text");
        return text.toString().toStdString();
    }
    // Every visible text on the window, in tree order.
    std::vector<std::string> visibleTexts() const
    {
        std::vector<std::string> texts;
        collect(window->contentItem(), texts);
        return texts;
    }
    bool showsText(const std::string& text) const
    {
        const auto texts = visibleTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    void click(QQuickItem* item)
    {
        ASSERT_NE(item, nullptr);
        const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
        settle();
    }

    RecordingOperations operations;
    SenderModel model;
    PanelHost panels;
    // The window's dialogs as the application has them, without the portal: Qt's dialogs, then
    // the window's own panel.
    NativeDialogHost nativeDialogs;
    PanelDialog panelDialog { panels };
    FileDialogs dialogs { { &nativeDialogs, &panelDialog }, places::Environment::current() };
    RecordingFileManager files;
    SaveReport saves { &files };
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;

private:
    static void walk(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& found)
    {
        if (!item->isVisible())
            return;
        if (item->objectName() == name)
            found.push_back(item);
        for (auto* child : item->childItems())
            walk(child, name, found);
    }
    static void collect(QQuickItem* item, std::vector<std::string>& texts)
    {
        if (!item->isVisible())
            return;
        const auto* meta = item->metaObject();
        if (meta->indexOfProperty("text") >= 0 && item->inherits("QQuickText"))
            texts.push_back(item->property("text").toString().toStdString());
        if (meta->indexOfProperty("text") >= 0 && item->inherits("QQuickTextEdit"))
            texts.push_back(item->property("text").toString().toStdString());
        for (auto* child : item->childItems())
            collect(child, texts);
    }
};

namespace detail {
    template<std::size_t... index> Step stepOf(std::size_t kind, std::index_sequence<index...>)
    {
        Step step;
        // The fold stops at the matching case; its value is not needed.
        static_cast<void>(
            ((kind == index ? (step = std::variant_alternative_t<index, Step::Value> {}, true) : false) || ...));
        return step;
    }
} // namespace detail

// The step the window names `kind`, its case without data (a pairing without a code, a choice
// among no devices).
inline Step stepOf(SenderModel::Step kind)
{
    return detail::stepOf(static_cast<std::size_t>(kind), std::make_index_sequence<std::variant_size_v<Step::Value>>());
}

inline SenderState stateAt(SenderModel::Step step)
{
    SenderState state;
    state.step = stepOf(step);
    return state;
}

// Devices found on the local network, by their names.
inline std::vector<Target> devices(std::initializer_list<const char*> names)
{
    std::vector<Target> targets;
    for (const auto* name : names) {
        ServiceEndpoint endpoint;
        endpoint.name = name;
        targets.push_back({ endpoint });
    }
    return targets;
}

} // namespace vellisto::testing
