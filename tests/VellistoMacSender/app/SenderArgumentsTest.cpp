/*
 * Checks three argument helpers of the sender and the arithmetic that fits its window to its
 * content. The two larger tests each run a table: every row gives an input and the exact result,
 * and its name goes into the trace so that a failure tells which row broke. The functions under
 * test get plain values, so no window, screen or real command line takes part.
 */
#include "SenderArguments.h"
#include "WindowFit.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vellisto {
namespace {

    // The program's name is dropped, and each of the two locale switches goes together with the
    // argument after it, whatever that argument looks like. The value is not inspected: in the row
    // with --install-finder-action the install switch is taken as the languages' value, and
    // nothing is left.
    TEST(SenderArguments, DropsTheLocaleSwitchesWithTheirValues)
    {
        struct Case {
            std::string_view name;
            std::vector<const char*> argv;
            std::vector<std::string> expected;
        };
        const Case cases[] = {
            { .name = "none", .argv = { "prog" }, .expected = {} },
            { .name = "languages before a path",
                .argv = { "prog", "-AppleLanguages", "(ru)", "/books/a.epub" },
                .expected = { "/books/a.epub" } },
            { .name = "locale last goes alone",
                .argv = { "prog", "/books/a.epub", "-AppleLocale" },
                .expected = { "/books/a.epub" } },
            { .name = "both, around the flag",
                .argv = { "prog", "-AppleLocale", "ru_RU", "--local-network", "-AppleLanguages", "(en)", "/b" },
                .expected = { "--local-network", "/b" } },
            { .name = "a value that looks like a switch goes too",
                .argv = { "prog", "-AppleLanguages", "--install-finder-action" },
                .expected = {} },
            { .name = "other dashes stay",
                .argv = { "prog", "-NSDocumentRevisions", "NO" },
                .expected = { "-NSDocumentRevisions", "NO" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The vector holds no closing null pointer as main's argv does, so the function has to
            // stop at the count it is given.
            EXPECT_EQ(senderArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
        }
    }

    TEST(SenderArguments, InstallsTheFinderActionOnlyWhenItIsTheOnlyArgument)
    {
        EXPECT_TRUE(isInstallFinderActionOnly({ "--install-finder-action" }));
        EXPECT_FALSE(isInstallFinderActionOnly({ "--install-finder-action", "/books" }));
        EXPECT_FALSE(isInstallFinderActionOnly({ "/books", "--install-finder-action" }));
        EXPECT_FALSE(isInstallFinderActionOnly({}));
    }

    TEST(SenderArguments, RemovesTheFinderActionOnlyWhenItIsTheOnlyArgument)
    {
        EXPECT_TRUE(isUninstallFinderActionOnly({ "--uninstall-finder-action" }));
        EXPECT_FALSE(isUninstallFinderActionOnly({ "--uninstall-finder-action", "/books" }));
        EXPECT_FALSE(isUninstallFinderActionOnly({ "--install-finder-action" }));
        EXPECT_FALSE(isUninstallFinderActionOnly({}));
        // Each check knows its own switch alone, so asking for removal can't pass for asking to
        // install.
        EXPECT_FALSE(isInstallFinderActionOnly({ "--uninstall-finder-action" }));
    }

    // The wanted height is the content rounded up, at least 190, plus 28 for the title bar; then
    // the frame is held within the screen. y grows downwards here: a frame at 400 that becomes 628
    // tall would end at 1028, past the bottom at 800, so it moves up to 172.
    TEST(FitWindow, RoundsUpKeepsTheMinimumAndStaysOnTheScreen)
    {
        const FitRect screen { .x = 0, .y = 30, .width = 1280, .height = 770 };
        // A window whose title bar takes 28 points, content 532 × 296 at (100, 100).
        const FitRect frame { .x = 100, .y = 100, .width = 532, .height = 324 };
        struct Case {
            std::string_view name;
            double contentHeight;
            FitRect frame;
            bool liveResize;
            std::optional<FitRect> expected;
        };
        // In the row with 295.5, rounding gives 296 and the title bar makes it 324, the height the
        // frame has already, so no new frame is due.
        const Case cases[] = {
            { .name = "below the minimum takes the minimum",
                .contentHeight = 100.2,
                .frame = frame,
                .liveResize = false,
                .expected = FitRect { 100, 100, 532, 190 + 28 } },
            { .name = "a fraction rounds up",
                .contentHeight = 250.2,
                .frame = frame,
                .liveResize = false,
                .expected = FitRect { 100, 100, 532, 251 + 28 } },
            { .name = "exactly the minimum",
                .contentHeight = 190,
                .frame = frame,
                .liveResize = false,
                .expected = FitRect { 100, 100, 532, 190 + 28 } },
            { .name = "less than a point of change is ignored",
                .contentHeight = 295.5,
                .frame = frame,
                .liveResize = false,
                .expected = std::nullopt },
            { .name = "taller than the screen: as tall as the screen, moved onto it",
                .contentHeight = 5000,
                .frame = frame,
                .liveResize = false,
                .expected = FitRect { 100, 30, 532, 770 } },
            { .name = "growing past the bottom moves the window up",
                .contentHeight = 600,
                .frame = FitRect { 100, 400, 532, 324 },
                .liveResize = false,
                .expected = FitRect { 100, 800 - 628, 532, 628 } },
            { .name = "nothing while the user resizes",
                .contentHeight = 100,
                .frame = frame,
                .liveResize = true,
                .expected = std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const FitInput input { .contentHeight = c.contentHeight,
                .minimumContentHeight = 190,
                .frame = c.frame,
                .frameExtraHeight = 28,
                .visibleScreen = screen,
                .liveResize = c.liveResize };
            const auto fitted = fittedFrame(input);
            // ASSERT rather than EXPECT, since the lines below read c.expected whenever there is a
            // fitted frame; it ends the whole test, so rows after a mismatch do not run.
            ASSERT_EQ(fitted.has_value(), c.expected.has_value());
            if (fitted) {
                EXPECT_EQ(fitted->x, c.expected->x);
                EXPECT_EQ(fitted->y, c.expected->y);
                EXPECT_EQ(fitted->width, c.expected->width);
                EXPECT_EQ(fitted->height, c.expected->height);
            }
        }
    }

} // namespace
} // namespace vellisto
