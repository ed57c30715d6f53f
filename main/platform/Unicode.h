#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellisto::unicode {

// True if `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

// Canonical composition (NFC) of UTF-8 text. Ill-formed input is returned unchanged.
std::string nfc(std::string_view text);

// The text split into extended grapheme clusters, each as UTF-8.
std::vector<std::string> graphemes(std::string_view text);

// Compares by the UTF-8 bytes of the NFC forms: the platform's default, locale-independent,
// case-sensitive order. Returns <0, 0 or >0.
int compareCanonical(std::string_view a, std::string_view b);

// True if the NFC forms are equal.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Compares for display: case-insensitive, digits compared as numbers ("2" before "10"), in the
// user's locale (ICU collation). Returns <0, 0 or >0.
int compareLocalizedNumeric(std::string_view a, std::string_view b);

// `text` as a line a person can read: UTF-8 stays, other bytes become "\xNN", control and format
// characters "\u{NNNN}".
std::string displayable(std::string_view text);

} // namespace vellisto::unicode
