/*
 * Builds a Finder service workflow bundle from template property lists, publishes it in the user's
 * data folder, reports whether the installed one is up to date, and removes it again. Installing
 * checks the application's location and the existing bundle, builds the three files in memory,
 * writes them to a staging folder and renames that into place. Status reads the same fields back
 * and compares them with what a build would produce now. Replacing and removing go ahead only when
 * the bundle's Info.plist carries our identifier. The full install and uninstall also handle the
 * file managers' entries and a copy in the former services folder.
 */
#include "desktop/FinderAction.h"

#include "desktop/ApplicationBundle.h"
#include "desktop/FileManagerEntries.h"
#include "desktop/PropertyList.h"
#include "platform/Localization.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/Temporaries.h"
#include "platform/TransferError.h"
#include "platform/Unicode.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>

#ifndef VELLISTO_FINDER_ACTION_RESOURCES
#define VELLISTO_FINDER_ACTION_RESOURCES ""
#endif

namespace vellisto::FinderAction {

namespace {

    namespace fs = std::filesystem;

    // Only written into the document as text; the description itself is looked up through
    // systemActionInfo.
    constexpr const char* actionBundlePath = "/System/Library/Automator/Run Shell Script.action";
    constexpr const char* systemActionInfo = "/System/Library/Automator/Run Shell Script.action/Contents/Info.plist";
    constexpr const char* systemAutomatorInfo = "/System/Applications/Automator.app/Contents/Info.plist";

    // Where the stand-ins for the system descriptions live, inside a bundle's resources and in the
    // source tree.
    constexpr const char* resourceFolder = "desktop";
    constexpr const char* actionStandIn = "RunShellScript.plist";
    constexpr const char* automatorStandIn = "Automator.plist";

    // A missing value equals nothing. Canonical equivalence lets a precomposed "é" match an "e"
    // followed by a combining accent.
    bool equalText(const std::optional<std::string>& value, std::string_view expected)
    {
        return value && unicode::canonicallyEqual(*value, expected);
    }

    // The bundle path as the command names it: absolute, without a trailing "/".
    std::string bundlePath(const fs::path& app)
    {
        // The result goes into the command that checkDocument later compares, so one bundle must
        // give one spelling: "/opt/S.app/" and "/opt/S.app" both give "/opt/S.app". The size test
        // keeps a lone "/" from becoming empty.
        std::string path = (app.is_absolute() ? app : fs::absolute(app)).string();
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    }

    // The order of the tests decides the answer: until the identifier has matched, the bundle
    // counts as not ours and the answer is notInstalled; after that, a difference means ours but
    // outdated, hence needsUpdate.
    Status checkInfo(plist_t info)
    {
        if (!plist::isDictionary(info) || plist::count(info) == 0)
            return Status::notInstalled;
        if (!equalText(plist::string(plist::item(info, "CFBundleIdentifier")), bundleIdentifier))
            return Status::notInstalled;
        if (!equalText(plist::string(plist::item(info, "CFBundleName")), bundleName))
            return Status::needsUpdate;
        plist_t services = plist::item(info, "NSServices");
        if (!plist::isArray(services) || plist::count(services) != 1
            || !plist::isDictionary(plist::element(services, 0)))
            return Status::needsUpdate;
        plist_t types = plist::item(plist::element(services, 0), "NSSendFileTypes");
        if (!plist::isArray(types))
            return Status::needsUpdate;
        // Sets make the order and repetition of the types irrelevant, and NFC on both sides makes
        // equivalent spellings the same element. A type too many or too few still makes the sets
        // differ.
        std::set<std::string> found;
        for (std::uint32_t i = 0; i < plist::count(types); ++i) {
            auto type = plist::string(plist::element(types, i));
            if (!type)
                return Status::needsUpdate;
            found.insert(unicode::nfc(*type));
        }
        std::set<std::string> expected;
        for (auto type : inputTypes)
            expected.insert(unicode::nfc(type));
        return found == expected ? Status::current : Status::needsUpdate;
    }

