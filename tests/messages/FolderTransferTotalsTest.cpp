/*
 * Checks the shown text, the consistency rule and the JSON form of the six counts of a folder
 * transfer. The first two tests run over tables whose rows pair counts with an expected result,
 * and SCOPED_TRACE puts the row's name into a failure. The counts are signed and can be set to
 * negative or extreme values, so summary() has to print such values and matches() has to turn them
 * down.
 */
#include "messages/FolderTransferTotals.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace vellisto {
namespace {

    TEST(FolderTransferTotals, SummaryListsTheAlwaysShownAndTheNonZeroParts)
    {
        struct Case {
            std::string_view name;
            FolderTransferTotals totals;
            std::string_view summary;
        };
        // Added, existing and skipped are shown even at zero; restored, failed and stopped appear
        // only when they are not zero. Two labels differ from their fields: failed reads "Not
        // added" and stopped reads "Remaining". Digits are not grouped, so 1234567 stays as it is.
        const Case cases[] = {
            { .name = "all zero", .totals = {}, .summary = "Added: 0 · Already in library: 0 · Skipped: 0" },
            { .name = "typical",
                .totals = { .added = 5, .existing = 2, .skipped = 1 },
                .summary = "Added: 5 · Already in library: 2 · Skipped: 1" },
            { .name = "every part",
                .totals = { .added = 1, .restored = 1, .existing = 1, .failed = 1, .skipped = 1, .stopped = 1 },
                .summary = "Added: 1 · Restored: 1 · Already in library: 1 · Not added: 1 · Skipped: 1 · "
                           "Remaining: 1" },
            { .name = "negative and large counts, no grouping",
                .totals = { .added = -4, .existing = 1234567, .skipped = std::numeric_limits<std::int64_t>::min() },
                .summary = "Added: -4 · Already in library: 1234567 · Skipped: -9223372036854775808" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.totals.summary(), c.summary);
        }
    }

    TEST(FolderTransferTotals, MatchesOnlyWhenEveryBookIsCountedOnce)
    {
        struct Case {
            std::string_view name;
            FolderTransferTotals totals;
            std::int64_t books;
            std::int64_t unsupported;
            bool matches;
        };
        // 3 added and 1 existing account for 4 books. The 2 skipped are not part of that sum; they
        // are compared with the unsupported count alone.
        const FolderTransferTotals base { .added = 3, .existing = 1, .skipped = 2 };
        // Changes a copy, so base stays the same for the other rows.
        const auto with = [&](auto change) {
            auto totals = base;
            change(totals);
            return totals;
        };
        // Added, restored, existing, failed and stopped must sum to books, and skipped must equal
        // unsupported. A right sum is not enough: 5 added and -1 failed give 4 for 4 books and
        // still must not match. In the last row the two largest values would overflow a signed
        // 64-bit sum, so the counts cannot simply be added up first.
        const Case cases[] = {
            { .name = "consistent", .totals = base, .books = 4, .unsupported = 2, .matches = true },
            { .name = "one book more offered", .totals = base, .books = 5, .unsupported = 2, .matches = false },
            { .name = "other skipped count", .totals = base, .books = 4, .unsupported = 1, .matches = false },
            { .name = "every kind of count",
                .totals = { .added = 1, .restored = 1, .existing = 1, .failed = 1, .stopped = 1 },
                .books = 5,
                .unsupported = 0,
                .matches = true },
            { .name = "negative count balanced by a larger one",
                .totals = with([](auto& t) { t.added = 5, t.failed = -1; }),
                .books = 4,
                .unsupported = 2,
                .matches = false },
            { .name = "single count larger than books",
                .totals = { .added = 5, .failed = -1 },
                .books = 4,
                .unsupported = 0,
                .matches = false },
            { .name = "extremes that would overflow a sum",
                .totals = { .added = std::numeric_limits<std::int64_t>::max(),
                    .restored = std::numeric_limits<std::int64_t>::max(),
                    .existing = 2 },
                .books = 1,
                .unsupported = 0,
                .matches = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.totals.matches(c.books, c.unsupported), c.matches);
        }
    }

    TEST(FolderTransferTotals, RoundTripsAndRequiresAllSixKeys)
    {
        // Six different values, so two fields swapped on either side would show.
        const FolderTransferTotals totals {
            .added = 1, .restored = 2, .existing = 3, .failed = 4, .skipped = 5, .stopped = 6
        };
        // Keys come out in alphabetical order, not in the order the fields are initialised above.
        EXPECT_EQ(totals.encode(), R"({"added":1,"existing":3,"failed":4,"restored":2,"skipped":5,"stopped":6})");
        EXPECT_EQ(FolderTransferTotals::decode(totals.encode()), totals);

        auto extra = totals.toJSON();
        extra["unknown"] = "ignored";
        EXPECT_EQ(FolderTransferTotals::decode(extra.dump()), totals);

        for (const char* key : { "added", "restored", "existing", "failed", "skipped", "stopped" }) {
            SCOPED_TRACE(key);
            auto missing = totals.toJSON();
            // A missing count is an error and is not read as zero, although zero is what an unset
            // field holds.
            missing.erase(key);
            EXPECT_THROW(FolderTransferTotals::decode(missing.dump()), nlohmann::json::exception);
        }
    }

} // namespace
} // namespace vellisto
