/*
 * Checks, normalizes, splits, orders and escapes UTF-8 text on top of ICU. The canonical
 * comparisons go through nfc(), which relies on isValidUtf8() to pass ill-formed bytes through
 * untouched, and the localized comparison falls back on that canonical order when collation fails.
 * The collator prototype is the only state kept between calls.
 */
#include "platform/Unicode.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vellisto::unicode {

bool isValidUtf8(std::string_view text) noexcept
{
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    // ICU indexes with 32 bits: a size of 4 GiB + 5 would be cut to 5, so text that does not
    // survive the round trip is refused.
    if (static_cast<size_t>(length) != text.size())
        return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string nfc(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // Conversion would turn ill-formed bytes into U+FFFD and make different texts equal. The check
    // also guarantees that the length fits the cast below.
    if (U_FAILURE(status) || !isValidUtf8(text))
        return std::string(text);
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status))
        return std::string(text);
    // ICU calls do nothing when given a failed status, so a failure of the quick check must not
    // reach normalize().
    status = U_ZERO_ERROR;
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::vector<std::string> graphemes(std::string_view text)
{
    std::vector<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (U_FAILURE(status) || !it) {
        // Without break rules, fall back to one cluster per code point.
        for (int32_t i = 0; i < source.length();) {
            // Steps over a surrogate pair as one: U+1F600 at index 0 gives 2.
            int32_t next = source.moveIndex32(i, 1);
            std::string piece;
            source.tempSubStringBetween(i, next).toUTF8String(piece);
            out.push_back(std::move(piece));
            i = next;
        }
        return out;
    }
    // The iterator keeps a reference to `source`, which must stay alive and unchanged during the
    // loop.
    it->setText(source);
    int32_t start = it->first();
    // Each boundary ends one cluster and starts the next: "e", U+0301, "x" has boundaries 0, 2 and
    // 3, giving two pieces. Empty text gives none.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string piece;
        source.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

int compareCanonical(std::string_view a, std::string_view b)
{
    std::string na = nfc(a);
    std::string nb = nfc(b);
    // Bytes compare as unsigned, so the order is that of the code points.
    int c = na.compare(nb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool canonicallyEqual(std::string_view a, std::string_view b)
{
    // Identical bytes need no normalization.
    return a == b || nfc(a) == nfc(b);
}

int compareLocalizedNumeric(std::string_view a, std::string_view b)
{
    // Collator instances are not thread-safe for configuration; clone one per call from a
    // shared, configured prototype.
    static std::once_flag once;
    static std::unique_ptr<icu::Collator> prototype;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C/POSIX locale maps to ICU's en_US_POSIX, whose tailoring orders letters by case at
        // the primary level; the root collation is the neutral choice there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX" || std::string_view(locale.getName()) == "c")
            locale = icu::Locale::getRoot();
        prototype.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !prototype) {
            // The initializer does not run again after this return; the null prototype sends every
            // later call to compareCanonical().
            prototype.reset();
            return;
        }
        // Accents still count at this level: "a" equals "A" but not "á", so a result of 0 does not
        // mean identical text.
        prototype->setStrength(icu::Collator::SECONDARY); // case-insensitive
        prototype->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    });
    if (!prototype)
        return compareCanonical(a, b);
    std::unique_ptr<icu::Collator> collator(prototype->clone());
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status))
        return compareCanonical(a, b);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string displayable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    char escape[16];
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // U8_NEXT skips a whole ill-formed sequence; each of its bytes is shown.
            for (std::int32_t j = start; j < i; ++j) {
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(bytes[j]));
                out += escape;
            }
            continue;
        }
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
            out += escape;
            continue;
        }
        // Copies the original bytes of this code point; a backslash also passes as it is, so the
        // result cannot be decoded back reliably.
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

} // namespace vellisto::unicode