    // Follows the nesting that buildWorkflow creates, document to actions to the single step to
    // action to ActionParameters, and tests each container before looking inside it. Only the
    // fields that decide what the service does are compared.
    bool checkDocument(plist_t document, const fs::path& app)
    {
        if (!plist::isDictionary(document))
            return false;
        plist_t metaData = plist::item(document, "workflowMetaData");
        if (!plist::isDictionary(metaData))
            return false;
        if (!equalText(plist::string(plist::item(metaData, "serviceInputTypeIdentifier")), inputTypeIdentifier))
            return false;
        plist_t actions = plist::item(document, "actions");
        if (!plist::isArray(actions) || plist::count(actions) != 1 || !plist::isDictionary(plist::element(actions, 0)))
            return false;
        plist_t action = plist::item(plist::element(actions, 0), "action");
        if (!plist::isDictionary(action))
            return false;
        plist_t parameters = plist::item(action, "ActionParameters");
        if (!plist::isDictionary(parameters))
            return false;
        // buildWorkflow writes 1 here over whatever the template had; an empty optional or another
        // number fails the comparison.
        if (plist::integer(plist::item(parameters, "inputMethod")) != std::optional<std::uint64_t>(1))
            return false;
        // The command contains the bundle's path, so a workflow installed for /opt/A.app fails
        // this test once the program runs from /srv/A.app, and status then asks for an update.
        return equalText(plist::string(plist::item(parameters, "COMMAND_STRING")), serviceCommand(app));
    }

    // Folds an absent, unreadable or malformed file into one empty result. The content may be
    // something other than a dictionary, so checkInfo and checkDocument test for that themselves.
    std::optional<PropertyList> readQuietly(const fs::path& path)
    {
        try {
            return PropertyList::read(path);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Looks in three places in order: the system's own description, the running bundle's
    // resources, then the source tree. The last path is returned without a look at the disk, so a
    // missing file there shows up only when install reads it.
    fs::path firstExisting(const char* systemPath, const char* standIn)
    {
        // With an error code, a path that cannot be examined counts as absent instead of throwing,
        // and the search goes on.
        std::error_code ignored;
        if (fs::exists(systemPath, ignored))
            return systemPath;
        try {
            fs::path bundled = ApplicationBundle::resources(ApplicationBundle::running()) / resourceFolder / standIn;
            if (fs::exists(bundled, ignored))
                return bundled;
        } catch (const std::exception&) {
            // No running bundle to look in; the source tree is the last place.
        }
        return fs::path(VELLISTO_FINDER_ACTION_RESOURCES) / standIn;
    }

    // Copies `source[from]` into `target[to]`, or reports that the source lacks it.
    bool copyKey(plist_t target, const char* to, plist_t source, const char* from)
    {
        // The node found still belongs to the source tree, so the target gets a copy; putting the
        // node itself in would leave two trees owning it.
        plist_t value = plist::item(source, from);
        if (value == nullptr)
            return false;
        plist::set(target, to, plist::copy(value));
        return true;
    }

    void setString(plist_t dictionary, const char* key, std::string_view value)
    {
        plist::set(dictionary, key, plist::newString(std::string(value)));
    }

    // The caller keeps value; the array holds a copy, so one value can be wrapped several times.
    PropertyList singleElementArray(plist_t value)
    {
        PropertyList list = plist::newArray();
        plist::append(list.get(), plist::copy(value));
        return list;
    }

    // The parameter list: one entry per default parameter, keys in ascending code-point order.
    PropertyList argumentList(plist_t defaults)
    {
        // Entries are keyed by their position after sorting: defaults named "b" and "a" give "0"
        // for "a" and "1" for "b".
        std::vector<std::string> names = plist::keys(defaults);
        // Sorting makes the numbering depend on the names alone, not on the order in which the
        // template lists them.
        std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return unicode::compareCanonical(a, b) < 0; });
        PropertyList arguments = plist::newDictionary();
        for (size_t i = 0; i < names.size(); ++i) {
            PropertyList entry = plist::newDictionary();
            plist::set(entry.get(), "default value", plist::copy(plist::item(defaults, names[i].c_str())));
            setString(entry.get(), "name", names[i]);
            setString(entry.get(), "required", "0");
            setString(entry.get(), "type", "0");
            // The same number as the entry's key, written as text, so the two must stay in step.
            setString(entry.get(), "uuid", std::to_string(i));
            plist::set(arguments.get(), std::to_string(i).c_str(), std::move(entry));
        }
        return arguments;
    }

    // The three property lists of one bundle, complete in memory before install turns them into
    // XML and writes them.
    struct Workflow {
        PropertyList menuStrings;
        PropertyList info;
        PropertyList document;
    };

