// The window without a mouse, and its texts' contrast: every control shows its focus, Tab walks
// the screen in order, Return takes the default button, Escape stops, the focus goes into a panel
// and back, and the view follows the focus; every text reads at 4.5:1 or more in the light and
// the dark appearance, in an active and an inactive window.
#include "WindowFixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

namespace vellisto::testing {
namespace {

    using Step = SenderModel::Step;

    // Relative luminance as WCAG defines it, from 0 for black to 1 for white. Alpha is not
    // considered, so a translucent colour has to go through over() first.
    double luminance(const QColor& color)
    {
        // Turns an sRGB channel into linear light: a straight line near black and a power curve
        // above it. The weights below apply to linear values, and green counts the most.
        const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    }
    // The WCAG contrast ratio, from 1 for equal colours to 21 for black on white (1.05 / 0.05).
    // The lighter colour goes on top of the fraction, so the order of the arguments does not
    // matter.
    double contrast(const QColor& a, const QColor& b)
    {
        const double la = luminance(a);
        const double lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }
    // A colour with opacity, drawn over an opaque one.
    QColor over(const QColor& top, const QColor& bottom)
    {
        // Each channel is mixed by the opacity of the top colour: black at 0.6 over white gives
        // 0.4. The result is opaque, and the alpha of the bottom colour is not used.
        const double a = top.alphaF();
        return QColor::fromRgbF(static_cast<float>(top.redF() * a + bottom.redF() * (1 - a)),
            static_cast<float>(top.greenF() * a + bottom.greenF() * (1 - a)),
            static_cast<float>(top.blueF() * a + bottom.blueF() * (1 - a)));
    }
    // The colour most of an area of the image has: what a text there is drawn on.
    QColor dominantColour(const QImage& image, QRect area)
    {
        // Reading a pixel outside the image is not valid, so an area that reaches over the edge is
        // cut to it first.
        area &= image.rect();
        std::map<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                ++counts[image.pixel(x, y)];
        // Text covers less of its area than what it is drawn on, so the most frequent exact colour
        // is the background. Antialiased edge pixels spread over many colours and stay rare.
        const auto most = std::max_element(
            counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        // An area wholly outside the image leaves the map empty, and the result is then an invalid
        // colour.
        return most == counts.end() ? QColor() : QColor::fromRgb(most->first);
    }
    // The same where the background is a gradient (the style's buttons): colours that differ in
    // the low bits count as one, and the background is their darkest and their lightest member, the
    // one that reads worse with `text`.
    QColor dominantShade(const QImage& image, QRect area, const QColor& text)
    {
        area &= image.rect();
        // One group of similar colours: how many pixels fell into it, and its extremes by
        // luminance.
        struct Bin {
            int count = 0;
            QColor darkest, lightest;
        };
        std::map<QRgb, Bin> bins;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const auto pixel = image.pixelColor(x, y);
                // The mask keeps the upper four bits of each colour channel. Values 0x32 and 0x3e
                // share a group, while 0x3f and 0x40 do not, although they are neighbours.
                auto& bin = bins[image.pixel(x, y) & 0xfff0f0f0U];
                // The first pixel of a group sets both extremes, since there is nothing yet to
                // compare with. The count is raised in this test, so the next one recognises the
                // first pixel by a count of 1.
                if (bin.count++ == 0 || luminance(pixel) < luminance(bin.darkest))
                    bin.darkest = pixel;
                if (bin.count == 1 || luminance(pixel) > luminance(bin.lightest))
                    bin.lightest = pixel;
            }
        }
        const auto most = std::max_element(
            bins.begin(), bins.end(), [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
        if (most == bins.end())
            return {};
        const auto& [count, darkest, lightest] = most->second;
        // Returns the extreme that is harder to read against the text, so a text that passes on it
        // passes on the shades between the two as well.
        return contrast(text, darkest) < contrast(text, lightest) ? darkest : lightest;
    }

    // A state with something selected, on top of the fixture's state for the step. Steps that
    // carry data of their own, such as pairing and choosing, get their value from the caller
    // afterwards.
    SenderState withSelection(Step step, vellisto::Route route = vellisto::Route::localNetwork)
    {
        auto state = stateAt(step);
        state.route = route;
        state.folderName = "Books";
        state.detail = "Sending book 2 of 5";
        return state;
    }

    // The screens with every kind of text and control they can show.
    std::vector<std::pair<std::string_view, SenderState>> screens()
    {
        // The first setup state has both of its error texts on, so the contrast tests see them
        // too.
        auto setup = stateAt(Step::Setup);
        setup.selectionError = "Choose one folder or one EPUB or PDF file.";
        setup.setupError = "Couldn’t install the file-manager entry. Disk full";
        auto current = stateAt(Step::Setup);
        // With the entries current, the setup screen offers removeEntries as well, which the
        // scrolling test below walks to.
        current.entriesStatus = EntriesStatus::current;
        auto pairing = withSelection(Step::Pairing);
        pairing.step = vellisto::Step::pairing { "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH" };
        // Copied after the step has been set, so the two differ only in the selection.
        auto pairingAlone = pairing;
        pairingAlone.folderName.reset();
        auto choosing = withSelection(Step::Choosing);
        choosing.step = vellisto::Step::choosing { devices({ "Anna’s iPad", "Boris’s iPhone" }) };
        auto sending = withSelection(Step::Sending);
        // A transfer at 40 of 100 bytes, with the line of text that goes with those numbers.
        sending.totalBytes = 100;
        sending.transferredBytes = 40;
        sending.progressLine = "40 B of 100 B · 20 B/s · About 3 s left";
        sending.deviceName = "Anna’s iPad";
        auto failed = withSelection(Step::Failed);
        failed.detail = "The connection was interrupted. Try sending again.";
        failed.deviceName = "Anna’s iPad";
        failed.arrivedLine = "4 of 10 books arrived";
        // This makes the failed screen offer pairDevice too, so its widest set of buttons gets
        // measured.
        failed.pairingMayHelp = true;
        auto finished = withSelection(Step::Finished);
        finished.detail = "3 added.";
        // The names are string literals, so the views of them stay valid after this function
        // returns, and name.data() ends with a null.
        return { { "setup", setup }, { "setup, action current", current }, { "pairing", pairing },
            { "pairing without a selection", pairingAlone }, { "choosing", choosing }, { "sending", sending },
            { "failed", failed }, { "finished", finished } };
    }

    // Adds to the window's fixture what the tests below share: keys and focus by name,
    // measurements on grabbed images, and switching the active window. The measuring methods take
    // the window as an argument so that the file panel, a window of its own, can use them too.
    class KeyboardTest : public WindowTest {
    protected:
        void SetUp() override
        {
            // The base class sets up the window, so it has to run before the window is asked to
            // become active.
            WindowTest::SetUp();
            window->requestActivate();
            // Key events and focus rings depend on an active window, so a test does not start
            // without one.
            ASSERT_TRUE(becomesActive(window));
        }
        // Sends a key to the main window and lets it settle, so that focus and calls can be
        // checked right after. Keys for the file panel have to be sent to that window directly.
        void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
        {
            QTest::keyClick(window, key, modifiers);
            settle();
        }
        // An empty string stands for no focus, and also for a focused item that has no name.
        std::string focused() const
        {
            const auto* item = window->activeFocusItem();
            return item == nullptr ? std::string() : item->objectName().toStdString();
        }
        // A rectangle of the window in the pixels of its grabbed image.
        QRect inImage(const QRectF& area) const
        {
            // A grabbed image has more pixels than the window has units on a dense display. At a
            // ratio of 2, a 10 by 10 area at (5, 5) becomes 20 by 20 at (10, 10). Fractions are
            // rounded outward, so no part of the item is cut off.
            const double ratio = window->devicePixelRatio();
            return QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect();
        }
        // Tabs through the controls (up to `limit` of them, once round) and expects each to show
        // the keyboard's focus.
        void expectARingOnEachControlTabReaches(int limit = 16)
        {
            // Compared by item and not by name, because two controls can share a name, as the two
            // rows called device-choice do.
            std::vector<QQuickItem*> seen;
            for (int i = 0; i < limit; ++i) {
                press(Qt::Key_Tab);
                auto* item = window->activeFocusItem();
                ASSERT_NE(item, nullptr);
                // Tab has come back to a control already checked, so the round is complete.
                if (std::find(seen.begin(), seen.end(), item) != seen.end())
                    break;
                seen.push_back(item);
                // Leaves the focus where it was, so the next Tab goes on from this control.
                expectARing(window, item);
            }
        }
        // A control of a window with the keyboard's focus shows it: the pixels around it that
        // differ by 3:1 or more between the keyboard's focus and the mouse's (no ring) go at least
        // once round it. The keyboard's focus stays on it.
        void expectARing(QQuickWindow* which, QQuickItem* item)
        {
            // Grabs the window with the focus taken by Tab and again with the focus taken by the
            // mouse, so what differs between the images is the ring and not the focus itself.
            const auto control = item->objectName().toStdString();
            // The focus is given up before it is taken again, so that each forceActiveFocus() is a
            // real change and its reason takes effect.
            item->setFocus(false);
            item->forceActiveFocus(Qt::TabFocusReason);
            settle(which);
            const auto shot = which->grabWindow();
            item->setFocus(false);
            item->forceActiveFocus(Qt::MouseFocusReason);
            settle(which);
            const auto plain = which->grabWindow();
            // The keyboard's focus is restored for the caller, which may press Tab next or compare
            // more images.
            item->setFocus(false);
            item->forceActiveFocus(Qt::TabFocusReason);
            settle(which);
            // The bound grows with the control: one of 100 by 30 needs at least 130 changed
            // pixels. A few pixels, such as a blinking caret, do not reach it.
            EXPECT_GE(ringPixels(which, item, shot, plain), static_cast<int>(item->width() + item->height()))
                << control << " (" << item->metaObject()->className() << ")";
        }
        // How many pixels just round and on an item of a window differ by 3:1 or more between two
        // images of the window.
        static int ringPixels(QQuickWindow* which, QQuickItem* item, const QImage& shot, const QImage& plain)
        {
            // Both images have to be of the same window at the same size, since they are compared
            // pixel by pixel.
            const double ratio = which->devicePixelRatio();
            // Reaches 4 units beyond the item on each side, for a ring drawn outside it, and
            // includes the item itself, for one drawn on its edge.
            const auto scene = item->mapRectToScene(QRectF(-4, -4, item->width() + 8, item->height() + 8));
            const auto area = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect() & shot.rect();
            int changed = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    changed += contrast(shot.pixelColor(x, y), plain.pixelColor(x, y)) >= 3 ? 1 : 0;
            return changed;
        }
        // Every visible text of a window reads at 4.5:1 or more on what it is drawn on. With
        // `gradients`, texts may be drawn on shaded fills, and a disabled control's text need not
        // read (nobody can act on it).
        void expectReadableTexts(QQuickWindow* which, bool gradients = false) const
        {
            // The window is grabbed once, and all texts of the item tree are then measured on that
            // image. It has to be settled before the call.
            const auto shot = which->grabWindow();
            const double ratio = which->devicePixelRatio();
            std::function<void(QQuickItem*)> check = [&](QQuickItem* item) {
                // Returning here skips the item's children as well: what lies in a hidden item is
                // not drawn, and the controls inside a disabled one are disabled too.
                if (!item->isVisible() || item->opacity() == 0 || (gradients && !item->isEnabled()))
                    return;
                // The items are recognised by class name, as the C++ classes behind them are
                // private to Qt Quick.
                const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
                const auto text = item->property("text").toString();
                if (isText && !text.isEmpty()) {
                    const auto scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
                    const auto area = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
                    const auto drawn = item->property("color").value<QColor>();
                    // The colour of the text is known from its property, but what lies behind it
                    // is not, so that is measured from the image.
                    const auto background = gradients ? dominantShade(shot, area, drawn) : dominantColour(shot, area);
                    // A text colour with opacity is mixed with its background first. Taken alone,
                    // it would promise more contrast than is seen.
                    const auto colour = over(drawn, background);
                    EXPECT_GE(contrast(colour, background), 4.5)
                        << text.toStdString() << ": " << colour.name().toStdString() << " on "
                        << background.name().toStdString();
                }
                // These are the visual children. They can differ from the QObject children, and it
                // is the visual tree that is drawn.
                for (auto* child : item->childItems())
                    check(child);
            };
            check(which->contentItem());
        }
        // Every enabled button's and check box's edge that shows in a window (under `root`, or all
        // of it) stands apart by 3:1 or more from what lies just outside it, at the middle of each
        // side (away from the rounded corners).
        void expectVisibleEdges(QQuickWindow* which, const char* where, QQuickItem* root = nullptr) const
        {
            // Compares each edge with what is drawn beside it and fails if nothing was checked.
            // With a root, only the controls below it count, which keeps those under a dialog's
            // shade out.
            const auto shot = which->grabWindow();
            const double ratio = which->devicePixelRatio();
            // How many image pixels make one unit of the window, rounded up: 2 at a ratio of 1.5.
            const int step = static_cast<int>(std::ceil(ratio));
            int checked = 0;
            std::function<void(QQuickItem*)> check = [&](QQuickItem* item) {
                if (!item->isVisible() || item->opacity() == 0)
                    return;
                const bool button = item->inherits("QQuickButton");
                const bool box = item->inherits("QQuickCheckBox");
                if ((button || box) && item->isEnabled()) {
                    // A button's edge is that of its background item, a check box's is that of the
                    // box alone without its label.
                    auto* edge = item->property(button ? "background" : "indicator").value<QQuickItem*>();
                    // A flat button at rest hides its background, so it has no edge to measure.
                    if (edge != nullptr && edge->isVisible() && edge->width() > 0) {
                        ++checked;
                        const auto scene = edge->mapRectToScene(QRectF(0, 0, edge->width(), edge->height()));
                        const auto area = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
                        const QPoint middle = area.center();
                        // Inward and outward from each side: the first pixels of the edge and the
                        // pixel two of the window's pixels beyond it.
                        const std::pair<QPoint, QPoint> sides[] = {
                            { { area.left(), middle.y() }, { 1, 0 } },
                            { { area.right(), middle.y() }, { -1, 0 } },
                            { { middle.x(), area.top() }, { 0, 1 } },
                            { { middle.x(), area.bottom() }, { 0, -1 } },
                        };
                        for (const auto& [at, inward] : sides) {
                            // Two units outward from the side. At a ratio of 1, the left side of
                            // an area starting at x = 20 is compared with the pixel at x = 18,
                            // clear of a blurred border pixel.
                            const auto beside = at - inward * 2 * step;
                            // A control at the very edge of the window has nothing beside it on
                            // that side.
                            if (!shot.rect().contains(beside))
                                continue;
                            const auto outside = shot.pixelColor(beside);
                            // The best of the first two units inward counts, since the outermost
                            // pixel may be a blend of the edge and the window. At a ratio of 1,
                            // those are the pixels at x = 20 and x = 21 of the example.
                            double best = 0;
                            QColor drawn;
                            for (int i = 0; i < step * 2; ++i) {
                                const auto colour = shot.pixelColor(at + inward * i);
                                if (contrast(colour, outside) > best) {
                                    best = contrast(colour, outside);
                                    drawn = colour;
                                }
                            }
                            EXPECT_GE(best, 3.0)
                                << where << ": " << item->objectName().toStdString() << " ("
                                << item->property("text").toString().toStdString() << "), "
                                << drawn.name().toStdString() << " beside " << outside.name().toStdString();
                        }
                    }
                }
                // Goes on below a button too, in case a control contains others.
                for (auto* child : item->childItems())
                    check(child);
            };
            check(root != nullptr ? root : which->contentItem());
            // Without this, a window in which no button or check box was found would pass.
            EXPECT_GT(checked, 0) << where;
        }
        // How many selected rows of a window show their icon at 3:1 or more on the selection's
        // fill; a selected row whose icon does not fails.
        int selectedIconsShowing(QQuickWindow* which) const
        {
            // Returns a count so that the caller can tell one selected row from none. A row that
            // fails is reported here and left out of the count.
            const auto shot = which->grabWindow();
            const double ratio = which->devicePixelRatio();
            int showing = 0;
            // The flag is passed by value: what lies inside a highlighted row inherits it, while
            // the rows beside it do not.
            std::function<void(QQuickItem*, bool)> walk = [&](QQuickItem* item, bool selected) {
                if (!item->isVisible())
                    return;
                selected |= item->inherits("QQuickItemDelegate") && item->property("highlighted").toBool();
                if (selected && item->inherits("QQuickIconImage")) {
                    const auto scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
                    const auto area = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
                    // The area is widened by 4 pixels on each side, so the fill round the icon
                    // outweighs the icon's own colours in the count.
                    const auto fill = dominantColour(shot, area.adjusted(-4, -4, 4, 4));
                    // Counts the pixels that stand out from the fill. An icon of 16 by 16 pixels
                    // needs 32 of them.
                    int marks = 0;
                    for (int y = area.top(); y <= area.bottom(); ++y)
                        for (int x = area.left(); x <= area.right(); ++x)
                            marks += contrast(shot.pixelColor(x, y), fill) >= 3 ? 1 : 0;
                    EXPECT_GE(marks, area.width() + area.height())
                        << "a selected row's icon on " << fill.name().toStdString();
                    showing += marks >= area.width() + area.height() ? 1 : 0;
                }
                for (auto* child : item->childItems())
                    walk(child, selected);
            };
            walk(which->contentItem(), false);
            return showing;
        }
        // The window's file panel while it is shown.
        static QQuickWindow* shownPanel()
        {
            // The panel is a top-level window of its own, not an item in the main one, so it is
            // looked for among the application's windows. The result is null while no panel is
            // visible.
            for (auto* top : QGuiApplication::topLevelWindows()) {
                if (top->objectName() == QLatin1String("filePanel") && top->isVisible())
                    return qobject_cast<QQuickWindow*>(top);
            }
            return nullptr;
        }
        // Makes another window the active one (rather than `which`, the window unless told), as
        // dragging from the file manager does. It draws: under Wayland a window without content is
        // never shown.
        void deactivate(QQuickWindow* which = nullptr)
        {
            // A default argument can't name the member window, so null stands for it.
            which = which != nullptr ? which : window;
            other.resize(40, 40);
            other.show();
            other.requestActivate();
            (void)eventually([&] { return !which->isActive(); });
            // The colours of an inactive window may change a little after it loses the focus, so
            // it settles before it is grabbed.
            settle(which);
        }
        // Undoes deactivate(). The other window is hidden first, so that it doesn't hold the focus
        // or cover the one to be activated.
        void activate(QQuickWindow* which = nullptr)
        {
            which = which != nullptr ? which : window;
            other.hide();
            which->requestActivate();
            (void)becomesActive(which);
            settle(which);
        }

        // A member, so it stays alive between deactivate() and activate(), and one window serves a
        // whole test.
        QQuickWindow other;
    };

    // Checks for each screen where the focus starts, the full round by Tab, and the step back from
    // the first control to the last.
    TEST_F(KeyboardTest, TabWalksEachScreenInOrderFromItsDefaultButton)
    {
        struct Case {
            std::string_view name;
            SenderState state;
            std::vector<std::string> order; // the first one has the focus when the screen opens
            SenderModel::Route last = SenderModel::RouteLocalNetwork; // the route used last
        };
        auto pairing = withSelection(Step::Pairing);
        pairing.step = vellisto::Step::pairing { "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH" };
        auto choosing = withSelection(Step::Choosing);
        choosing.step = vellisto::Step::choosing { devices({ "Anna’s iPad", "Boris’s iPhone" }) };
        auto failedPairing = withSelection(Step::Failed);
        failedPairing.pairingMayHelp = true;
        const Case cases[] = {
            { "setup: from the route used last, the local network", stateAt(Step::Setup),
                { "chooseLocalFolder", "showPairing", "choosePackageFileItem", "installEntries", "showAbout" } },
            { "setup: from the route used last, the package file", stateAt(Step::Setup),
                { "choosePackageFileItem", "installEntries", "showAbout", "chooseLocalFolder", "showPairing" },
                SenderModel::RoutePackageFile },
            { "pairing", pairing, { "pairingNext", "copyPairingCode", "showPairingCode", "pairingBack" } },
            // "Send to Chosen Devices" waits, out of the walk, until two devices are ticked.
            { "choosing", choosing,
                { "transfer-target", "transfer-target", "device-choice", "device-choice", "transferCancel" } },
            { "sending: no default, the focus waits above", withSelection(Step::Sending),
                { "senderView", "transferStop" } },
            { "failed", withSelection(Step::Failed), { "sendAgain", "resultBack", "resultClose" } },
            { "failed where pairing may help", failedPairing,
                { "sendAgain", "pairDevice", "resultBack", "resultClose" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Set before the screen opens, since the setup screen puts its first focus on the
            // route used last.
            model.setLastRoute(c.last);
            // Passing through Idle makes the next screen open anew. Two cases in a row can be of
            // the same step, and the focus would otherwise stay where the case before left it.
            show(stateAt(Step::Idle));
            show(c.state);
            EXPECT_EQ(focused(), c.order.front());
            std::vector<std::string> walked { focused() };
            // One Tab for each name in the order, which is one more than needed to reach the last.
            // An order of five gives six names, and the sixth shows where the round closes.
            for (std::size_t i = 1; i <= c.order.size(); ++i) {
                press(Qt::Key_Tab);
                walked.push_back(focused());
            }
            auto expected = c.order;
            // While sending, the focus starts on senderView, which is not a stop of the walk. The
            // round then leads from transferStop to transferStop again.
            expected.push_back(c.order.front() == "senderView" ? c.order[1] : c.order.front()); // and round again
            EXPECT_EQ(walked, expected);
            // The walk ended on the first control of the round, so one step back has to reach the
            // last.
            press(Qt::Key_Backtab);
            EXPECT_EQ(focused(), c.order.back());
        }
        // The route is put back to the one that the cases take as their default.
        model.setLastRoute(SenderModel::RouteLocalNetwork);
    }

    // A table of keys and the calls they lead to. A key that only opens a menu or a question must
    // call nothing until the keys after it have answered.
    TEST_F(KeyboardTest, ReturnTakesTheFocusedOrElseTheDefaultButtonAndEscapeAsksBeforeItStops)
    {
        // The fields run in the order in which a case does things: show the state, press Tab so
        // many times, press the key, then the keys in then. The calls are compared after the last
        // one.
        struct Case {
            std::string_view name;
            SenderState state;
            int tabs; // before the key
            Qt::Key key;
            std::vector<std::string> calls;
            // Keys after the first, which calls nothing by itself: a choose button opens its two
            // choices (Down and Return take the first, a book); Escape during a transfer asks.
            std::vector<Qt::Key> then = {};
            SenderModel::Route last = SenderModel::RouteLocalNetwork;
        };
        auto pairingAlone = withSelection(Step::Pairing);
        pairingAlone.folderName.reset();
        pairingAlone.step = vellisto::Step::pairing { "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH" };
        auto pairing = pairingAlone;
        pairing.folderName = "Books";
        auto choosing = withSelection(Step::Choosing);
        choosing.step = vellisto::Step::choosing { devices({ "Anna’s iPad", "Boris’s iPhone" }) };
        // Opens nothing by itself: it goes through the two choices a choose button has opened,
        // Down to the first and Return to take it.
        const std::vector<Qt::Key> firstChoice { Qt::Key_Down, Qt::Key_Return };
        // The number of Tabs follows the walk tested above. On the pairing screen with a
        // selection, three of them lead from pairingNext past copyPairingCode and showPairingCode
        // to pairingBack.
        const Case cases[] = {
            { "setup", stateAt(Step::Setup), 0, Qt::Key_Return, { "chooseItem(localNetwork)" }, firstChoice },
            { "setup, keypad Enter", stateAt(Step::Setup), 0, Qt::Key_Enter, { "chooseItem(localNetwork)" },
                firstChoice },
            { "setup, the package file used last", stateAt(Step::Setup), 0, Qt::Key_Return,
                { "chooseItem(packageFile)" }, firstChoice, SenderModel::RoutePackageFile },
            { "setup, focus moved on", stateAt(Step::Setup), 1, Qt::Key_Return, { "showPairing" } },
            { "setup, on the other route", stateAt(Step::Setup), 2, Qt::Key_Return, { "chooseItem(packageFile)" },
                firstChoice },
            { "pairing, no selection", pairingAlone, 0, Qt::Key_Return, { "chooseItem(localNetwork)" }, firstChoice },
            { "pairing, selection", pairing, 0, Qt::Key_Return, { "retry" } },
            { "pairing, on Back", pairing, 3, Qt::Key_Return, { "showSetup" } },
            { "choosing", choosing, 0, Qt::Key_Return, { "choose(0)" } },
            { "choosing, second device", choosing, 1, Qt::Key_Return, { "choose(1)" } },
            { "failed", withSelection(Step::Failed), 0, Qt::Key_Return, { "retry" } },
            { "sending: Return stops nothing", withSelection(Step::Sending), 0, Qt::Key_Return, {} },
            { "sending: Escape asks, and Continue is the default", withSelection(Step::Sending), 0, Qt::Key_Escape, {},
                { Qt::Key_Return } },
            { "sending: Escape asks, and a second Escape continues", withSelection(Step::Sending), 0, Qt::Key_Escape,
                {}, { Qt::Key_Escape } },
            { "sending: Escape asks, and Stop Transfer stops", withSelection(Step::Sending), 0, Qt::Key_Escape,
                { "stop" }, { Qt::Key_Tab, Qt::Key_Return } },
            { "packaging: Escape asks too", withSelection(Step::Packaging), 0, Qt::Key_Escape, { "stop" },
                { Qt::Key_Tab, Qt::Key_Return } },
            { "choosing: Escape cancels", choosing, 0, Qt::Key_Escape, { "stop" } },
            { "setup: Escape does nothing", stateAt(Step::Setup), 0, Qt::Key_Escape, {} },
        };
        // The question is one object of the window that the cases share, so it is looked up once.
        auto* question = window->findChild<QObject*>(QStringLiteral("confirmStop"));
        ASSERT_NE(question, nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            model.setLastRoute(c.last);
            show(stateAt(Step::Idle));
            show(c.state);
            for (int i = 0; i < c.tabs; ++i)
                press(Qt::Key_Tab);
            // Cleared after the Tabs, so the calls compared below come from the key and those that
            // follow it.
            operations.calls.clear();
            press(c.key);
            if (!c.then.empty()) {
                EXPECT_EQ(operations.calls, std::vector<std::string> {}) << "the choices or the question come first";
                if (c.key == Qt::Key_Escape) {
                    // The next key has to go to the question. Sent before it has opened, it would
                    // still reach the screen below.
                    EXPECT_TRUE(eventually([&] { return question->property("opened").toBool(); }));
                    EXPECT_EQ(question->property("title").toString().toStdString(), "Stop the transfer?");
                }
                for (const auto key : c.then)
                    press(key);
            }
            EXPECT_EQ(operations.calls, c.calls);
            // Checked for the cases without a question too. One left open would catch the keys of
            // the next case.
            EXPECT_TRUE(eventually([&] { return !question->property("visible").toBool(); }))
                << "the question is still open";
        }
        model.setLastRoute(SenderModel::RouteLocalNetwork);

        // A finished send closes the window.
        auto finished = withSelection(Step::Finished);
        show(finished);
        press(Qt::Key_Return);
        // Done at the end, since the window is closed from here on.
        EXPECT_FALSE(window->isVisible());
    }

    // Covers the three ways to leave during a transfer (two shortcuts and closing the window),
    // both answers, and the Stop button on the screen, which skips the question.
    TEST_F(KeyboardTest, QuittingDuringATransferAsksFirstAndStopStaysOneClick)
    {
        auto* question = window->findChild<QObject*>(QStringLiteral("confirmStop"));
        ASSERT_NE(question, nullptr);
        // Opened turns true once the dialog has fully appeared, and visible turns false once it
        // has gone. Waiting for these two keeps a click from falling into the dialog's transition.
        const auto asked = [&] { return eventually([&] { return question->property("opened").toBool(); }); };
        const auto answered = [&] { return eventually([&] { return !question->property("visible").toBool(); }); };
        show(withSelection(Step::Sending));

        // Ctrl+Q and Ctrl+W ask; Continue keeps the window and the transfer.
        for (const auto key : { Qt::Key_Q, Qt::Key_W }) {
            SCOPED_TRACE(key == Qt::Key_Q ? "Ctrl+Q" : "Ctrl+W");
            operations.calls.clear();
            press(key, Qt::ControlModifier);
            ASSERT_TRUE(asked());
            // The title differs from the one Escape brings, since accepting it here also closes
            // the window.
            EXPECT_EQ(question->property("title").toString().toStdString(), "Stop the transfer and quit?");
            click(find("confirmStopContinue"));
            EXPECT_TRUE(answered());
            EXPECT_TRUE(window->isVisible());
            // Continue must not reach the operations at all: a stop followed by a new start would
            // show up here.
            EXPECT_TRUE(operations.calls.empty());
        }
        // Closing the window asks the same.
        window->close();
        // The close request has been held back: the window is still there and shows the question.
        ASSERT_TRUE(asked());
        click(find("confirmStopContinue"));
        EXPECT_TRUE(answered());
        EXPECT_TRUE(window->isVisible());

        // Stop on the screen asks nothing.
        click(find("transferStop"));
        // The call has been made by the time the click returns, with no question in between.
        EXPECT_EQ(operations.calls, std::vector<std::string> { "stop" });
        EXPECT_FALSE(question->property("visible").toBool());

        // Stop and Quit stops, then closes the window.
        operations.calls.clear();
        press(Qt::Key_Q, Qt::ControlModifier);
        ASSERT_TRUE(asked());
        click(find("confirmStopAccept"));
        // One stop and not two: closing the window afterwards must not stop the transfer again.
        EXPECT_EQ(operations.calls, std::vector<std::string> { "stop" });
        EXPECT_TRUE(eventually([&] { return !window->isVisible(); }));
    }

    // Uses the finished screen, where no transfer is running that a question could protect.
    TEST_F(KeyboardTest, CtrlQAndCtrlWQuitAtOnceWhenIdle)
    {
        auto* question = window->findChild<QObject*>(QStringLiteral("confirmStop"));
        ASSERT_NE(question, nullptr);
        for (const auto key : { Qt::Key_Q, Qt::Key_W }) {
            SCOPED_TRACE(key == Qt::Key_Q ? "Ctrl+Q" : "Ctrl+W");
            // The key of the pass before has closed the window, so it is shown and activated again
            // before the next one.
            window->show();
            window->requestActivate();
            ASSERT_TRUE(becomesActive(window));
            auto finished = withSelection(Step::Finished);
            finished.detail = "3 added.";
            show(finished);
            press(key, Qt::ControlModifier);
            EXPECT_FALSE(window->isVisible());
            EXPECT_FALSE(question->property("visible").toBool());
            // Quitting with nothing to stop must not call stop either.
            EXPECT_TRUE(operations.calls.empty());
        }
    }

    // Opens the file panel with the focus on a control other than the default one, and expects
    // that same control to have it again afterwards.
    TEST_F(KeyboardTest, ThePanelTakesTheFocusAndGivesItBack)
    {
        show(stateAt(Step::Setup));
        // Moves off the default button. If the focus came back to showPairing by chance of the
        // screen's default, the check at the end would prove nothing.
        press(Qt::Key_Tab);
        ASSERT_EQ(focused(), "showPairing");
        ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [](auto) {}));
        settle();
        // The window had the focus until now: the wait is for it to move (at once with X11, once
        // the compositor hands it over with Wayland).
        ASSERT_TRUE(eventually(
            [&] { return QGuiApplication::focusWindow() != nullptr && QGuiApplication::focusWindow() != window; }));
        auto* panel = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow());
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->objectName().toStdString(), "filePanel");
        // The item with the focus can be a row inside the list, so the search goes up through its
        // parents until it meets the list or runs out.
        auto* inside = panel->activeFocusItem();
        while (inside != nullptr && inside->objectName() != QLatin1String("panelList"))
            inside = inside->parentItem();
        EXPECT_NE(inside, nullptr) << "the focus is not in the panel's list";

