// The package route: preparation off main with throttled progress, the three ends of sharing,
// and every way the package file is removed.

#include "ControllerFixture.h"

#include "platform/TransferError.h"

namespace vellisto::testing {
namespace {

    constexpr std::int64_t MiB = 1'048'576;

    // This asks the disk and not the controller, so it still works with a copied package after the
    // controller has dropped its own.
    bool exists(const PreparedPackage& package)
    {
        return std::filesystem::exists(package.url);
    }

    // The package has to be gone after every kind of end. The step depends on the end and, for a
    // cancelled one, also on the error: a CancellationError means a stopped save and gives the
    // finished step, another error means a closed dialog and leads back to the start screen.
    TEST_F(ControllerTest, PackageIsSharedAndRemovedWhenEachEndArrives)
    {
        auto folder = library({ 1000, 2000 });
        struct Case {
            std::string_view name;
            SharingService::End end;
            std::exception_ptr error;
            Step::Kind step;
            std::string_view detail; // none: the start screen, which has no detail of its own
            bool stopped = false;
        };
        // This text appears in none of the expected details: whatever the service reports, the
        // sender shows its own words.
        const auto serviceWords = std::make_exception_ptr(std::runtime_error("the service's own words"));
        const Case cases[] = {
            { .name = "shared",
                .end = SharingService::End::shared,
                .error = serviceWords,
                .step = Step::Kind::finished,
                .detail = "The package file is saved. Copy it to your iPhone or iPad and open it in Tarnquill." },
            // Closing the save dialog is no transfer that needs a report: the start screen again.
            { .name = "save dialog closed",
                .end = SharingService::End::cancelled,
                .error = serviceWords,
                .step = Step::Kind::setup,
                .detail = {} },
            { .name = "save stopped",
                .end = SharingService::End::cancelled,
                .error = std::make_exception_ptr(CancellationError()),
                .step = Step::Kind::finished,
                .detail = "Transfer stopped. You can try again.",
                .stopped = true },
            { .name = "failed",
                .end = SharingService::End::failed,
                .error = serviceWords,
                .step = Step::Kind::failed,
                .detail = "Couldn’t save the package file. Choose another place and try again." },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sender->launch({ folder.string() });
            ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
            EXPECT_EQ(sender->detail(), "Choose where to save the package file.");
            EXPECT_EQ(sender->totalBytes(), 3000);
            ASSERT_TRUE(sender->package());
            // A copy is needed because the controller forgets its package when the sharing ends,
            // and the path is checked after that.
            PreparedPackage package = *sender->package();
            EXPECT_EQ(services->sharing->performed, package.url);
            EXPECT_TRUE(exists(package));
            ASSERT_TRUE(services->sharing->completion);
            // The completion is kept here so that it can be called a second time after the first
            // end.
            auto again = services->sharing->completion;

            services->sharing->end(c.end, c.error);
            // The end takes effect before end() returns, so the step is checked without running
            // the loop.
            EXPECT_EQ(sender->step().kind(), c.step);
            if (!c.detail.empty()) {
                EXPECT_EQ(sender->detail(), c.detail);
            }
            // The other steps carry no stopped flag, so for the setup and failed cases nothing is
            // compared here.
            if (const auto* finished = sender->step().get<Step::finished>()) {
                EXPECT_EQ(finished->stopped, c.stopped);
            }
            EXPECT_FALSE(exists(package));
            EXPECT_FALSE(sender->package());
            // The controller has let go of the service: another end from it changes nothing.
            const auto detail = sender->detail();
            // The second call reports a different end than the first. Had it any effect, the step
            // or the detail would change; repeating the same end could go unnoticed.
            again(c.end == SharingService::End::shared ? SharingService::End::cancelled : SharingService::End::shared,
                nullptr);
            EXPECT_EQ(sender->step().kind(), c.step);
            EXPECT_EQ(sender->detail(), detail);
            // The start screen has let go of the selection, so there is nothing to retry in this
            // case.
            if (c.step == Step::Kind::setup) {
                EXPECT_FALSE(sender->folderName());
                continue;
            }
            // The selection survives for another try.
            sender->retry();
            ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
            // The retry scans the same folder again and prepares a new package. That one is ended
            // as well, so that the next case starts with no window open.
            EXPECT_EQ(services->lastScan(), folder);
            services->sharing->end(SharingService::End::shared);
        }
    }