    // The files install writes into a bundle, Info.plist first, and its folders, deepest first.
    constexpr const char* workflowFiles[]
        = { "Contents/Info.plist", "Contents/document.wflow", "Contents/Resources/ru.lproj/ServicesMenu.strings" };
    // A folder can be removed only when it is empty, so ru.lproj must go before Resources, and
    // Resources before Contents. A new folder written by install needs its place in this order.
    constexpr const char* workflowFolders[] = { "Contents/Resources/ru.lproj", "Contents/Resources", "Contents" };

    // Creates `folder` and its missing parents as private folders, as the data folder's own
    // convention asks; existing ones are left as they are.
    void createPrivateFolders(const fs::path& folder)
    {
        // The prefix grows by one component at a time: for /home/u/x it is "/", "/home",
        // "/home/u", then "/home/u/x", so a parent is there before its child is made.
        fs::path prefix;
        for (const auto& component : folder) {
            prefix /= component;
            // The root needs no creating, and a trailing slash in the path shows up as an empty
            // last component.
            if (component.empty() || component == "/")
                continue;
            try {
                sys::mkdir(prefix, 0700);
            } catch (const std::system_error& error) {
                throw fs::filesystem_error("cannot create folder", prefix, error.code());
            }
        }
        // Catches a path whose last component exists but is something other than a folder.
        if (!fs::is_directory(folder))
            throw fs::filesystem_error(
                "cannot create folder", folder, std::make_error_code(std::errc::not_a_directory));
    }

