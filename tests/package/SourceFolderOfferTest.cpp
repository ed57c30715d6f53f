/*
 * Checks the offer that SourceFolder builds for a folder or a single book, and above all its
 * sourceID. The expected identifier is recomputed here with transferTag, from the key and a
 * message that holds the canonical path for a folder and a fixed text for a single book.
 * transferTag itself is first held to known HMAC-SHA256 results, so the later comparisons rest on
 * a proven function. Each test fills its own Sandbox with files before it makes a SourceFolder
 * from them.
 */
#include "messages/FolderTransferOffer.h"
#include "package/Books.h"
#include "selection/SourceFolder.h"
#include "selection/TransferTag.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::Sandbox;

    std::span<const std::uint8_t> bytes(std::string_view text)
    {
        // The span only borrows the characters, so the text must outlive it. The length comes from
        // the view, so "Jefe" gives four bytes without the terminating NUL.
        return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
    }

    // The 29 bytes not listed are zero.
    const std::array<std::uint8_t, 32> keyA = { 1, 2, 3 };
    const std::array<std::uint8_t, 32> keyB = { 3, 2, 1 };

    std::string folderMessage(const std::filesystem::path& path)
    {
        // The NUL is added as a char of its own: inside the literal it would end the C string
        // there, and the separator would be lost.
        return std::string("vellisto-folder-source-v1") + '\0' + path.string();
    }

    TEST(TransferTag, IsTheHexOfTheLeadingBytesOfHmacSha256)
    {
        // RFC 4231, test case 2.
        const std::string full = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
        EXPECT_EQ(transferTag(bytes("Jefe"), "what do ya want for nothing?"), full);
        // The length counts bytes, not hex digits: 4 gives 8 digits. A length above the 32 bytes
        // of the digest, such as 40 below, gives the whole 64 digits.
        EXPECT_EQ(transferTag(bytes("Jefe"), "what do ya want for nothing?", 4), full.substr(0, 8));
        EXPECT_EQ(transferTag(bytes("Jefe"), "what do ya want for nothing?", 40), full);
        EXPECT_EQ(transferTag(bytes("Jefe"), "what do ya want for nothing?", 0), "");
        // Empty key and message are valid inputs, not a reuse of an earlier key.
        EXPECT_EQ(transferTag({}, ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    }

    TEST(SourceFolderOffer, FolderOfferListsTheSelectionAndIdentifiesTheFolder)
    {
        Sandbox sandbox;
        sandbox.write("Полка/b/Книга.pdf", patternBytes(30));
        sandbox.write("Полка/a.epub", patternBytes(20));
        sandbox.write("Полка/notes.txt", patternBytes(5));
        std::filesystem::create_directories(sandbox / "Полка" / "empty");
        // The identifier is made from the path with its links resolved, so the expected value
        // needs the same form even if the sandbox itself lies behind a link.
        const auto canonical = std::filesystem::canonical(sandbox / "Полка");

        const SourceFolder source(sandbox / "Полка");
        const auto offer = source.offer(keyA);
        EXPECT_EQ(offer.version, 2);
        EXPECT_EQ(offer.rootName, "Полка");
        EXPECT_EQ(offer.sourceID, transferTag(keyA, folderMessage(canonical)));
        EXPECT_EQ(offer.sourceID.size(), 64u);
        // The files come in path order, not in the order written above, and each path is split
        // into its components.
        EXPECT_EQ(offer.files,
            (std::vector<FolderTransferOffer::File> {
                { .path = { "a.epub" }, .byteCount = 20 }, { .path = { "b", "Книга.pdf" }, .byteCount = 30 } }));
        EXPECT_EQ(offer.directories, source.directories);
        EXPECT_EQ(offer.unsupportedCount, 1);
        // 20 + 30: the 5 bytes of notes.txt, the one unsupported file, don't count.
        EXPECT_EQ(offer.byteCount(), 50);

        // The separator is part of the message.
        EXPECT_NE(offer.sourceID, transferTag(keyA, "vellisto-folder-source-v1" + canonical.string()));

        // A second offer of the same source has a new id but the same sourceID, which depends on
        // the key and the path.
        const auto again = source.offer(keyA);
        EXPECT_EQ(again.sourceID, offer.sourceID);
        EXPECT_NE(again.id, offer.id);
        EXPECT_NE(source.offer(keyB).sourceID, offer.sourceID);
    }

    TEST(SourceFolderOffer, TheIdentifierFollowsTheCanonicalNormalisedPath)
    {
        Sandbox sandbox;
        // The same visible name in two encodings: é as one code point (C3 A9), then as e with a
        // combining accent (CC 81).
        const std::string precomposed = "Caf\xC3\xA9";
        const std::string decomposed = "Cafe\xCC\x81";
        sandbox.write(precomposed + "/a.epub", patternBytes(10));
        sandbox.write(decomposed + "/a.epub", patternBytes(10));
        sandbox.write("Moved/a.epub", patternBytes(10));
        std::filesystem::create_directory_symlink(sandbox.root(), sandbox / "link");

        const auto direct = SourceFolder(sandbox / precomposed).offer(keyA);
        EXPECT_EQ(SourceFolder(sandbox / "link" / precomposed).offer(keyA).sourceID, direct.sourceID);
        const auto other = SourceFolder(sandbox / decomposed).offer(keyA);
        EXPECT_EQ(other.sourceID, direct.sourceID);
        EXPECT_EQ(other.rootName, decomposed); // names are never normalised
        // Its book has the same name and content, so only the path can make the difference.
        EXPECT_NE(SourceFolder(sandbox / "Moved").offer(keyA).sourceID, direct.sourceID);
    }

    TEST(SourceFolderOffer, EverySingleBookOfOneKeySharesOneIdentifier)
    {
        Sandbox sandbox;
        const auto first = testing::copyEpub(sandbox, "one/First.epub");
        const auto second = testing::copyEpub(sandbox, "two/Second.epub");
        // No path goes into this message, which is why books in different folders get the same
        // identifier.
        const auto expected = transferTag(keyA, "vellisto-single-books-source-v1");

        for (const auto& book : { first, second }) {
            SCOPED_TRACE(book);
            const auto offer = SourceFolder(book).offer(keyA);
            EXPECT_EQ(offer.sourceID, expected);
            EXPECT_EQ(offer.rootName, "From computer");
            ASSERT_EQ(offer.files.size(), 1u);
            EXPECT_EQ(offer.files[0].path, std::vector<std::string> { book.filename().string() });
            EXPECT_EQ(offer.files[0].byteCount, static_cast<std::int64_t>(std::filesystem::file_size(book)));
            EXPECT_TRUE(offer.directories.empty());
            EXPECT_EQ(offer.unsupportedCount, 0);
        }
        EXPECT_NE(SourceFolder(first).offer(keyB).sourceID, expected);
    }

} // namespace
} // namespace vellisto