    TEST_F(ControllerTest, SharingUnavailableRemovesThePackageAndFails)
    {
        auto folder = library({ 10 });
        for (bool serviceMissing : { true, false }) {
            SCOPED_TRACE(serviceMissing ? "no service" : "cannot perform");
            // Two ways to be unavailable: there is no service at all, or there is one that says it
            // cannot perform. The second round puts a new fake in place of the null pointer.
            if (serviceMissing)
                services->sharing = nullptr;
            else
                services->sharing = std::make_shared<FakeSharing>(), services->sharing->performs = false;
            sender->launch({ folder.string() });
            ASSERT_TRUE(runUntilStep(Step::Kind::failed));
            EXPECT_EQ(sender->detail(), "The package file can’t be saved right now. Try again.");
            std::lock_guard lock(services->mutex);
            // The package had really been prepared before the service turned out to be
            // unavailable. Without this check, the missing file below would prove nothing.
            ASSERT_FALSE(services->prepared.empty());
            EXPECT_FALSE(exists(services->prepared.back()));
            EXPECT_FALSE(sender->package());
        }
    }

    TEST_F(ControllerTest, ProgressIsReportedAtTheFirstWriteAndEveryEightMiB)
    {
        auto folder = library({ 10 });
        // Twenty writes of 1 MiB each. The progress comes from these steps and not from the
        // folder, whose one book has 10 bytes.
        services->progressSteps = std::vector<std::int64_t>(20, MiB);
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
        // The first write is reported at once, at 1 MiB, and then each further 8 MiB: 9 and 17.
        // The next would be at 25 MiB, past the end, so the last 3 MiB bring no report of their
        // own.
        EXPECT_EQ(transferred, (std::vector<std::int64_t> { 0, 1 * MiB, 9 * MiB, 17 * MiB }));
        services->sharing->end(SharingService::End::shared);
    }

