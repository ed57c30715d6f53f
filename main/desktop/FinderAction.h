#pragma once

#include "desktop/EntriesStatus.h"
#include "platform/Localization.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

// The Services workflow that starts this application with the file manager's selection: how to
// tell whether it is there and current, and how to install it.
namespace vellisto::FinderAction {

using Status = EntriesStatus;

inline constexpr std::string_view workflowFolderName = "Отправить в Vellisto.workflow";
inline constexpr std::string_view bundleIdentifier = "com.quenmoor.vellisto.finder-transfer";
inline constexpr std::string_view bundleName = textKey("Send to Tarnquill");
inline constexpr std::string_view inputTypeIdentifier = "com.apple.Automator.fileSystemObject";
inline constexpr std::array<std::string_view, 3> inputTypes
    = { "public.folder", "org.idpf.epub-container", "com.adobe.pdf" };
inline constexpr std::string_view stagingPrefix = ".vellisto-workflow-";

// The two system descriptions the installer copies the action's keys from.
struct SystemDescriptions {
    std::filesystem::path actionInfo; // the "Run Shell Script" action's Info.plist
    std::filesystem::path automatorInfo; // Automator's Info.plist
};

// The system's own files where they exist, otherwise the stand-ins shipped in the running
// bundle's resources, otherwise the ones in the source tree.
SystemDescriptions systemDescriptions();

// The menu title, localised.
std::string localizedTitle();

// The folder that holds the workflow bundle: <dataHome>/tarnquill-sender, dataHome being
// $XDG_DATA_HOME or ~/.local/share (see ApplicationBundle::dataHome). The product's other
// per-user files live there too.
std::filesystem::path servicesFolder(const std::filesystem::path& dataHome);

// Where earlier versions installed the workflow: <home>/Library/Services.
std::filesystem::path formerServicesFolder(const std::filesystem::path& home);

// `text` in single quotes for the POSIX shell, each single quote in it written as '\''.
std::string shellQuoted(std::string_view text);

// The shell command of the workflow's single step for the bundle at `app`:
// /usr/bin/open -n -a '<path>' --args "$@"
std::string serviceCommand(const std::filesystem::path& app);

// status(app, in) for the running application and the Services folder in the user's data folder.
Status status() noexcept;

// Whether the workflow in `servicesFolder` is absent, out of date or current for `app`. Reads at
// most two files; never throws and never writes.
Status status(const std::filesystem::path& app, const std::filesystem::path& servicesFolder) noexcept;

// Installs for the running application into the Services folder in the user's data folder, then
// refreshes the file managers' menus. Throws TransferError for what the user must fix, the platform's errors
// otherwise.
void install();

// Installs the workflow for the bundle at `app` into `servicesFolder`, building it in a hidden
// staging folder and publishing it in one atomic rename. Everything that can refuse runs before
// the first write; the staging folder never outlives the call.
void install(const std::filesystem::path& app, const std::filesystem::path& servicesFolder);
void install(
    const std::filesystem::path& app, const std::filesystem::path& servicesFolder, const SystemDescriptions& system);

// What install() and uninstall() work with; the running application's values by default.
struct Installation {
    std::filesystem::path app; // the bundle
    std::filesystem::path executable; // the program the file-manager entries start
    std::filesystem::path home; // the former Library/Services lives here
    std::filesystem::path dataHome; // the workflow's folder and the file managers' entries live here
    SystemDescriptions system;
};
Installation runningInstallation();
// Installs the workflow and the file managers' entries; a workflow of ours left in the former
// Services folder goes.
void install(const Installation& installation);

// Removes the workflow bundle when it is ours (in the Services folder and in the former one), and
// the file managers' entries that carry the mark, with the folders that only they filled (never
// the data folder or the home folder themselves). A folder of the same name with another
// identifier, an entry without the mark and every other file stay as they are. Returns whether
// anything was removed. Throws the platform's errors when something of ours cannot be removed.
bool uninstall(const Installation& installation);
bool uninstall(); // for the running installation

// Removes the workflow bundle in `servicesFolder` if it is ours: exactly the files install
// writes, Info.plist first (from then on the bundle is no longer ours), then the bundle's
// folders if they became empty. Nothing is reached through a link: a link in the bundle's place,
// or in that of its Contents or Info.plist, is not taken for a bundle of ours, and one found inside
// it is unlinked, never followed. Returns whether there was one.
bool removeWorkflow(const std::filesystem::path& servicesFolder);

} // namespace vellisto::FinderAction
