/*
 * Checks in tables how the sender turns its raw arguments into a launch, and how a window frame is
 * fitted to its content. senderArguments drops the program name and the locale switches,
 * withoutToolkitOptions takes out options meant for the toolkit, and readCommandLine sorts what it
 * is given into a launch, an action, help, the version or a usage error. The last test gives
 * fittedFrame a content height and a frame and compares the frame it returns. The functions are
 * called directly with values from the tables, without a window and with nothing shared between
 * the tests.
 */
#include "SenderArguments.h"
#include "WindowFit.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vellisto {
namespace {

    // The program name goes along with the switches: { "prog" } gives an empty list. A switch
    // takes the argument after it whatever that looks like, so "--install-finder-action" vanishes
    // when it stands behind "-AppleLanguages".
    TEST(SenderArguments, DropsTheLocaleSwitchesWithTheirValues)
    {
        struct Case {
            std::string_view name;
            // Pointers to literals in a vector, so that data() can pass for main's argv. No null
            // pointer closes the list, so the count is the only bound: with "-AppleLocale" last
            // there is no value behind it to read.
            std::vector<const char*> argv;
            std::vector<std::string> expected;
        };
        // In the fourth case "-AppleLocale" takes "ru_RU" and "-AppleLanguages" takes "(en)";
        // "--local-network" between them and "/b" after them keep their order. The last case shows
        // that the match is on these two names, not on a single leading dash.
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
            EXPECT_EQ(senderArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
        }
    }

