/*
 * Pins down the JSON form of a folder offer: the exact bytes the encoder emits and the texts the
 * decoder takes or refuses. Most tests start from one sample offer; to get bad input they encode
 * it, parse the text with nlohmann::json, alter the tree and hand its dump to decode. Errors in
 * both directions are expected as nlohmann::json::exception, the common base of the library's
 * parse and type errors. Decoding checks shape and integer type but not range, so a negative
 * byteCount passes here.
 */
#include "messages/FolderTransferOffer.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace vellisto {
namespace {

    // The two spellings of é are different bytes, C3 A9 in one name and 65 CC 81 in the other, so
    // Unicode normalisation anywhere between encode and decode would make the comparisons fail.
    // The second size, 9,000,000,000, does not fit in 32 bits.
    FolderTransferOffer sampleOffer()
    {
        FolderTransferOffer offer;
        offer.id = "not encoded";
        offer.rootName = "Книги";
        offer.sourceID = std::string(64, 'a');
        offer.files = {
            { .path = { "Caf\xC3\xA9.epub" }, .byteCount = 12 }, // precomposed é
            { .path = { "Cafe\xCC\x81", "Пушкин.pdf" }, .byteCount = 9'000'000'000 }, // decomposed é
        };
        offer.directories = { { "Cafe\xCC\x81" } };
        offer.unsupportedCount = 3;
        return offer;
    }

    TEST(FolderTransferOffer, EncodesCompactSortedUtf8WithoutTheId)
    {
        const std::string expected = R"({"directories":[["Cafe)"
                                     "\xCC\x81"
                                     R"("]],"files":[{"byteCount":12,"path":["Caf)"
                                     "\xC3\xA9"
                                     R"(.epub"]},{"byteCount":9000000000,"path":["Cafe)"
                                     "\xCC\x81"
                                     R"(","Пушкин.pdf"]}],"rootName":"Книги","sourceID":")"
            + std::string(64, 'a') + R"(","unsupportedCount":3,"version":2})";
        EXPECT_EQ(sampleOffer().encode(true), expected);
        EXPECT_EQ(sampleOffer().encode(), expected);
        EXPECT_EQ(sampleOffer().byteCount(), 9'000'000'012);
    }

    TEST(FolderTransferOffer, ByteCountOfADecodedOfferNeverWraps)
    {
        constexpr auto largest = std::numeric_limits<std::int64_t>::max();
        constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
        // The sum stops at the limits of the type: largest + 1 stays largest, and smallest - 1
        // stays smallest. Plain signed addition would be undefined behaviour in both cases, and
        // decode lets such sizes through, so byteCount() has to cope with them itself.
        auto offer = sampleOffer();
        offer.files = { { .path = { "a.epub" }, .byteCount = largest }, { .path = { "b.epub" }, .byteCount = 1 } };
        EXPECT_EQ(FolderTransferOffer::decode(offer.encode()).byteCount(), largest);
        offer.files = { { .path = { "a.epub" }, .byteCount = smallest }, { .path = { "b.epub" }, .byteCount = -1 } };
        EXPECT_EQ(FolderTransferOffer::decode(offer.encode()).byteCount(), smallest);
    }

    TEST(FolderTransferOffer, SingleBookOfferHasEmptyDirectories)
    {
        FolderTransferOffer offer;
        offer.rootName = "From computer";
        offer.sourceID = std::string(64, '0');
        offer.files = { { .path = { "Book.epub" }, .byteCount = 5 } };
        auto json = nlohmann::json::parse(offer.encode());
        // The key must be there as [] even though the offer never set it, because decode refuses
        // both a missing and a null "directories".
        EXPECT_EQ(json["directories"], nlohmann::json::array());
        EXPECT_EQ(json["unsupportedCount"], 0);
        EXPECT_EQ(json["files"][0]["path"], nlohmann::json::array({ "Book.epub" }));
    }

    TEST(FolderTransferOffer, DecodingRoundTripsAndMakesAFreshId)
    {
        const auto json = sampleOffer().encode();
        auto first = FolderTransferOffer::decode(json);
        auto second = FolderTransferOffer::decode(json);
        // The id is not in the JSON, so each decode makes its own: two offers read from the same
        // text differ in id and agree in everything compared below.
        EXPECT_NE(first.id, second.id);
        EXPECT_EQ(first.id.size(), 36u);
        for (const auto* decoded : { &first, &second }) {
            EXPECT_EQ(decoded->version, 2);
            EXPECT_EQ(decoded->rootName, "Книги");
            EXPECT_EQ(decoded->sourceID, std::string(64, 'a'));
            EXPECT_EQ(decoded->files, sampleOffer().files);
            EXPECT_EQ(decoded->directories, sampleOffer().directories);
            EXPECT_EQ(decoded->unsupportedCount, 3);
        }
    }

    TEST(FolderTransferOffer, DecodingIgnoresExtraKeys)
    {
        auto json = nlohmann::json::parse(sampleOffer().encode());
        json["comment"] = "x";
        // One unknown key sits at the top level and this one inside a file entry, so both levels
        // are shown to tolerate additions.
        json["files"][0]["mtime"] = 5;
        EXPECT_EQ(FolderTransferOffer::decode(json.dump()).files, sampleOffer().files);
    }

    TEST(FolderTransferOffer, DecodingRefusesAnythingButTheExactShape)
    {
        struct Case {
            std::string_view name;
            std::function<void(nlohmann::json&)> change;
        };
        // Some rows have a harmless value but the wrong type. 2.0 is dumped as "2.0" and parsed
        // back as a float, which nlohmann would convert to 2 without complaint, so the decoder has
        // to look at the stored type. 9,223,372,036,854,775,808 is one more than a signed 64-bit
        // integer holds; nlohmann keeps it as unsigned, and a plain conversion would turn it
        // negative.
        const Case cases[] = {
            { .name = "missing version", .change = [](auto& j) { j.erase("version"); } },
            { .name = "missing rootName", .change = [](auto& j) { j.erase("rootName"); } },
            { .name = "missing sourceID", .change = [](auto& j) { j.erase("sourceID"); } },
            { .name = "missing files", .change = [](auto& j) { j.erase("files"); } },
            { .name = "missing directories", .change = [](auto& j) { j.erase("directories"); } },
            { .name = "missing unsupportedCount", .change = [](auto& j) { j.erase("unsupportedCount"); } },
            { .name = "missing path", .change = [](auto& j) { j["files"][0].erase("path"); } },
            { .name = "missing byteCount", .change = [](auto& j) { j["files"][0].erase("byteCount"); } },
            { .name = "null version", .change = [](auto& j) { j["version"] = nullptr; } },
            { .name = "null rootName", .change = [](auto& j) { j["rootName"] = nullptr; } },
            { .name = "null directories", .change = [](auto& j) { j["directories"] = nullptr; } },
            { .name = "version as text", .change = [](auto& j) { j["version"] = "2"; } },
            { .name = "version as fraction", .change = [](auto& j) { j["version"] = 2.5; } },
            { .name = "version as float", .change = [](auto& j) { j["version"] = 2.0; } },
            { .name = "version as boolean", .change = [](auto& j) { j["version"] = true; } },
            { .name = "byteCount beyond 64 bits signed",
                .change = [](auto& j) { j["files"][0]["byteCount"] = 9'223'372'036'854'775'808ull; } },
            { .name = "rootName as number", .change = [](auto& j) { j["rootName"] = 1; } },
            { .name = "path as joined text", .change = [](auto& j) { j["files"][0]["path"] = "a/b.epub"; } },
            { .name = "path with a number",
                .change =
                    [](auto& j) {
                        // nlohmann makes an object of a braced list only when its elements are all
                        // pairs that begin with a text, so this is the array ["a",1].
                        j["files"][0]["path"] = { "a", 1 };
                    } },
            { .name = "path with null",
                .change =
                    [](auto& j) {
                        j["files"][0]["path"] = { "a", nullptr };
                    } },
            { .name = "file as array", .change = [](auto& j) { j["files"][0] = nlohmann::json::array(); } },
            { .name = "files as object", .change = [](auto& j) { j["files"] = nlohmann::json::object(); } },
            { .name = "directory as text", .change = [](auto& j) { j["directories"][0] = "a"; } },
            { .name = "offer as array", .change = [](auto& j) { j = nlohmann::json::array({ j }); } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh parse for each case keeps the changes from adding up.
            auto json = nlohmann::json::parse(sampleOffer().encode());
            c.change(json);
            EXPECT_THROW(FolderTransferOffer::decode(json.dump()), nlohmann::json::exception);
        }
        // The empty text, the lone brace and the trailing comma fail in the parser. null and
        // "text" are valid JSON and have to be refused because they are not objects.
        for (std::string_view text : { "", "{", "null", "{\"version\":2,}", "\"text\"" }) {
            SCOPED_TRACE(text);
            EXPECT_THROW(FolderTransferOffer::decode(text), nlohmann::json::exception);
        }
    }

    TEST(FolderTransferOffer, NamesThatAreNotUtf8AreAnEncoderError)
    {
        FolderTransferOffer offer = sampleOffer();
        // The byte FF cannot occur in UTF-8. Assigning it raises nothing; the error comes when the
        // text is dumped, as nlohmann's default is to throw, not to replace the byte.
        offer.files[0].path = { "\xFF.epub" };
        EXPECT_THROW(offer.encode(), nlohmann::json::exception);
    }

} // namespace
} // namespace vellisto
