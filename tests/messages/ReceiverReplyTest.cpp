/*
 * Feeds JSON text to ReceiverReply::decode and checks which of status, index and totals come back
 * filled. The first test covers replies that decode, including absent fields, null fields and
 * declines, and then compares one set of totals value by value. The second covers text that must
 * be refused with an exception from the JSON library, whether the syntax, a type or a required key
 * is at fault. Totals are decoded to FolderTransferTotals, so a reply inherits its demand for all
 * six keys.
 */
#include "messages/ReceiverReply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellisto {
namespace {

    // Holds all six keys, zeros included, since totals with a key left out are refused. The cases
    // splice it into a larger object as raw JSON.
    constexpr std::string_view totalsJSON
        = R"({"added":3,"restored":0,"existing":1,"failed":0,"skipped":2,"stopped":0})";

    TEST(ReceiverReply, DecodesPresentAndLeavesMissingOrNullFieldsEmpty)
    {
        struct Case {
            std::string_view name;
            std::string json;
            std::optional<std::string> status;
            std::optional<std::int64_t> index;
            bool hasTotals;
        };
        // An index of 0 or -1 is kept as it stands: decoding checks the type, not the range.
        // Absence is an empty optional, so index 0 stays distinct from no index.
        const Case cases[] = {
            { .name = "empty object", .json = "{}", .status = {}, .index = {}, .hasTotals = false },
            { .name = "accepted",
                .json = R"({"status":"accepted"})",
                .status = "accepted",
                .index = {},
                .hasTotals = false },
            { .name = "request", .json = R"({"index":5})", .status = {}, .index = 5, .hasTotals = false },
            { .name = "nulls",
                .json = R"({"status":null,"index":null,"totals":null})",
                .status = {},
                .index = {},
                .hasTotals = false },
            { .name = "extra keys",
                .json = R"({"index":0,"device":"phone","progress":[1,2]})",
                .status = {},
                .index = 0,
                .hasTotals = false },
            { .name = "negative index", .json = R"({"index":-1})", .status = {}, .index = -1, .hasTotals = false },
            { .name = "finished",
                .json = R"({"status":"finished","totals":)" + std::string(totalsJSON) + "}",
                .status = "finished",
                .index = {},
                .hasTotals = true },
            // A decline's other fields are not read, not even to check their types.
            { .name = "declined with an index",
                .json = R"({"status":"declined","index":4,"totals":)" + std::string(totalsJSON) + "}",
                .status = "declined",
                .index = {},
                .hasTotals = false },
            { .name = "declined with an index of the wrong type",
                .json = R"({"status":"declined","index":"x"})",
                .status = "declined",
                .index = {},
                .hasTotals = false },
            { .name = "declined with damaged totals",
                .json = R"({"status":"declined","index":3.5,"totals":{"added":"3"}})",
                .status = "declined",
                .index = {},
                .hasTotals = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto reply = ReceiverReply::decode(c.json);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.index, c.index);
            EXPECT_EQ(reply.totals.has_value(), c.hasTotals);
        }
        // The table checks just whether totals are present; here their values are compared. The
        // counts not named in the expected value are zero, which equals the explicit zeros in the
        // JSON.
        auto finished = ReceiverReply::decode(R"({"status":"finished","totals":)" + std::string(totalsJSON) + "}");
        EXPECT_EQ(finished.totals, (FolderTransferTotals { .added = 3, .existing = 1, .skipped = 2 }));
    }

    TEST(ReceiverReply, RefusesWrongTypesAndIncompleteTotals)
    {
        // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit index, and must not wrap
        // to -1. "Declined" with a capital D is not the decline status, so its index is still read
        // and its wrong type refused. A null is accepted in place of the whole totals object but
        // not for a count inside it.
        for (std::string_view json : {
                 R"({"index":"3"})",
                 R"({"index":3.5})",
                 R"({"index":true})",
                 R"({"index":18446744073709551615})",
                 R"({"status":"accepted","index":"x"})",
                 R"({"status":"finished","totals":{"added":3}})",
                 R"({"status":"Declined","index":"x"})",
                 R"({"status":1})",
                 R"({"status":["accepted"]})",
                 R"({"totals":[]})",
                 R"({"totals":{"added":3,"restored":0,"existing":1,"failed":0,"skipped":2}})",
                 R"({"totals":{"added":3,"restored":0,"existing":1,"failed":0,"skipped":2,"stopped":null}})",
                 R"({"totals":{"added":"3","restored":0,"existing":1,"failed":0,"skipped":2,"stopped":0}})",
                 R"([])",
                 R"(null)",
                 R"({"status":"accepted")",
                 "",
             }) {
            SCOPED_TRACE(json);
            // The common base class is expected because the rows fail in different ways: broken
            // syntax gives a parse error, a wrong type or missing key another kind.
            EXPECT_THROW(ReceiverReply::decode(json), nlohmann::json::exception);
        }
    }

} // namespace
} // namespace vellisto
