#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The application is built and installed as a bundle folder, the way the Finder action expects
// to find it:
//
//   Tarnquill Sender.app/                     the bundle; its path is what the service command runs
//     Contents/
//       Info.plist                            XML property list: CFBundleIdentifier (the
//                                             application's identifier, also the keychain
//                                             service), CFBundleName "Tarnquill Sender",
//                                             CFBundleExecutable (the file name in MacOS/),
//                                             CFBundlePackageType "APPL", CFBundleShortVersionString
//                                             and CFBundleVersion
//       MacOS/<executable>                    the program itself
//       Resources/
//         desktop/RunShellScript.plist  stand-ins for the two system descriptions the
//         desktop/Automator.plist       installer copies keys from (installed by
//                                             main/desktop/CMakeLists.txt)
//
// A launcher on PATH is a symbolic link to Contents/MacOS/<executable>; the kernel's view of the
// running program (/proc/self/exe) resolves it, so the bundle is found from either. The Finder
// action checks need nothing from Info.plist: only the bundle's path, its ".app" extension and
// its volume.
namespace vellisto::ApplicationBundle {

inline constexpr const char* bundleName = "Tarnquill Sender.app";

// The bundle that holds `executable`: the folder three levels up when the program sits in
// <bundle>/Contents/MacOS, otherwise the folder of the program (which then has no ".app"
// extension). `executable` is taken as it is, without resolving links.
std::filesystem::path bundleForExecutable(const std::filesystem::path& executable);

// The running program, links resolved. Throws std::filesystem::filesystem_error.
std::filesystem::path runningExecutable();

// bundleForExecutable(runningExecutable()).
std::filesystem::path running();

// <bundle>/Contents/Resources.
std::filesystem::path resources(const std::filesystem::path& bundle);

// CFBundleIdentifier of <bundle>/Contents/Info.plist, if it is there and is a non-empty string.
std::optional<std::string> identifier(const std::filesystem::path& bundle);

// The user's home folder: $HOME when it is an absolute path, else the password database entry.
// Throws std::system_error when neither gives one.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share.
std::filesystem::path dataHome(const std::filesystem::path& home);

} // namespace vellisto::ApplicationBundle