    // The folder `relative` below the folder at `base`: `base` itself is opened by its path, every
    // folder below it without following a link. Empty (and `error` set) when there is none.
    FileDescriptor openBelow(const fs::path& base, const fs::path& relative, std::error_code& error)
    {
        // O_PATH gives a handle that serves only as a starting point for further lookups, so the
        // folder need not be readable.
        const FileDescriptor top = sys::open(base.string(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, error);
        if (error)
            return {};
        return sys::openFolderBelow(top.get(), relative.string(), error);
    }

    // The Info.plist of the bundle in the folder open as `services` (at `target`), reached without
    // following a link: the bundle, its Contents and the file itself alike. Throws
    // std::filesystem::filesystem_error when there is no such file, PropertyListError when it holds
    // no dictionary.
    PropertyList readBundleInfo(int services, const fs::path& target)
    {
        // Serves the error messages only; the file is reached through descriptors, never by this
        // path.
        const fs::path path = target / "Contents" / "Info.plist";
        std::error_code error;
        const FileDescriptor contents
            = sys::openFolderBelow(services, std::string(workflowFolderName) + "/Contents", error);
        if (error)
            throw fs::filesystem_error("cannot open property list", path, error);
        // Without O_NONBLOCK a pipe put in the file's place would hang the reader.
        const FileDescriptor file = sys::openat(
            contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, error);
        if (error)
            throw fs::filesystem_error("cannot open property list", path, error);
        // Type and size are taken from the open descriptor, so they describe the very file that is
        // read below, even if its name is given to another file meanwhile.
        const auto info = sys::fstat(file.get(), error);
        if (!info)
            throw fs::filesystem_error("cannot read property list", path, error);
        // O_NOFOLLOW turns away a link but lets a folder, pipe or device through, so those are
        // refused here.
        if (!S_ISREG(info->st_mode))
            throw fs::filesystem_error("cannot read property list", path,
                std::make_error_code(S_ISDIR(info->st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument));
        // Tested before the buffer is allocated, so the size of the file cannot dictate how much
        // memory is taken.
        if (static_cast<std::uintmax_t>(info->st_size) > PropertyList::maximumFileBytes)
            throw PropertyListError(PropertyListError::Code::readCorrupt);
        std::string data(static_cast<std::size_t>(info->st_size), '\0');
        // The string shrinks to the bytes actually read, which may be fewer if the file was cut
        // short after fstat.
        data.resize(sys::readFully(file.get(), std::as_writable_bytes(std::span(data)), error));
        if (error)
            throw fs::filesystem_error("cannot read property list", path, error);
        PropertyList list = PropertyList::parse(data);
        if (!plist::isDictionary(list.get()))
            throw PropertyListError(PropertyListError::Code::readCorrupt);
        return list;
    }

    // Expects a dictionary, which readBundleInfo guarantees. The identifier alone decides
    // ownership; an older name or other file types still leave the bundle ours, so that it can be
    // replaced or removed.
    bool isOurs(const PropertyList& info)
    {
        return plist::count(info.get()) != 0
            && equalText(plist::string(plist::item(info.get(), "CFBundleIdentifier")), bundleIdentifier);
    }

    // The workflow bundle in the folder open as `services`, when it is ours and reached without a
    // link (the bundle, its Contents and its Info.plist alike): a link there is never taken for it.
    FileDescriptor ourBundle(int services)
    {
        // The target only names the file in error messages, and those are dropped here, so an
        // empty path will do. Any failure to read means "not ours".
        try {
            if (!isOurs(readBundleInfo(services, {})))
                return {};
        } catch (const std::exception&) {
            return {};
        }
        std::error_code error;
        FileDescriptor bundle = sys::openFolderBelow(services, workflowFolderName, error);
        return error ? FileDescriptor() : std::move(bundle);
    }

    // Removes the workflow bundle from the folder open as `services` if it is ours. Every file and
    // folder is reached from the bundle's descriptor without following a link; a link found where
    // one of our folders belongs is unlinked, never followed.
    bool removeWorkflowIn(int services, const fs::path& servicesPath)
    {
        // An empty descriptor covers both no bundle and a foreign one; either way nothing has been
        // touched when false is returned.
        const FileDescriptor bundle = ourBundle(services);
        if (!bundle)
            return false;
        const fs::path target = servicesPath / fs::path(std::string(workflowFolderName));
        // Only the files install writes are unlinked, by name. Anything else someone put into the
        // bundle stays, and keeps its folder in place in the steps below.
        for (const char* file : workflowFiles) {
            const fs::path relative(file);
            std::error_code error;
            const FileDescriptor folder = sys::openFolderBelow(bundle.get(), relative.parent_path().string(), error);
            if (error) // gone, or a link: nothing of ours is behind it
                continue;
            // A file that is already gone is fine, which also lets a removal that stopped halfway
            // be run again. Info.plist goes first, though, and without it the bundle is no longer
            // recognised as ours.
            if (::unlinkat(folder.get(), relative.filename().c_str(), 0) != 0 && errno != ENOENT)
                throw fs::filesystem_error(
                    "cannot remove", target / relative, std::error_code(errno, std::generic_category()));
        }
        // Failures here are not reported: a folder that still holds something else fails to go and
        // is simply left.
        for (const char* name : workflowFolders) {
            const fs::path relative(name);
            std::error_code error;
            const FileDescriptor parent = sys::openFolderBelow(bundle.get(), relative.parent_path().string(), error);
            if (error)
                continue;
            const std::string leaf = relative.filename().string();
            // Removing a link as if it were a folder fails with ENOTDIR, and so does a plain file;
            // the fstatat below tells them apart, so that a link is unlinked and a file is left
            // alone.
            if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTDIR) {
                struct stat info { };
                if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                    sys::unlinkatQuietly(parent.get(), leaf.c_str());
            }
        }
        // Succeeds only if the bundle folder is empty by now. The answer is true even when foreign
        // content keeps the folder, since our part of it was removed.
        sys::unlinkatQuietly(services, std::string(workflowFolderName).c_str(), AT_REMOVEDIR);
        return true;
    }

    // Removes the workflow bundle from its folder `relative` below `base`, reached without
    // following a link below `base`; then the folders it alone filled, `levels` of them.
    bool removeWorkflowBelow(const fs::path& base, const fs::path& relative, int levels)
    {
        // A base or services folder that does not exist ends up as false, the same answer as when
        // there was nothing of ours.
        std::error_code error;
        const FileDescriptor services = openBelow(base, relative, error);
        if (error || !removeWorkflowIn(services.get(), base / relative))
            return false;
        // With relative "Library/Services" and two levels, Services and then Library may go if
        // empty, while the base stays. The number of levels must not exceed the number of
        // components in relative.
        sys::removeEmptyFolders((base / relative).string(), levels);
        return true;
    }

    // The folder a new bundle is put together in, listed as this process's temporary meanwhile,
    // and removed with whatever it holds then (the old bundle, after an exchange) below the
    // descriptor of the bundle's folder, never through a link.
    class Staging {
    public:
        // Opens the parent folder and registers the name, but does not create the staging folder;
        // the caller does that afterwards. The parent must therefore exist already and must not
        // itself be a link.
        Staging(const fs::path& servicesFolder, std::string name)
            : services_(sys::labelled(servicesFolder.string(),
                [&] { return sys::open(servicesFolder.string(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }))
            , name_(std::move(name))
            , path_(servicesFolder / name_)
        {
            temporaries::enter(path_, temporaries::Kind::folder);
        }
        // A copy would have its own destructor, and the first one to run would remove the folder
        // the other still stands for.
        Staging(const Staging&) = delete;
        Staging& operator=(const Staging&) = delete;
        ~Staging()
        {
            std::error_code error;
            // The name leaves the list of temporaries only once the folder is gone or was never
            // there. If removal fails it stays listed. The error code keeps a failed removal from
            // throwing out of the destructor.
            if (sys::removeTreeAt(services_.get(), name_.c_str(), error)
                || error == std::errc::no_such_file_or_directory)
                temporaries::leave(path_);
        }
        const fs::path& path() const noexcept { return path_; }

    private:
        // Members are initialised in this order: path_ is built from name_, whose constructor
        // argument has been moved from by then, so name_ has to stay ahead of path_.
        FileDescriptor services_;
        std::string name_;
        fs::path path_;
    };

    // Assembles the bundle's contents from the two descriptions without touching the disk, so a
    // template that lacks a key is refused before anything is written. Inner lists are completed
    // first and then moved into their parent, after which the local variable must not be used
    // again.
    Workflow buildWorkflow(const fs::path& app, plist_t actionInfo, plist_t automatorInfo)
    {
        plist_t defaults = plist::item(actionInfo, "AMDefaultParameters");
        if (!plist::isDictionary(defaults))
            throw TransferError("Couldn’t read the file-manager entry template that comes with Tarnquill Sender. "
                                "Reinstall Tarnquill Sender.");

        // Both lists start from the same defaults, but the command and input method go only into
        // the parameters copy: the argument list keeps the template's own default values.
        PropertyList arguments = argumentList(defaults);
        PropertyList parameters = plist::copy(defaults);
        setString(parameters.get(), "COMMAND_STRING", serviceCommand(app));
        plist::set(parameters.get(), "inputMethod", plist::newInteger(1));

        PropertyList action = plist::newDictionary();
        plist::set(action.get(), "AMParameterProperties", plist::newDictionary());
        plist::set(action.get(), "ActionParameters", std::move(parameters));
        setString(action.get(), "ActionBundlePath", actionBundlePath);
        // Fresh identifiers on each build mean that two installs never give identical documents,
        // which is why checkDocument compares chosen fields and not whole files.
        setString(action.get(), "InputUUID", randomUUID());
        setString(action.get(), "OutputUUID", randomUUID());
        setString(action.get(), "UUID", randomUUID());
        plist::set(action.get(), "ShowWhenRun", plist::newBoolean(false));
        plist::set(action.get(), "arguments", std::move(arguments));
        plist::set(action.get(), "isViewVisible", plist::newBoolean(true));
        setString(action.get(), "nibPath",
            "/System/Library/Automator/Run Shell Script.action/Contents/Resources/Base.lproj/main.nib");

        // Pairs of target key and source key. CFBundleVersion is read twice, once under its own
        // name and once as AMActionVersion. All are required: the first one missing from the
        // template ends the build.
        static constexpr std::pair<const char*, const char*> copied[] = {
            { "AMAccepts", "AMAccepts" },
            { "AMActionVersion", "CFBundleVersion" },
            { "AMProvides", "AMProvides" },
            { "ActionName", "AMName" },
            { "BundleIdentifier", "CFBundleIdentifier" },
            { "CFBundleVersion", "CFBundleVersion" },
            { "CanShowSelectedItemsWhenRun", "AMCanShowSelectedItemsWhenRun" },
            { "CanShowWhenRun", "AMCanShowWhenRun" },
            { "Class Name", "NSPrincipalClass" },
            { "Keywords", "AMKeywords" },
        };
        for (auto [to, from] : copied) {
            if (!copyKey(action.get(), to, actionInfo, from))
                throw TransferError("The file-manager entry template of this installation isn’t supported. Reinstall "
                                    "Tarnquill Sender.");
        }
        // These four need wrapping or go elsewhere in the document, so they are not in the table
        // above. They are tested together before the first of them is copied.
        plist_t application = plist::item(actionInfo, "AMApplication");
        plist_t category = plist::item(actionInfo, "AMCategory");
        plist_t build = plist::item(automatorInfo, "CFBundleVersion");
        plist_t version = plist::item(automatorInfo, "CFBundleShortVersionString");
        if (application == nullptr || category == nullptr || build == nullptr || version == nullptr)
            throw TransferError(
                "This version of the file-manager entry template isn’t supported. Reinstall Tarnquill Sender.");
        // The description holds a single value where the document wants a list, so "X" becomes an
        // array with "X" as its one element. The application appears under two keys, each with its
        // own copy.
        plist::set(action.get(), "AMApplication", singleElementArray(application));
        plist::set(action.get(), "UnlocalizedApplications", singleElementArray(application));
        plist::set(action.get(), "Category", singleElementArray(category));

        PropertyList menuItem = plist::newDictionary();
        // This title is also the key in the menu strings below; both come from bundleName, since
        // the Russian title is found only when the two are the same text.
        setString(menuItem.get(), "default", bundleName);
        PropertyList context = plist::newDictionary();
        setString(context.get(), "NSApplicationIdentifier", "com.apple.finder");
        PropertyList fileTypes = plist::newArray();
        // checkInfo compares against the same inputTypes, so a change to that list makes installed
        // workflows report needsUpdate.
        for (auto type : inputTypes)
            plist::append(fileTypes.get(), plist::newString(std::string(type)));
        PropertyList service = plist::newDictionary();
        plist::set(service.get(), "NSMenuItem", std::move(menuItem));
        setString(service.get(), "NSMessage", "runWorkflowAsService");
        plist::set(service.get(), "NSRequiredContext", std::move(context));
        plist::set(service.get(), "NSSendFileTypes", std::move(fileTypes));
        setString(service.get(), "NSIconName", "NSActionTemplate");
        setString(service.get(), "NSBackgroundColorName", "systemBlueColor");

        Workflow workflow;
        workflow.info = plist::newDictionary();
        setString(workflow.info.get(), "CFBundleIdentifier", bundleIdentifier);
        setString(workflow.info.get(), "CFBundleName", bundleName);
        setString(workflow.info.get(), "CFBundleDevelopmentRegion", "en");
        PropertyList services = plist::newArray();
        // Exactly one service goes in; checkInfo treats any other count as outdated.
        plist::append(services.get(), std::move(service));
        plist::set(workflow.info.get(), "NSServices", std::move(services));

        workflow.menuStrings = plist::newDictionary();
        setString(workflow.menuStrings.get(), std::string(bundleName).c_str(), "Отправить в Tarnquill");

        // The step wraps the action under the key "action", the extra level checkDocument goes
        // through on its way to the parameters.
        PropertyList step = plist::newDictionary();
        plist::set(step.get(), "action", std::move(action));
        plist::set(step.get(), "isViewVisible", plist::newBoolean(true));
        PropertyList actions = plist::newArray();
        plist::append(actions.get(), std::move(step));

        PropertyList metaData = plist::newDictionary();
        setString(metaData.get(), "serviceApplicationBundleID", "com.apple.finder");
        setString(metaData.get(), "serviceApplicationPath", "/System/Library/CoreServices/Finder.app");
        setString(metaData.get(), "serviceInputTypeIdentifier", inputTypeIdentifier);
        setString(metaData.get(), "serviceOutputTypeIdentifier", "com.apple.Automator.nothing");
        plist::set(metaData.get(), "serviceProcessesInput", plist::newInteger(0));
        setString(metaData.get(), "workflowTypeIdentifier", "com.apple.Automator.servicesMenu");

        workflow.document = plist::newDictionary();
        // The build and version belong to automatorInfo, which the caller keeps, so the document
        // gets copies.
        plist::set(workflow.document.get(), "AMApplicationBuild", plist::copy(build));
        plist::set(workflow.document.get(), "AMApplicationVersion", plist::copy(version));
        setString(workflow.document.get(), "AMDocumentVersion", "2");
        plist::set(workflow.document.get(), "actions", std::move(actions));
        plist::set(workflow.document.get(), "connectors", plist::newDictionary());
        plist::set(workflow.document.get(), "workflowMetaData", std::move(metaData));
        return workflow;
    }

} // namespace

SystemDescriptions systemDescriptions()
{
    return { firstExisting(systemActionInfo, actionStandIn), firstExisting(systemAutomatorInfo, automatorStandIn) };
}

std::string localizedTitle()
{
    return localized(bundleName);
}

fs::path servicesFolder(const fs::path& dataHome)
{
    return dataHome / "tarnquill-sender";
}

// Workflows are only removed from here, by install and uninstall; new ones go to servicesFolder.
fs::path formerServicesFolder(const fs::path& home)
{
    return home / "Library" / "Services";
}

// Inside single quotes the shell takes everything literally except the quote itself, which has to
// close the string, be escaped and reopen it: it's becomes 'it'\''s'. Empty text gives '', which
// is still one argument.
std::string shellQuoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// For /opt/A.app the result is /usr/bin/open -n -a '/opt/A.app' --args "$@". Only the path is
// quoted here; "$@" must reach the shell as it is, so that each selected item becomes one
// argument. A change to this text makes installed workflows report needsUpdate.
std::string serviceCommand(const fs::path& app)
{
    return "/usr/bin/open -n -a " + shellQuoted(bundlePath(app)) + " --args \"$@\"";
}

Status status() noexcept
{
    try {
        return status(
            ApplicationBundle::running(), servicesFolder(ApplicationBundle::dataHome(ApplicationBundle::homeFolder())));
    } catch (const std::exception&) {
        // Without a home folder there is no data folder to hold a workflow.
        return Status::notInstalled;
    }
}

// Info.plist is judged first, because it tells whether the bundle is ours at all; only then can a
// missing or differing document mean needsUpdate.
Status status(const fs::path& app, const fs::path& servicesFolder) noexcept
{
    try {
        fs::path contents = servicesFolder / fs::path(std::string(workflowFolderName)) / "Contents";
        auto info = readQuietly(contents / "Info.plist");
        if (!info)
            return Status::notInstalled;
        if (Status answer = checkInfo(info->get()); answer != Status::current)
            return answer;
        auto document = readQuietly(contents / "document.wflow");
        if (!document || !checkDocument(document->get(), app))
            return Status::needsUpdate;
        return Status::current;
    } catch (const std::exception&) {
        // Only allocation can fail here; an answer is still owed.
        return Status::notInstalled;
    }
}

// Looks up the system descriptions anew on each call; callers that already have them use the
// overload below.
void install(const fs::path& app, const fs::path& servicesFolder)
{
    install(app, servicesFolder, systemDescriptions());
}

void install(const fs::path& app, const fs::path& servicesFolder, const SystemDescriptions& system)
{
    // Where the application runs: a read-only volume or the translocation area would leave the
    // workflow pointing at a copy that does not last.
    struct statvfs volume { };
    try {
        // The volume is that of the application, not of the folder written to.
        volume = sys::statvfs(app);
    } catch (const std::system_error& error) {
        throw fs::filesystem_error("cannot query volume", app, error.code());
    }
    // Whole path components are compared, so /x/AppTranslocation/y matches and
    // /x/AppTranslocationOld/y does not.
    bool translocated
        = std::any_of(app.begin(), app.end(), [](const fs::path& part) { return part == "AppTranslocation"; });
    if ((volume.f_flag & ST_RDONLY) != 0 || translocated)
        throw TransferError(
            "Tarnquill Sender is running from a read-only location. Install it, then open the installed copy.");

    // An existing bundle is replaced only if it is ours, reached without a link.
    fs::path target = servicesFolder / fs::path(std::string(workflowFolderName));
    std::error_code ignored;
    // Decides two things: whether ownership must be proved first, and whether the final rename
    // exchanges the two folders or expects a free place.
    bool existed = fs::exists(target, ignored);
    if (existed) {
        std::error_code error;
        const FileDescriptor services = sys::open(servicesFolder.string(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, error);
        if (error)
            throw fs::filesystem_error("cannot open folder", servicesFolder, error);
        // Two kinds of refusal: a readable Info.plist with another identifier gives the message
        // below, while a missing, linked or malformed one makes readBundleInfo throw. Either way
        // the folder in the way is left untouched.
        if (!isOurs(readBundleInfo(services.get(), target)))
            throw TransferError(
                "Another folder already takes the place of the file-manager entry. Rename it and install again.");
    }

    // Reading, building and turning into XML all come before the first write, so a failure in any
    // of them leaves the disk as it was.
    PropertyList actionInfo = PropertyList::readDictionary(system.actionInfo);
    PropertyList automatorInfo = PropertyList::readDictionary(system.automatorInfo);
    Workflow workflow = buildWorkflow(app, actionInfo.get(), automatorInfo.get());
    std::string menuStrings = workflow.menuStrings.xml();
    std::string info = workflow.info.xml();
    std::string document = workflow.document.xml();

    // The first write.
    createPrivateFolders(servicesFolder);
    // Created before the folder it guards, so that a failure at any later write still clears the
    // half-built bundle away. It lies beside the target, which keeps the final rename within one
    // folder, and the random part of its name keeps two installs apart.
    const Staging removeStaging(servicesFolder, std::string(stagingPrefix) + randomUUID());
    const fs::path& staging = removeStaging.path();
    fs::path contents = staging / "Contents";
    fs::create_directories(contents);
    fs::path strings = contents / "Resources" / "ru.lproj";
    fs::create_directories(strings);
    publish::writeNewFile(strings / "ServicesMenu.strings", menuStrings, 0644);
    publish::writeNewFile(contents / "Info.plist", info, 0644);
    publish::writeNewFile(contents / "document.wflow", document, 0644);
    // With an exchange the old bundle ends up at the staging name and goes with it.
    publish::rename(staging, target, existed);
}

// The order matters: the bundle is derived from the executable, and the data folder falls back on
// the home folder, so each must be set before its dependant.
Installation runningInstallation()
{
    Installation installation;
    installation.executable = ApplicationBundle::runningExecutable();
    installation.app = ApplicationBundle::bundleForExecutable(installation.executable);
    installation.home = ApplicationBundle::homeFolder();
    installation.dataHome = ApplicationBundle::dataHome(installation.home);
    installation.system = systemDescriptions();
    return installation;
}

void install(const Installation& installation)
{
    // bundleForExecutable returns the plain folder for a program outside a bundle, such as
    // /opt/bin, and that has no ".app" extension. The test stands before any write.
    if (installation.app.extension() != ".app")
        throw TransferError("Open the installed Tarnquill Sender from your applications menu.");
    // The workflow goes first: if it throws, the entries are not written and the former copy
    // stays.
    install(installation.app, servicesFolder(installation.dataHome), installation.system);
    // The file managers' menus, which here stand for the Services menu.
    FileManagerEntries::write(installation.executable, installation.dataHome);
    // A copy in the former place is stale now; one that cannot be removed does no harm.
    try {
        // The relative path is "Library/Services", so the two levels are exactly the folders below
        // home. A failure is dropped because the new workflow and entries are already in place.
        removeWorkflowBelow(
            installation.home, formerServicesFolder(installation.home).lexically_relative(installation.home), 2);
    } catch (const std::exception&) {
    }
}

void install()
{
    install(runningInstallation());
}

// Takes only the bundle out and leaves servicesFolder itself, even if empty. The folder must not
// be a link, unlike the base in openBelow. Returns false when nothing of ours is there, and throws
// when one of our files cannot be unlinked.
bool removeWorkflow(const fs::path& servicesFolder)
{
    std::error_code error;
    const FileDescriptor services
        = sys::open(servicesFolder.string(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
    return !error && removeWorkflowIn(services.get(), servicesFolder);
}

// Reads only home and dataHome. The result is true as soon as one of the three steps removed
// something; a step that finds nothing does not stop the next, but an exception does.
bool uninstall(const Installation& installation)
{
    bool removed = false;
    // The folder also holds the source key; it goes only when the bundle was all it held.
    if (removeWorkflowBelow(
            installation.dataHome, servicesFolder(installation.dataHome).lexically_relative(installation.dataHome), 1))
        removed = true;
    // The folder an earlier version installed into, then the one above it.
    if (removeWorkflowBelow(
            installation.home, formerServicesFolder(installation.home).lexically_relative(installation.home), 2))
        removed = true;
    if (!FileManagerEntries::remove(installation.dataHome).empty())
        removed = true;
    return removed;
}

// The executable, bundle and system descriptions stay unset, so removal also works when the
// program runs outside a bundle or the templates are gone.
bool uninstall()
{
    Installation installation;
    installation.home = ApplicationBundle::homeFolder();
    installation.dataHome = ApplicationBundle::dataHome(installation.home);
    return uninstall(installation);
}

} // namespace vellisto::FinderAction