    TEST_F(ControllerTest, PreparationFailuresReachFailWithTheirText)
    {
        auto folder = library({ 10 });
        struct Case {
            std::string_view name;
            // A pointer to the member of the fake that holds the error, so one loop can let a
            // different stage of the preparation fail in each case and clear it again afterwards.
            std::exception_ptr FakeServices::*error;
            std::exception_ptr value;
            std::string_view detail;
        };
        // A TransferError already carries text for the user and is shown unchanged. A system error
        // is translated by its code: EACCES gives the text about permissions, ENOSPC the one about
        // space.
        const Case cases[] = {
            { .name = "scan",
                .error = &FakeServices::scanError,
                .value = std::make_exception_ptr(TransferError("Папка пуста.")),
                .detail = "Папка пуста." },
            { .name = "source key",
                .error = &FakeServices::sourceKeyError,
                .value = std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
                .detail = "Tarnquill Sender couldn’t access your selection. Check its permissions in your file manager "
                          "and try again." },
            { .name = "package",
                .error = &FakeServices::prepareError,
                .value = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
                .detail = "There isn’t enough space on this computer to prepare the transfer. Free up some space and "
                          "try again." },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            (*services).*c.error = c.value;
            sender->launch({ folder.string() });
            ASSERT_TRUE(runUntilStep(Step::Kind::failed));
            EXPECT_EQ(sender->detail(), c.detail);
            // A failed preparation never reaches the sharing service.
            EXPECT_FALSE(services->sharing->performed);
            (*services).*c.error = nullptr;
        }
        // Nothing was left behind in the temporary folder.
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(ControllerTest, StopWhilePackagingRemovesAPackageThatCompletesAnyway)
    {
        auto folder = library({ 10 });
        Gate gate;
        services->prepareGate = &gate;
        // The first step is reported while the gate is still shut; the second would follow after
        // it opens.
        services->progressSteps = { MiB, 9 * MiB };
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntil([&] { return gate.someoneWaits(); }));
        // Waits until the first MiB has reached the sender, so that the last check has a known
        // value to compare with.
        runUntil([&] { return sender->transferredBytes() == MiB; });
        sender->stop();
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        // The preparation is past its last check: it completes after the stop.
        services->progressSteps.clear();
        gate.open();
        // The stop has already set the final step, so there is no step to wait for. The removal of
        // the late package is the sign that the preparation has come to its end.
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard lock(services->mutex);
            return !services->removed.empty();
        }));
        settle();
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        // The package was completed but not handed on, as the job had been stopped by then.
        EXPECT_FALSE(services->sharing->performed);
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
        // The amount stays where it was at the stop.
        EXPECT_EQ(sender->transferredBytes(), MiB);
    }

    TEST_F(ControllerTest, StopWhilePackagingCancelsThePreparationSilently)
    {
        auto folder = library({ 10 });
        Gate gate;
        services->prepareGate = &gate;
        // Unlike in the test before, the steps after the gate remain. The preparation still
        // reports progress after the stop, and there it finds out that it is cancelled.
        services->progressSteps = { MiB, 9 * MiB, 9 * MiB };
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntil([&] { return gate.someoneWaits(); }));
        sender->stop();
        gate.open();
        // There is no removed package to wait for here, so the loop is run until it is quiet.
        settle();
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        // At most 1 MiB, not exactly: the test does not wait for the first report, which may or
        // may not have arrived before the stop.
        EXPECT_LE(sender->transferredBytes(), MiB);
        EXPECT_FALSE(services->sharing->performed);
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(ControllerTest, ShowSetupWhilePackagingStopsProgressButStillOpensTheWindow)
    {
        auto folder = library({ 10 });
        Gate gate;
        services->prepareGate = &gate;
        services->progressSteps = { MiB, 9 * MiB };
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntil([&] { return gate.someoneWaits(); }));
        runUntil([&] { return sender->transferredBytes() == MiB; });
        // Going back to the start screen is not a stop: the preparation runs to its end and
        // sharing opens. Just the reports of progress no longer count, so the 9 MiB step after the
        // gate leaves the amount at 1 MiB.
        sender->showSetup();
        gate.open();
        ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
        EXPECT_EQ(sender->transferredBytes(), MiB);
        // The window has to be ended here, because that is what removes the package.
        services->sharing->end(SharingService::End::cancelled);
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(ControllerTest, StopWithTheWindowOpenLeavesItToTheServiceToEnd)
    {
        auto folder = library({ 10 });
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
        // The stop shows its result at once but only asks the service to stop. The package stays
        // until the service reports its end, since a save may still be reading the file.
        sender->stop();
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        EXPECT_EQ(services->sharing->stops, 1); // a save under way stops with it
        EXPECT_TRUE(sender->package());
        // The stopped save ends: the package goes, and the stop stays the result.
        services->sharing->end(SharingService::End::cancelled, std::make_exception_ptr(CancellationError()));
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        // The end that arrives late must not turn the stopped result into the start screen or a
        // failure.
        EXPECT_TRUE(sender->step().get<Step::finished>()->stopped);
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(ControllerTest, TerminationRemovesAPackageWaitingForTheService)
    {
        auto folder = library({ 10 });
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
        // Termination does not wait for the service to report an end, as a stop does. The file is
        // gone when terminate() returns, with no further run of the loop.
        sender->terminate();
        EXPECT_FALSE(sender->package());
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(ControllerTest, ASecondShareKeepsTheFirstWindowsPackageUntilThatWindowEnds)
    {
        auto folder = library({ 10 });
        // The first service is held here because the fixture's pointer is replaced below, and its
        // window ends after that.
        auto first = services->sharing;
        sender->launch({ folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
        PreparedPackage firstPackage = *sender->package();
        // The stop leaves the first window open and its package in place, which is how two windows
        // can exist at once.
        sender->stop();
        auto second = std::make_shared<FakeSharing>();
        // The replacement has to come before the retry, so that the second package goes to the
        // second service.
        services->sharing = second;
        sender->retry();
        ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
        PreparedPackage secondPackage = *sender->package();
        EXPECT_NE(firstPackage, secondPackage);

        // The first window ends late: its own file goes, the current window is untouched.
        first->end(SharingService::End::shared);
        // An end removes the package of its own window and not simply the current one. The step
        // still belongs to the second window, so it stays at sharing until that one ends.
        EXPECT_FALSE(exists(firstPackage));
        EXPECT_TRUE(exists(secondPackage));
        EXPECT_TRUE(sender->step().is<Step::sharing>());
        second->end(SharingService::End::shared);
        EXPECT_FALSE(exists(secondPackage));
        EXPECT_TRUE(sender->step().is<Step::finished>());
    }

} // namespace
} // namespace vellisto::testing
