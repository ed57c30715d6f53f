// What a screen reader finds on each screen: the window's AT-SPI tree, read by pyatspi from the
// accessibility bus of a private D-Bus session under a virtual display (accessibility-tree.sh
// starts both). Only what is shown is there, the title is a heading, and progress is a progress
// bar with its value.
#include "WindowFixture.h"

#include "AccessibleProgress.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <optional>
#include <string_view>

namespace vellisto::testing {
namespace {

    using Step = SenderModel::Step;

    // One accessible object as the reader printed it. The two optionals stay empty when the reader
    // gave no number, so a missing value is not mistaken for a real 0.
    struct Node {
        int depth = 0;
        std::string role;
        std::string name;
        bool showing = false;
        std::optional<double> value;
        std::optional<double> maximum;
    };

    // Adds an outside view to the window fixture: tree() takes a fresh snapshot on each call, and
    // describe() turns a snapshot into text for failure messages.
    class AccessibilityTest : public WindowTest {
    protected:
        // Before the window loads, as the application does, so its first screen is read the same way.
        static void SetUpTestSuite() { installAccessibleProgress(); }

        // The tree as it stands, read by another process while this one keeps answering it.
        std::vector<Node> tree()
        {
            QProcess reader;
            reader.start(QStringLiteral("/usr/bin/python3"),
                { QStringLiteral(VELLISTO_SOURCE_DIR "/tests/controller/app/accessibility-tree.py"),
                    QString::number(QCoreApplication::applicationPid()) });
            // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
            // that returns a value. After a failure the function goes on and returns whatever was
            // parsed, perhaps nothing, so callers check the size themselves.
            EXPECT_TRUE(reader.waitForStarted(hungAfterMs));
            // qWaitFor keeps this process's event loop running. The reader asks this very process
            // for its tree, so a blocking wait such as waitForFinished would leave those requests
            // unanswered until the time ran out.
            EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000));
            EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
            std::vector<Node> nodes;
            // The output is one JSON object per line, and the final newline leaves an empty last
            // piece, which is skipped. A line that is not JSON parses to an empty object and
            // becomes a node with no role or name that is not showing, which the checks below then
            // report.
            for (const auto& line : reader.readAllStandardOutput().split('\n')) {
                if (line.isEmpty())
                    continue;
                const auto object = QJsonDocument::fromJson(line).object();
                Node node;
                node.depth = object.value(QStringLiteral("depth")).toInt();
                node.role = object.value(QStringLiteral("role")).toString().toStdString();
                node.name = object.value(QStringLiteral("name")).toString().toStdString();
                node.showing = object.value(QStringLiteral("showing")).toBool();
                if (object.contains(QStringLiteral("value")))
                    node.value = object.value(QStringLiteral("value")).toDouble();
                if (object.contains(QStringLiteral("maximum")))
                    node.maximum = object.value(QStringLiteral("maximum")).toDouble();
                nodes.push_back(node);
            }
            return nodes;
        }
        // Indents by two spaces per level. A bar at depth 2 reads: progress bar "Sending book 2 of
        // 5" value 50.000000 of 200.000000, after four spaces. A value without a maximum prints
        // "of -1.000000".
        static std::string describe(const std::vector<Node>& nodes)
        {
            std::string text;
            for (const auto& node : nodes)
                text += std::string(static_cast<std::size_t>(node.depth) * 2, ' ') + node.role + " \"" + node.name
                    + "\"" + (node.showing ? "" : " (not showing)")
                    + (node.value ? " value " + std::to_string(*node.value) + " of "
                                + std::to_string(node.maximum.value_or(-1))
                                  : "")
                    + "\n";
            return text;
        }
    };

    TEST_F(AccessibilityTest, OnlyWhatIsShownIsThereTheTitleIsAHeadingAndProgressHasItsValue)
    {
        // One screen and what its tree must hold. The headings are the complete list in tree
        // order, while present and absent name only the items that matter. Members with a default
        // may be left out of a case, and an unset progress means that numbers are not checked.
        struct Case {
            std::string_view name;
            SenderState state;
            std::vector<std::string> headings;
            std::vector<std::pair<std::string, std::string>> present = {}; // role, name
            std::vector<std::string> absent = {}; // names
            std::optional<std::pair<double, double>> progress = {}; // value, maximum
        };
        auto pairing = stateAt(Step::Pairing);
        // stateAt gives a pairing step without a code, so it is replaced by one that carries a
        // code. The full qualification is needed because Step alone means the model's enumeration
        // in this file.
        pairing.step = vellisto::Step::pairing { "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH" };
        auto discovering = stateAt(Step::Discovering);
        discovering.route = vellisto::Route::localNetwork;
        discovering.folderName = "Books";
        discovering.detail = "Looking for a paired device…";
        // The later states are copies, so route and folder name carry over, and only what differs
        // is set.
        auto sending = discovering;
        sending.step = stepOf(SenderModel::Sending);
        sending.detail = "Sending book 2 of 5";
        // The bar is expected to report these figures as they are, 50 of 200, not a fraction or a
        // percentage.
        sending.totalBytes = 200;
        sending.transferredBytes = 50;
        auto failed = discovering;
        failed.step = stepOf(SenderModel::Failed);
        failed.deviceName = "Anna’s iPad";
        failed.detail = "The connection was interrupted. Try sending again.";
        failed.pairingMayHelp = true;
        const Case cases[] = {
            { .name = "idle: work in general, no title yet",
                .state = stateAt(Step::Idle),
                .headings = {},
                .present = { { "progress bar", "Working…" } } },
            { .name = "setup: both routes, neither hidden",
                .state = stateAt(Step::Setup),
                .headings = { "Send books to Tarnquill" },
                .present = { { "push button", "Choose Folder or Book…" }, { "push button", "Pair a Device…" },
                    { "label", "Send over the local network" }, { "label", "Save a package file" },
                    { "push button", "Install File-Manager Entry" }, { "push button", "About Tarnquill Sender" } },
                .absent = { "Advanced", "File-manager entry installed", "Reinstall File-Manager Entry" } },
            { .name = "pairing",
                .state = pairing,
                .headings = { "Pair an iPhone or iPad" },
                .present
                = { { "image", "Pairing QR code" }, { "push button", "Copy Code" }, { "push button", "Show Code" } },
                .absent = { "Find Device" } },
            { .name = "discovering",
                .state = discovering,
                .headings = { "Local Network Transfer" },
                .present = { { "progress bar", "Looking for a paired device…" }, { "push button", "Stop" } } },
            { .name = "sending",
                .state = sending,
                .headings = { "Local Network Transfer" },
                .present = { { "progress bar", "Sending book 2 of 5" } },
                .progress = std::pair { 50.0, 200.0 } },
            { .name = "failed: the failure is a heading of its own",
                .state = failed,
                .headings = { "Local Network Transfer", "Couldn’t send to “Anna’s iPad”" },
                .present = { { "push button", "Send Again" }, { "push button", "Pair Device…" } },
                .absent = { "Stop" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts from the idle screen, so no screen is reached directly from the one
            // of the previous case.
            show(stateAt(Step::Idle));
            show(c.state);
            const auto nodes = tree();
            // The application, its window and at least one item. With an empty tree the loop below
            // and the absent names would pass without checking anything, so this ends the whole
            // test.
            ASSERT_GE(nodes.size(), 3U);
            // Attaches the tree to each failure reported in the rest of this pass.
            SCOPED_TRACE(describe(nodes));
            std::vector<std::string> headings;
            for (std::size_t i = 1; i < nodes.size(); ++i) { // below the application
                const auto& node = nodes[i];
                EXPECT_TRUE(node.showing) << node.role << " \"" << node.name << "\" is hidden on the window";
                // Containers that only arrange or divide may go unnamed; any other role needs a
                // name to be read out.
                const bool named = node.role != "panel" && node.role != "separator" && node.role != "filler";
                EXPECT_TRUE(!named || !node.name.empty()) << "an unnamed " << node.role;
                if (node.role == "heading")
                    headings.push_back(node.name);
                if (node.role == "frame") {
                    // The window's title, led by the work's progress while there is some.
                    EXPECT_TRUE(node.name == "Tarnquill Sender" || node.name.ends_with("% – Tarnquill Sender"))
                        << "a panel or window that is not shown: " << node.name;
                }
                // Checks a bar only if one is met; that there is one is demanded by the case's
                // present list. An empty optional never equals a number, so a bar without a value
                // fails here.
                if (node.role == "progress bar" && c.progress) {
                    EXPECT_EQ(node.value, c.progress->first);
                    EXPECT_EQ(node.maximum, c.progress->second);
                }
            }
            // Compares the whole list, so an extra, missing or reordered heading fails. For the
            // idle case any heading at all is a failure.
            EXPECT_EQ(headings, c.headings);
            // Matches by name whatever the role, so an absent name may not turn up as a button, a
            // label or anything else.
            const auto has = [&](const std::string& name) {
                return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name == name; });
            };
            for (const auto& wanted : c.present) {
                // Named copies: a lambda cannot capture a structured binding everywhere.
                const auto role = std::get<0>(wanted);
                const auto name = std::get<1>(wanted);
                // Role and name must meet on the same node: a label called "Stop" does not stand
                // in for the button.
                EXPECT_TRUE(std::any_of(
                    nodes.begin(), nodes.end(), [&](const Node& n) { return n.role == role && n.name == name; }))
                    << role << " \"" << name << "\"";
            }
            for (const auto& name : c.absent)
                EXPECT_FALSE(has(name)) << name;
        }
    }

    TEST_F(AccessibilityTest, AnOpenPanelIsThereAndGoneOnceClosed)
    {
        show(stateAt(Step::Setup));
        // Starts the reader anew on each call and counts the nodes at depth 1, directly below the
        // application at depth 0.
        const auto frames = [&] { // the application's windows
            int count = 0;
            for (const auto& node : tree())
                count += node.depth == 1 ? 1 : 0;
            return count;
        };
        EXPECT_EQ(frames(), 1);
        // The counts that follow mean nothing unless the panel opened, hence ASSERT. The answer is
        // ignored, as only the panel's presence matters.
        ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [](auto) {}));
        settle();
        EXPECT_EQ(frames(), 2);
        panels.cancel();
        settle();
        // Back to one: a panel that was merely hidden but still listed would keep the count at
        // two.
        EXPECT_EQ(frames(), 1);
    }

} // namespace
} // namespace vellisto::testing