        // Escape ends the panel and presses nothing on the window.
        operations.calls.clear();
        // Sent to the panel and not with press(), which would type into the main window.
        QTest::keyClick(panel, Qt::Key_Escape); // the panel is gone after this
        settle();
        EXPECT_FALSE(panels.shown());
        ASSERT_TRUE(becomesActive(window));
        ASSERT_EQ(focused(), "showPairing");
        // The ring is back as well as the focus: visualFocus is true only for a focus that came by
        // the keyboard.
        EXPECT_TRUE(window->activeFocusItem()->property("visualFocus").toBool());
        // The Escape that closed the panel was not passed on to the window, where it has a meaning
        // of its own.
        EXPECT_TRUE(operations.calls.empty());
    }

    // The file panel's buttons and check box show the window's focus ring, in either appearance.
    TEST_F(KeyboardTest, ThePanelsButtonsShowTheFocus)
    {
        // The panel gets a folder with one empty file, so its list has a known content.
        QTemporaryDir folder;
        QFile(folder.filePath(QStringLiteral("Novel.epub"))).open(QIODevice::WriteOnly);
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));
        for (const bool dark : { false, true }) {
            SCOPED_TRACE(dark ? "dark" : "light");
            // The appearance is set before the panel is opened, so the panel is drawn in it from
            // the start.
            window->setProperty("darkAppearance", dark);
            show(stateAt(Step::Setup));
            ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [](auto) {}));
            settle();
            auto* panel = shownPanel();
            ASSERT_NE(panel, nullptr);
            ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == panel; }));
            auto* list = panel->findChild<QQuickItem*>(QStringLiteral("panelList"));
            ASSERT_NE(list, nullptr);
            // The folder is listed in the background, so a letter typed too early would find no
            // row to select.
            ASSERT_TRUE(eventually([&] { return list->property("count").toInt() == 1; }));
            QTest::keyClick(panel, 'n'); // a book selected: the accept button takes the focus too
            settle(panel);
            for (const char* name : { "panelUp", "panelShowHidden", "panelCancel", "panelAccept" }) {
                auto* control = panel->findChild<QQuickItem*>(QString::fromLatin1(name));
                ASSERT_NE(control, nullptr) << name;
                // A disabled control can't take the focus, so the ring test needs this first.
                ASSERT_TRUE(control->isEnabled()) << name;
                expectARing(panel, control);
            }
            panels.cancel();
            settle();
        }
        // The appearance is put back to light after the loop, as the other tests that change it
        // do.
        window->setProperty("darkAppearance", false);
    }

    // Tab walks the whole panel, its fields and lists too, and each shows the ring at 3:1: a list
    // round itself (whichever row is current), a field round the field, not only by its caret.
    TEST_F(KeyboardTest, TabWalksThePanelAndEachControlShowsTheFocus)
    {
        // The folder has one book and one subfolder. The panel shows two rows for it when opening
        // and one when saving, which the wait for the count below relies on.
        QTemporaryDir folder;
        QFile(folder.filePath(QStringLiteral("Novel.epub"))).open(QIODevice::WriteOnly);
        QDir(folder.path()).mkdir(QStringLiteral("Poems"));
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));
        for (const bool saving : { false, true }) {
            for (const bool dark : { false, true }) {
                SCOPED_TRACE(std::string(saving ? "save" : "open") + (dark ? ", dark" : ", light"));
                window->setProperty("darkAppearance", dark);
                show(stateAt(Step::Setup));
                ASSERT_TRUE(saving
                        ? panels.save(QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), [](auto) {})
                        : panels.open(QStringLiteral("Choose"), [](auto) {}));
                settle();
                auto* panel = shownPanel();
                ASSERT_NE(panel, nullptr);
                ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == panel; }));
                auto* list = panel->findChild<QQuickItem*>(QStringLiteral("panelList"));
                ASSERT_NE(list, nullptr);
                ASSERT_TRUE(eventually([&] { return list->property("count").toInt() == (saving ? 1 : 2); }));
                settle(panel);
                // Kept by name here. The focused row is replaced by its list below, and a name
                // tells a list apart however its rows change.
                std::vector<std::string> reached;
                // The bound ends a walk that does not come round. The names checked after the loop
                // tell whether it got everywhere.
                for (int i = 0; i < 16; ++i) {
                    QTest::keyClick(panel, Qt::Key_Tab);
                    settle(panel);
                    auto* item = panel->activeFocusItem();
                    ASSERT_NE(item, nullptr);
                    // A list's focus lies on its current row: the list is what shows it.
                    for (auto* up = item; up != nullptr; up = up->parentItem()) {
                        // Climbs from the focused item to the nearest list view above it. An item
                        // outside a list keeps its own place.
                        if (up->inherits("QQuickListView")) {
                            item = up;
                            break;
                        }
                    }
                    const auto name = item->objectName().toStdString();
                    if (std::find(reached.begin(), reached.end(), name) != reached.end())
                        break;
                    reached.push_back(name);
                    expectARing(panel, item);
                    // The list keeps it while the arrows move its current row.
                    if (item->inherits("QQuickListView") && item->property("count").toInt() > 1) {
                        // With a single row the arrow could not move anything, so this part needs
                        // at least two.
                        const int row = item->property("currentIndex").toInt();
                        QTest::keyClick(panel, Qt::Key_Down);
                        settle(panel);
                        EXPECT_NE(item->property("currentIndex").toInt(), row) << name;
                        // Grabbed after the arrow and compared with the same list without the
                        // focus. The current row is the same in both images, so the difference is
                        // the ring.
                        const auto shot = panel->grabWindow();
                        item->setFocus(false);
                        settle(panel);
                        EXPECT_GE(ringPixels(panel, item, shot, panel->grabWindow()),
                            static_cast<int>(item->width() + item->height()))
                            << name << ", after an arrow key";
                        // Gives the list its focus back, so the next Tab goes on from here.
                        item->forceActiveFocus(Qt::TabFocusReason);
                        settle(panel);
                    }
                }
                // The loop above checks only what it reached. This makes sure that the location
                // field and the two lists were among it.
                for (const char* name : { "panelLocation", "panelPlaces", "panelList" })
                    EXPECT_NE(std::find(reached.begin(), reached.end(), name), reached.end()) << name;
                if (saving) {
                    // The name field belongs to the save panel.
                    EXPECT_NE(std::find(reached.begin(), reached.end(), "panelName"), reached.end());
                }
                panels.cancel();
                settle();
            }
        }
        window->setProperty("darkAppearance", false);
    }

    // Makes the window too low for its content and follows the focus down the screen by Tab, then
    // round to the top.
    TEST_F(KeyboardTest, TheViewScrollsToTheFocusedControl)
    {
        auto state = stateAt(Step::Setup);
        state.entriesStatus = EntriesStatus::current;
        show(state);
        window->resize(532, 190); // far shorter than the screen
        settle();
        // The position in the scene includes the scrolling, so an item is in view when its whole
        // height lies between 0 and the height of the window.
        const auto inView = [&](const char* name) {
            auto* item = find(name);
            const auto area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            return area.top() >= 0 && area.bottom() <= window->height();
        };
        ASSERT_TRUE(inView("chooseLocalFolder"));
        // Makes sure that there is something to scroll to: with the last control already in view,
        // the walk would pass without any scrolling.
        ASSERT_FALSE(inView("showAbout"));
        for (const char* name :
            { "showPairing", "choosePackageFileItem", "installEntries", "removeEntries", "showAbout" }) {
            SCOPED_TRACE(name);
            press(Qt::Key_Tab);
            ASSERT_EQ(focused(), name);
            EXPECT_TRUE(inView(name));
        }
        // The view has to scroll back up too, when the focus jumps from the last control to the
        // first.
        press(Qt::Key_Tab); // round to the top again
        EXPECT_TRUE(inView("chooseLocalFolder"));
    }

    // Looks at the bar with fitting content, with overflowing content that nobody scrolls, and
    // once more after the window has grown.
    TEST_F(KeyboardTest, TheScrollIndicatorShowsWhenTheContentOverflows)
    {
        auto state = stateAt(Step::Setup);
        show(state);
        QQuickItem* bar = nullptr;
        // Picks the vertical bar that belongs to senderScroll, by its class and its parent, so a
        // bar of some other list is not taken for it.
        for (auto* item : window->findChildren<QQuickItem*>()) {
            if (item->inherits("QQuickScrollBar") && item->property("orientation").toInt() == Qt::Vertical
                && item->parentItem() != nullptr && item->parentItem()->objectName() == QLatin1String("senderScroll"))
                bar = item;
        }
        ASSERT_NE(bar, nullptr);
        // Drawn, not only there: the style fades the bar's handle in and out.
        const auto drawn = [&] {
            // The bar itself can be visible while its handle is faded out, so the handle's opacity
            // is what decides.
            auto* handle = bar->property("contentItem").value<QQuickItem*>();
            return bar->isVisible() && handle != nullptr && handle->isVisible() && handle->opacity() > 0.5;
        };
        EXPECT_FALSE(drawn()) << "everything fits";
        window->resize(532, 190);
        // The handle fades in, so it is waited for and not checked at once.
        EXPECT_TRUE(eventually(drawn)) << "the content overflows, nothing scrolls";
        window->resize(532, 1000);
        // At 1000 units of height everything fits again, and the handle has to fade away.
        EXPECT_TRUE(eventually([&] { return !drawn(); }));
    }

    // Walks the eight screens in both appearances, 16 rounds of Tab in all, with a ring measured
    // on each control reached.
    TEST_F(KeyboardTest, EveryControlShowsItsFocusAtThreeToOne)
    {
        for (const bool dark : { false, true }) {
            window->setProperty("darkAppearance", dark);
            for (const auto& [name, state] : screens()) {
                SCOPED_TRACE(std::string(name) + (dark ? ", dark" : ", light"));
                // Through Idle again, so that each screen starts with its own first focus.
                show(stateAt(Step::Idle));
                show(state);
                expectARingOnEachControlTabReaches();
            }
        }
        window->setProperty("darkAppearance", false);
    }

    // In the window's dialogs too, and on the window's controls again once a dialog has closed.
    TEST_F(KeyboardTest, TheDialogsShowTheFocusAndTheWindowShowsItAgainOnceTheyClose)
    {
        // A valid argument means that the dialog is opened by its ask method with that value, an
        // invalid one that it is opened by open.
        struct Case {
            const char* name;
            SenderState state;
            const char* dialog;
            QVariant argument;
        };
        const Case cases[] = {
            { "About", stateAt(Step::Setup), "aboutDialog", {} },
            { "Stop the transfer?", withSelection(Step::Sending), "confirmStop", false },
        };
        for (const bool dark : { false, true }) {
            window->setProperty("darkAppearance", dark);
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (dark ? ", dark" : ", light"));
                show(stateAt(Step::Idle));
                show(c.state);
                auto* dialog = window->findChild<QObject*>(QString::fromLatin1(c.dialog));
                ASSERT_NE(dialog, nullptr);
                if (c.argument.isValid())
                    QMetaObject::invokeMethod(dialog, "ask", Q_ARG(QVariant, c.argument));
                else
                    QMetaObject::invokeMethod(dialog, "open");
                // A grab during the opening transition would show a half-drawn dialog, so the
                // measurements wait until it is fully open.
                ASSERT_TRUE(eventually([&] { return dialog->property("opened").toBool(); }));
                settle();
                expectARingOnEachControlTabReaches();
                press(Qt::Key_Escape);
                ASSERT_TRUE(eventually([&] { return !dialog->property("visible").toBool(); }));
                settle();
                // One control is enough to tell whether the window shows the focus again after the
                // dialog, since the full walk has its own test.
                expectARingOnEachControlTabReaches(1);
            }
        }
        window->setProperty("darkAppearance", false);
    }

    // The empty part of a progress bar stands apart from the dark window (the light one draws its
    // edge).
    TEST_F(KeyboardTest, TheProgressTrackShowsAtThreeToOne)
    {
        for (const bool dark : { true }) {
            SCOPED_TRACE(dark ? "dark" : "light");
            window->setProperty("darkAppearance", dark);
            auto sending = withSelection(Step::Sending);
            sending.totalBytes = 100;
            // At 10 of 100 bytes the bar is filled for a tenth of its width, so the point measured
            // below lies in the empty part.
            sending.transferredBytes = 10;
            show(stateAt(Step::Idle));
            show(sending);
            auto* bar = find("transfer-progress");
            ASSERT_NE(bar, nullptr);
            const auto shot = window->grabWindow();
            const auto area = inImage(bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height())));
            // The window's own colour is taken from a strip 8 pixels high along the top.
            const auto windowColour = dominantColour(shot, QRect(0, 0, shot.width(), 8));
            // Three quarters along the bar and halfway down, far from the filled part and from the
            // ends.
            const auto track = shot.pixelColor(area.left() + area.width() * 3 / 4, area.center().y());
            EXPECT_GE(contrast(track, windowColour), 3.0)
                << track.name().toStdString() << " on " << windowColour.name().toStdString();
        }
        window->setProperty("darkAppearance", false);
    }

    // The edges of the buttons and check boxes stand apart from the window, the dialogs and the
    // file panel, in either appearance and in an active and an inactive window; About's link reads.
    TEST_F(KeyboardTest, EveryButtonAndCheckBoxShowsItsEdgeAtThreeToOne)
    {
        // One file for the panel, so that a book can be selected there and its default button
        // becomes enabled.
        QTemporaryDir folder;
        QFile(folder.filePath(QStringLiteral("Novel.epub"))).open(QIODevice::WriteOnly);
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));
        // The nesting matters for time and order: appearance, then active or not, and within these
        // the screens, the two dialogs and the panel in turn.
        for (const bool dark : { false, true }) {
            window->setProperty("darkAppearance", dark);
            for (const bool active : { true, false }) {
                const auto trace = std::string(dark ? "dark" : "light") + (active ? ", active" : ", inactive");
                for (const auto& [name, state] : screens()) {
                    SCOPED_TRACE(std::string(name) + ", " + trace);
                    show(stateAt(Step::Idle));
                    show(state);
                    // The screen is shown while the window is active and deactivated only then, so
                    // the focus is set as usual before the colours change.
                    if (!active)
                        deactivate();
                    expectVisibleEdges(window, name.data());
                    // Active again before the next screen is shown, since that screen expects to
                    // take the focus.
                    if (!active)
                        activate();
                }
                struct Dialog {
                    const char* name;
                    QVariant argument;
                };
                // The same convention as in the dialogs' focus test: a value goes to ask, none
                // means open.
                for (const auto& [dialogName, argument] :
                    { Dialog { "aboutDialog", {} }, Dialog { "confirmStop", false } }) {
                    SCOPED_TRACE(std::string(dialogName) + ", " + trace);
                    show(stateAt(Step::Idle));
                    // Both dialogs are opened over the sending screen, so the same controls lie
                    // under either of them.
                    show(withSelection(Step::Sending));
                    auto* dialog = window->findChild<QObject*>(QString::fromLatin1(dialogName));
                    ASSERT_NE(dialog, nullptr);
                    if (argument.isValid())
                        QMetaObject::invokeMethod(dialog, "ask", Q_ARG(QVariant, argument));
                    else
                        QMetaObject::invokeMethod(dialog, "open");
                    ASSERT_TRUE(eventually([&] { return dialog->property("opened").toBool(); }));
                    settle();
                    if (!active)
                        deactivate();
                    // Its own controls: the window's lie under the dialog's shade.
                    auto* background = dialog->property("background").value<QQuickItem*>();
                    ASSERT_NE(background, nullptr);
                    // The parent of the background is the item that holds the whole dialog, so the
                    // search starts there and leaves out the window's controls.
                    expectVisibleEdges(window, dialogName, background->parentItem());
                    // About's link reads like its texts.
                    if (auto* contact = dialog->findChild<QQuickItem*>(QStringLiteral("aboutContact"))) {
                        const auto shot = window->grabWindow();
                        const auto area
                            = inImage(contact->mapRectToScene(QRectF(0, 0, contact->width(), contact->height())));
                        // A link is drawn in its own colour, which the check of the texts' color
                        // property does not look at.
                        const auto link = contact->property("linkColor").value<QColor>();
                        const auto on = dominantColour(shot, area);
                        EXPECT_GE(contrast(over(link, on), on), 4.5)
                            << "the link, " << link.name().toStdString() << " on " << on.name().toStdString();
                    }
                    if (!active)
                        activate();
                    QMetaObject::invokeMethod(dialog, "close");
                    // Waits until the dialog is gone, so that its shade is not in the next grab.
                    ASSERT_TRUE(eventually([&] { return !dialog->property("visible").toBool(); }));
                    settle();
                }
                // The file panel's, with a book selected (its default button takes it), and with
                // the mouse on the parent folder's flat button (which draws no edge at rest).
                for (const bool hovering : { false, true }) {
                    SCOPED_TRACE(
                        std::string(hovering ? "file panel, parent folder hovered" : "file panel") + ", " + trace);
                    show(stateAt(Step::Setup));
                    ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [](auto) {}));
                    settle();
                    auto* panel = shownPanel();
                    ASSERT_NE(panel, nullptr);
                    ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == panel; }));
                    auto* list = panel->findChild<QQuickItem*>(QStringLiteral("panelList"));
                    ASSERT_NE(list, nullptr);
                    ASSERT_TRUE(eventually([&] { return list->property("count").toInt() == 1; }));
                    // Typing the first letter selects Novel.epub in the list.
                    QTest::keyClick(panel, 'n');
                    settle(panel);
                    auto* accept = panel->findChild<QQuickItem*>(QStringLiteral("panelAccept"));
                    ASSERT_NE(accept, nullptr);
                    // A disabled button is skipped by the measurement, so without this the default
                    // button could go unmeasured.
                    ASSERT_TRUE(accept->isEnabled());
                    auto* up = panel->findChild<QQuickItem*>(QStringLiteral("panelUp"));
                    ASSERT_NE(up, nullptr);
                    // As where the desktop asks for hover effects (the test's display does not).
                    const bool hoverEffects = up->property("hoverEnabled").toBool();
                    up->setProperty("hoverEnabled", true);
                    const auto away = QPoint(2, 2);
                    // Either to the middle of the button or to a corner. Moving it in both passes
                    // gives a known position instead of whatever the pass before left.
                    QTest::mouseMove(
                        panel, hovering ? up->mapToScene(QPointF(up->width() / 2, up->height() / 2)).toPoint() : away);
                    // The button has to have noticed the pointer, or its absence, before the panel
                    // is grabbed.
                    ASSERT_TRUE(eventually([&] { return up->property("hovered").toBool() == hovering; }));
                    // Here it is the panel that loses the focus to the other window, not the main
                    // window behind it.
                    if (!active)
                        deactivate(panel);
                    settle(panel);
                    expectVisibleEdges(panel, hovering ? "file panel, parent folder hovered" : "file panel");
                    if (!active)
                        activate(panel);
                    // The pointer leaves the button before the panel closes, so that no hovered
                    // state is carried into the next pass.
                    QTest::mouseMove(panel, away);
                    up->setProperty("hoverEnabled", hoverEffects);
                    panels.cancel();
                    settle();
                }
            }
        }
        window->setProperty("darkAppearance", false);
    }

    // Measures the eight screens in two appearances, each in an active and an inactive window: 32
    // grabs in all.
    TEST_F(KeyboardTest, EveryTextReadsAtFourAndAHalfToOne)
    {
        for (const bool dark : { false, true }) {
            window->setProperty("darkAppearance", dark);
            for (const bool active : { true, false }) {
                for (const auto& [name, state] : screens()) {
                    SCOPED_TRACE(
                        std::string(name) + (dark ? ", dark" : ", light") + (active ? ", active" : ", inactive"));
                    show(stateAt(Step::Idle));
                    show(state);
                    if (!active)
                        deactivate();
                    // Stops the test if the window is not in the state it is meant to be measured
                    // in, since a pass would then say nothing about that state.
                    ASSERT_EQ(window->isActive(), active);
                    // Without gradients, so the background is the single most frequent colour and
                    // disabled controls are measured too.
                    expectReadableTexts(window);
                    if (!active)
                        activate();
                }
            }
        }
        window->setProperty("darkAppearance", false);
    }

    // Opens the panel in both modes and both appearances, and switches the appearance once more
    // while it is open.
    TEST_F(KeyboardTest, ThePanelFollowsTheWindowsAppearanceAndItsTextsRead)
    {
        // Three entries whose names begin with different letters, so that one typed letter selects
        // a known row.
        QTemporaryDir folder;
        QDir(folder.path()).mkdir(QStringLiteral("Poems"));
        for (const auto* name : { "Atlas.pdf", "Novel.epub" })
            QFile(folder.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));
        show(stateAt(Step::Setup));
        // Finds the list through the visual tree, starting from the panel's content item. The
        // result is null if the panel has no such item.
        const auto listOf = [](QQuickWindow* panel) {
            std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* item) -> QQuickItem* {
                if (item->objectName() == QLatin1String("panelList"))
                    return item;
                for (auto* child : item->childItems()) {
                    if (auto* found = search(child))
                        return found;
                }
                return nullptr;
            };
            return search(panel->contentItem());
        };
        // What the panel is drawn on, most of it and by its edge.
        const auto drawnDark = [&](QQuickWindow* panel) {
            // Gives two answers from one image: whether the most frequent colour of the panel is
            // dark, and whether the pixel at (2, 2) near its corner is. Comparing both shows a
            // border or margin that kept the other appearance.
            const auto shot = panel->grabWindow();
            return std::pair { luminance(dominantColour(shot, shot.rect())) < 0.2,
                luminance(shot.pixelColor(2, 2)) < 0.2 };
        };
        for (const bool saving : { false, true }) {
            for (const bool dark : { false, true }) {
                SCOPED_TRACE(std::string(saving ? "save" : "open") + (dark ? ", dark" : ", light"));
                // Set before the panel opens, so the first measurement is of a panel that takes
                // over the window's appearance as it appears.
                window->setProperty("darkAppearance", dark);
                settle();
                ASSERT_TRUE(saving
                        ? panels.save(QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), [](auto) {})
                        : panels.open(QStringLiteral("Choose"), [](auto) {}));
                settle();
                auto* panel = shownPanel();
                ASSERT_NE(panel, nullptr);
                ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == panel; }));
                // A selected row too, drawn in the accent. The panel lists its folder in the
                // background: the letter is typed once the rows are there to pick from.
                if (!saving) {
                    auto* list = listOf(panel);
                    ASSERT_NE(list, nullptr);
                    ASSERT_TRUE(eventually([&] { return list->property("count").toInt() == 3; }));
                    // Selects Poems, the one entry that begins with this letter.
                    QTest::keyClick(panel, 'p');
                }
                settle(panel);
                // In the dark appearance both have to be dark, in the light one neither.
                EXPECT_EQ(drawnDark(panel), std::pair(dark, dark));
                // With gradients, since the panel's buttons may be shaded. The disabled ones are
                // left out.
                expectReadableTexts(panel, true);
                if (!saving) {
                    // Exactly one row was selected, so one icon has to show. A count of 0 would
                    // mean that no selected row was found or that its icon does not stand out.
                    EXPECT_EQ(selectedIconsShowing(panel), 1);
                }

                // It follows a change of the appearance while it is open.
                window->setProperty("darkAppearance", !dark);
                // Nothing is reopened here: the panel has to take the new colours through the
                // window's property alone.
                settle(panel);
                EXPECT_EQ(drawnDark(panel), std::pair(!dark, !dark));
                expectReadableTexts(panel, true);
                // Closed before the next pass, which opens a panel again and expects that to
                // succeed.
                panels.cancel();
                settle();
            }
        }
        window->setProperty("darkAppearance", false);
    }

} // namespace
} // namespace vellisto::testing
