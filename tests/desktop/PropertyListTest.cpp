/*
 * Checks how property lists are read, written and refused, using asset files and small files made
 * in temporary folders. Two kinds of failure are kept apart: a path that can't be read as a file
 * raises a `filesystem_error`, while content that is no acceptable property list raises a
 * `PropertyListError`.
 */
#include "Sandbox.h"

#include <plist/plist.h>
#include <sys/stat.h>

namespace vellisto::testing {
namespace {

    TEST(PropertyList, ReadsXmlAndBinaryAlike)
    {
        PropertyList xml = PropertyList::readDictionary(assets() / "action-info.plist");
        PropertyList binary = PropertyList::readDictionary(assets() / "action-info.bplist");
        EXPECT_TRUE(sameTree(xml.get(), binary.get()));
        EXPECT_EQ(plist::string(plist::item(binary.get(), "AMName")), "Run Shell Script");
        EXPECT_EQ(plist::string(plist::element(plist::item(binary.get(), "AMKeywords"), 1)), "Скрипт");
        // And what it writes, it reads back.
        PropertyList again = PropertyList::parse(xml.xml());
        // Compares trees and not text, so the writer is free to lay out its XML differently from
        // the asset.
        EXPECT_TRUE(sameTree(xml.get(), again.get()));
    }

    TEST(PropertyList, RejectsWhatIsNotAPropertyList)
    {
        struct Case {
            std::string_view name;
            std::string data;
        };
        // The truncated case keeps the first 100 bytes of a valid binary file, so its magic is
        // right and the damage shows only further in.
        const Case cases[] = {
            { .name = "empty", .data = "" },
            { .name = "old-style text", .data = readText(assets() / "not-a-plist.txt") },
            { .name = "binary magic only", .data = "bplist00" },
            { .name = "truncated binary", .data = readText(assets() / "action-info.bplist").substr(0, 100) },
            { .name = "unclosed XML", .data = "<plist version=\"1.0\"><dict><key>a</key>" },
            { .name = "JSON", .data = "{\"a\": 1}" },
            // Once aborted inside libplist when the string's text was asked for.
            { .name = "NUL inside an XML string", .data = readText(assets() / "nul-in-string.plist") },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_THROW(PropertyList::parse(c.data), PropertyListError);
        }
    }

    TEST(PropertyList, FileErrors)
    {
        EXPECT_THROW(PropertyList::read(assets() / "missing.plist"), std::filesystem::filesystem_error);
        EXPECT_THROW(PropertyList::read(assets()), std::filesystem::filesystem_error);
        EXPECT_THROW(PropertyList::readDictionary(assets() / "array-top.plist"), PropertyListError);
        EXPECT_THROW(PropertyList::readDictionary(assets() / "string-top.bplist"), PropertyListError);
        // `read` accepts an array at the top, and only `readDictionary` insists on a dictionary.
        // The same file is used for both, so the refusal above can't be due to broken content.
        EXPECT_NO_THROW(PropertyList::read(assets() / "array-top.plist"));
        // A pipe in a file's place is an error, not a reader waiting forever.
        std::string pattern = (fs::temp_directory_path() / "finder-fifo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path fifo = fs::path(pattern) / "Info.plist";
        // No process opens the other end, so an ordinary blocking open for reading would hang the
        // test here.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_THROW(PropertyList::read(fifo), std::filesystem::filesystem_error);
        fs::remove_all(pattern);
    }

    TEST(PropertyList, OversizedFileIsCorrupt)
    {
        std::string pattern = (fs::temp_directory_path() / "finder-plist-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path file = fs::path(pattern) / "big.plist";
        // The file has to exist before `resize_file` can extend it.
        writeText(file, "");
        // One byte over the limit, the smallest size that must be refused.
        fs::resize_file(file, PropertyList::maximumFileBytes + 1); // sparse
        EXPECT_THROW(PropertyList::read(file), PropertyListError);
        fs::remove_all(pattern);
    }

} // namespace
} // namespace vellisto::testing