    // The list here no longer starts with a program name, unlike the one senderArguments reads.
    // What matters is whether an option has a value: "-platform" takes "offscreen" with it, while
    // "-reverse" takes nothing, so the "/b" behind it is kept.
    TEST(SenderArguments, TakesTheToolkitsOptionsOut)
    {
        struct Case {
            std::string_view name;
            std::vector<std::string> arguments;
            std::vector<std::string> expected;
        };
        // With an equals sign the value is part of the argument itself, so "-style=Fusion" takes
        // nothing more with it. Names are compared whole: "-platformx" is not "-platform" and
        // stays. The "--" is handed on along with what follows it, because readCommandLine gives
        // it a meaning of its own.
        const Case cases[] = {
            { .name = "valued and plain, before a path",
                .arguments = { "-platform", "offscreen", "-reverse", "/b" },
                .expected = { "/b" } },
            { .name = "two dashes and an equals sign",
                .arguments = { "--platform", "xcb", "-style=Fusion", "-qmljsdebugger=port:1", "/b" },
                .expected = { "/b" } },
            { .name = "the X11 platform's own",
                .arguments = { "-display", ":1", "-nograb", "-title", "T", "/b" },
                .expected = { "/b" } },
            { .name = "around the program's options",
                .arguments = { "--local-network", "-reverse", "/b", "-session", "s" },
                .expected = { "--local-network", "/b" } },
            { .name = "a valued option last goes alone", .arguments = { "/b", "-platform" }, .expected = { "/b" } },
            { .name = "after the end of the options everything stays",
                .arguments = { "--", "-reverse", "-platform", "x" },
                .expected = { "--", "-reverse", "-platform", "x" } },
            { .name = "an unknown option stays for the parser to refuse",
                .arguments = { "-platformx", "/b" },
                .expected = { "-platformx", "/b" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(withoutToolkitOptions(c.arguments), c.expected);
        }
    }

    // Kind, launch list, text and action are compared in each case, so a case also pins down what
    // must stay empty: help and usage errors carry no launch arguments even when a path was given.
    TEST(SenderArguments, ReadsTheCommandLine)
    {
        using Kind = SenderCommandLine::Kind;
        // The first string is the option's name without dashes and the one reported back, the
        // second its line in the help, the third the earlier name that is still accepted. So
        // --install-finder-action yields install-file-manager-entries.
        const StandaloneAction actions[] = { { "install-file-manager-entries", "Install.", "install-finder-action" } };
        struct Case {
            std::string_view name;
            std::vector<std::string> arguments;
            Kind kind;
            std::vector<std::string> launch;
            std::string_view text; // a piece of it
            std::string_view action = {}; // with Kind::action
        };
        // The route flag is moved to the front, { "/b", "--local-network" } becoming {
        // "--local-network", "/b" }, but an action beside a path is passed on in the order typed.
        // The two help lines for the action share a column: 30 characters and 2 spaces for the new
        // name, 23 and 9 for the earlier one, 32 either way. In the name that is not UTF-8 the dot
        // ends the second escape; a hex digit there would be read as part of it.
        const Case cases[] = {
            { .name = "nothing: the start screen", .arguments = {}, .kind = Kind::launch, .launch = {}, .text = "" },
            { .name = "one path", .arguments = { "/b" }, .kind = Kind::launch, .launch = { "/b" }, .text = "" },
            { .name = "the route before the path",
                .arguments = { "--local-network", "/b" },
                .kind = Kind::launch,
                .launch = { "--local-network", "/b" },
                .text = "" },
            { .name = "the route after the path",
                .arguments = { "/b", "--local-network" },
                .kind = Kind::launch,
                .launch = { "--local-network", "/b" },
                .text = "" },
            { .name = "two paths reach the controller, which refuses them",
                .arguments = { "/a", "/b" },
                .kind = Kind::launch,
                .launch = { "/a", "/b" },
                .text = "" },
            { .name = "a name that is not UTF-8 stays byte for byte",
                .arguments = { "/b/\xff\xfe.epub" },
                .kind = Kind::launch,
                .launch = { "/b/\xff\xfe.epub" },
                .text = "" },
            { .name = "after the end of the options a dash is a path",
                .arguments = { "--", "--help" },
                .kind = Kind::launch,
                .launch = { "--help" },
                .text = "" },
            { .name = "a dash alone is a path",
                .arguments = { "-" },
                .kind = Kind::launch,
                .launch = { "-" },
                .text = "" },
            { .name = "the action alone",
                .arguments = { "--install-file-manager-entries" },
                .kind = Kind::action,
                .launch = {},
                .text = "",
                .action = "install-file-manager-entries" },
            { .name = "the action under its earlier name",
                .arguments = { "--install-finder-action" },
                .kind = Kind::action,
                .launch = {},
                .text = "",
                .action = "install-file-manager-entries" },
            { .name = "the action with a path goes to the controller as it is",
                .arguments = { "--install-finder-action", "/b" },
                .kind = Kind::launch,
                .launch = { "--install-finder-action", "/b" },
                .text = "" },
            { .name = "help anywhere",
                .arguments = { "/b", "--help" },
                .kind = Kind::help,
                .launch = {},
                .text = "Usage: tarnquill-sender [--local-network] [PATH]" },
            { .name = "help lists the actions",
                .arguments = { "-h" },
                .kind = Kind::help,
                .launch = {},
                .text = "      --install-file-manager-entries  Install.\n" },
            { .name = "help lists the earlier names",
                .arguments = { "-h" },
                .kind = Kind::help,
                .launch = {},
                .text = "      --install-finder-action         The same as --install-file-manager-entries.\n" },
            { .name = "the earlier name with a path goes to the controller too",
                .arguments = { "/b", "--install-finder-action" },
                .kind = Kind::launch,
                .launch = { "/b", "--install-finder-action" },
                .text = "" },
            { .name = "version",
                .arguments = { "-V" },
                .kind = Kind::version,
                .launch = {},
                .text = "tarnquill-sender (Tarnquill Sender) " },
            { .name = "an unknown long option",
                .arguments = { "--bogus", "/b" },
                .kind = Kind::usageError,
                .launch = {},
                .text = "tarnquill-sender: unknown option \"--bogus\"\nTry 'tarnquill-sender --help'.\n" },
            { .name = "an unknown short option",
                .arguments = { "-x" },
                .kind = Kind::usageError,
                .launch = {},
                .text = "unknown option \"-x\"" },
            { .name = "a value for a switch",
                .arguments = { "--local-network=yes", "/b" },
                .kind = Kind::usageError,
                .launch = {},
                .text = "tarnquill-sender: " },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto line = readCommandLine(c.arguments, actions);
            EXPECT_EQ(line.kind, c.kind);
            EXPECT_EQ(line.launch, c.launch);
            EXPECT_NE(line.text.find(c.text), std::string::npos) << line.text;
            EXPECT_EQ(line.action, c.action);
        }

        // With two actions, each runs alone under its own name or its earlier one, and neither with a path.
        const StandaloneAction both[] = { { "install-file-manager-entries", "Install.", "install-finder-action" },
            { "uninstall-file-manager-entries", "Remove.", "uninstall-finder-action" } };
        EXPECT_EQ(
            readCommandLine({ "--uninstall-file-manager-entries" }, both).action, "uninstall-file-manager-entries");
        // The uninstall name contains the install name, "uninstall-finder-action" ending in
        // "install-finder-action", so the actions have to be told apart by the whole option.
        EXPECT_EQ(readCommandLine({ "--uninstall-finder-action" }, both).action, "uninstall-file-manager-entries");
        EXPECT_EQ(readCommandLine({ "--install-finder-action" }, both).action, "install-file-manager-entries");
        EXPECT_EQ(readCommandLine({ "/b", "--uninstall-finder-action" }, both).kind, Kind::launch);
    }

    // fittedFrame works on whole frames while the content height comes without the title bar, so
    // an expected height is the content's plus 28 unless the screen limits it. y is the top edge
    // and grows downwards: the screen runs from 30 to 800.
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
            // No value means that the window is to be left alone.
            std::optional<FitRect> expected;
        };
        // At 250.2 the content becomes 251 and the frame 279. At 295.5 it rounds to 296, and 296 +
        // 28 is the 324 the frame already has, so nothing is returned. At 5000 the height is cut
        // to 770 and y goes from 100 to 30. At 600 the frame needs 628 and would end at 1028, so y
        // moves from 400 to 172 to end at 800.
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
            // ASSERT, because the comparisons below read c.expected whenever a frame came back; a
            // mismatch ends the test before an empty optional is read.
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
