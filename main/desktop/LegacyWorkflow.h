#pragma once

#include <filesystem>
#include <string_view>

// The workflow bundle that earlier versions installed ("Отправить в Vellisto.workflow", in the data
// folder's tarnquill-sender/ and, before that, in ~/Library/Services). No file manager reads it;
// installing and removing the entries take it away, and only ever a bundle of ours.
namespace vellisto::LegacyWorkflow {

inline constexpr std::string_view folderName = "Отправить в Vellisto.workflow";
// The CFBundleIdentifier of its Contents/Info.plist; the same identifier as the entries' mark.
inline constexpr std::string_view identifier = "com.quenmoor.vellisto.finder-transfer";

// Where earlier versions put it: <dataHome>/tarnquill-sender (the product's folder, which also
// holds the source key) and <home>/Library/Services.
std::filesystem::path productFolder(const std::filesystem::path& dataHome);
std::filesystem::path servicesFolder(const std::filesystem::path& home);

// Whether `info` (the text of a bundle's Contents/Info.plist) names our identifier: an XML property
// list whose CFBundleIdentifier key is followed by exactly that string.
bool namesOurIdentifier(std::string_view info);

// Removes the bundle from the folder `relative` below `base` when it is ours: the files earlier
// versions wrote, Info.plist first (from then on it is no longer ours), then the bundle's folders
// that became empty, then `levels` folders up to `relative` itself when they became empty too
// (never `base`). Nothing is reached through a link: a link in the place of the bundle, its
// Contents or its Info.plist is not taken for ours, and one found inside it is unlinked, never
// followed. A bundle whose Info.plist is not a regular file of at most 64 KiB naming our
// identifier stays as it is. Returns whether there was one; throws
// std::filesystem::filesystem_error when a file of ours cannot be removed.
bool removeBelow(const std::filesystem::path& base, const std::filesystem::path& relative, int levels);

} // namespace vellisto::LegacyWorkflow
