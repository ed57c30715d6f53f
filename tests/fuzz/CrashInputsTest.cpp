#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// The fuzz targets' entry points, renamed by the build (see CMakeLists.txt).
extern "C" {
int fuzz_book_content(const std::uint8_t* data, std::size_t size);
int fuzz_library_paths(const std::uint8_t* data, std::size_t size);
int fuzz_name_rules(const std::uint8_t* data, std::size_t size);
int fuzz_offer(const std::uint8_t* data, std::size_t size);
int fuzz_package_index(const std::uint8_t* data, std::size_t size);
int fuzz_reply(const std::uint8_t* data, std::size_t size);
}

namespace vellisto {
namespace {

    using Target = int (*)(const std::uint8_t*, std::size_t);

    // Every input that once crashed a target, with the shapes beside it that a fix must also
    // survive. The files stay in the target's corpus, so the fuzzer starts from them too; a target
    // that crashes again ends this test with it.
    struct Case {
        std::string_view name;
        Target target;
        std::string_view input; // below fuzz/corpus/
    };

    const Case crashes[] = {
        // fuzz/make-book-content-corpus.py writes these.
        { .name = "qpdf's page count recursed once per level of a 30,000-deep page tree and overflowed the stack",
            .target = fuzz_book_content,
            .input = "book_content/deep-30000.pdf" },
        { .name = "page tree one level deeper than is read",
            .target = fuzz_book_content,
            .input = "book_content/deep-257.pdf" },
        { .name = "two page-tree nodes, each the other's kid",
            .target = fuzz_book_content,
            .input = "book_content/kids-loop.pdf" },
        { .name = "page-tree node that is its own kid",
            .target = fuzz_book_content,
            .input = "book_content/own-kid.pdf" },
        { .name = "kids array that holds the node above it",
            .target = fuzz_book_content,
            .input = "book_content/shared-kids.pdf" },
        { .name = "kids that are no dictionaries",
            .target = fuzz_book_content,
            .input = "book_content/kids-not-dictionaries.pdf" },
    };

    TEST(FuzzCrashInputs, RunCleanThroughTheirTargets)
    {
        const auto corpus = std::filesystem::path(VELLISTO_SOURCE_DIR) / "fuzz" / "corpus";
        for (const auto& c : crashes) {
            SCOPED_TRACE(c.name);
            std::ifstream file(corpus / c.input, std::ios::binary);
            ASSERT_TRUE(file) << "missing " << c.input;
            const std::vector<std::uint8_t> bytes(
                (std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(c.target(bytes.data(), bytes.size()), 0);
        }
    }

} // namespace
} // namespace vellisto
