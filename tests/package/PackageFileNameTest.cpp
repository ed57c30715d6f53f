/*
 * Pins how a package gets its file name from the folder or book it carries. Both tests run a table
 * of cases through PackageFile: baseName gets a bare name, while fileName gets a path, whose last
 * component it uses, and adds the extension. A folder's name is kept as it stands, but a book
 * loses its extension, has colons turned into hyphens and is trimmed at both ends. Folder and book
 * names alike are cut to 230 bytes.
 */
#include "package/PackageFile.h"

#include <gtest/gtest.h>

namespace vellisto {
namespace {

    // The count is of copies, not bytes: 120 copies of the two-byte ж make 240 bytes.
    std::string repeated(std::string_view text, int count)
    {
        std::string result;
        for (int i = 0; i < count; ++i)
            result += text;
        return result;
    }

    TEST(PackageFile, BaseNameFollowsTheNameRules)
    {
        struct Case {
            std::string_view name;
            // Owns its text, because repeated() returns a temporary that a string_view would
            // outlive.
            std::string component;
            bool singleBook;
            std::string expected;
        };
        // The long cases sit around the 230-byte limit. 115 two-byte letters fill it exactly.
        // After 229 letters ж would reach 231, so the cut comes there and the b behind it is
        // dropped too, although it would fit. An e with its accent after 228 letters also reaches
        // 231, and both go, since keeping the bare e would change the character.
        const Case cases[] = {
            { .name = "folder", .component = "Fiction", .singleBook = false, .expected = "Fiction" },
            { .name = "folder keeps colons, dots and spaces",
                .component = " a:b. ",
                .singleBook = false,
                .expected = " a:b. " },
            { .name = "book", .component = "My: Book .epub", .singleBook = true, .expected = "My- Book" },
            { .name = "book of only a space", .component = " .pdf", .singleBook = true, .expected = "Tarnquill" },
            { .name = "book with upper-case extension",
                .component = "Book.PDF",
                .singleBook = true,
                .expected = "Book" },
            { .name = "book with inner dots", .component = "Vol.2.epub", .singleBook = true, .expected = "Vol.2" },
            { .name = "book trimmed of dots, tabs and no-break spaces",
                .component = "\t.\xC2\xA0Книга.\xE2\x80\x83.epub", // U+00A0, U+2003
                .singleBook = true,
                .expected = "Книга" },
            { .name = "book keeps inner spaces", .component = "A  B.epub", .singleBook = true, .expected = "A  B" },
            { .name = "empty folder name", .component = "", .singleBook = false, .expected = "Vellisto" },
            { .name = "115 two-byte letters and more",
                .component = repeated("ж", 120),
                .singleBook = false,
                .expected = repeated("ж", 115) },
            { .name = "stops at the first character that does not fit",
                .component = repeated("a", 229) + "ж" + "b",
                .singleBook = false,
                .expected = repeated("a", 229) },
            { .name = "never splits a grapheme cluster",
                .component = repeated("a", 228) + "e\xCC\x81", // e + combining acute: 3 bytes, one character
                .singleBook = false,
                .expected = repeated("a", 228) },
            { .name = "exactly 230 bytes",
                .component = repeated("a", 230),
                .singleBook = false,
                .expected = repeated("a", 230) },
            { .name = "long book name is cut after trimming",
                .component = repeated("b", 240) + ".epub",
                .singleBook = true,
                .expected = repeated("b", 230) },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto name = PackageFile::baseName(c.component, c.singleBook);
            EXPECT_EQ(name, c.expected);
            // size() counts bytes. The extension adds 17, so the longest name has 247 bytes,
            // within the 255 that common Linux file systems allow.
            EXPECT_LE(name.size(), 230u);
        }
    }

    // The name the command line checks for before it packages is the one the package gets.
    TEST(PackageFile, FileNameIsTheBaseNameOfTheLastComponentWithTheExtension)
    {
        struct Case {
            std::string_view name;
            std::filesystem::path item;
            bool singleBook;
            std::string expected;
        };
        // A path that ends in a separator has an empty filename(), so the folder's name must come
        // from the component before it. The root has no such component and ends up like an empty
        // folder name.
        const Case cases[] = {
            { .name = "folder", .item = "/srv/My Books", .singleBook = false, .expected = "My Books.vellistotransfer" },
            { .name = "folder with a trailing separator",
                .item = "/srv/My Books/",
                .singleBook = false,
                .expected = "My Books.vellistotransfer" },
            { .name = "book", .item = "/srv/Vol: 2.epub", .singleBook = true, .expected = "Vol- 2.vellistotransfer" },
            { .name = "the root folder", .item = "/", .singleBook = false, .expected = "Vellisto.vellistotransfer" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(PackageFile::fileName(c.item, c.singleBook), c.expected);
        }
    }

} // namespace
} // namespace vellisto
