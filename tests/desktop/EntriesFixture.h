/*
 * Builds a throwaway home for the entries tests, with helpers to fill it and read it back. SetUp
 * derives the paths from the sandbox's root, and installation() passes the same ones to the code
 * under test, so what a test arranges is what that code sees. A tree listed before and after a
 * call shows what the call added or took away.
 */
#pragma once

#include "desktop/FileManagerEntries.h"
#include "desktop/LegacyWorkflow.h"
#include "support/Sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace vellisto::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file, so a test
    // that cares about the difference has to check existence itself.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void writeText(const fs::path& path, const std::string& text)
{
    // Parent folders are made first, so a test can name a path several levels deep in an empty
    // home. An existing file is replaced whole.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every entry below `folder`, relative to it, sorted.
inline std::vector<std::string> listTree(const fs::path& folder)
{
    std::vector<std::string> out;
    // A missing folder sets the error and gives an empty list instead of throwing. Links to
    // folders are listed by name but not entered, so what lies behind one shows up only if its
    // target is below `folder` too.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The Info.plist an earlier version wrote into its workflow bundle, with `identifier`.
inline std::string legacyInfo(std::string_view identifier = LegacyWorkflow::identifier)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleDevelopmentRegion</key>\n\t<string>en</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>"
        + std::string(identifier) + "</string>\n\t<key>CFBundleName</key>\n\t<string>Send to Tarnquill</string>\n"
        + "</dict>\n</plist>\n";
}

// A temporary home folder (the suites' sandbox), removed afterwards, with a program to name in
// the entries.
class EntriesFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = sandbox.root();
        dataHome = home / ".local" / "share";
        // Only a name: SetUp puts no file here.
        executable = home / "usr" / "bin" / "tarnquill-sender";
        productFolder = LegacyWorkflow::productFolder(dataHome);
        servicesFolder = LegacyWorkflow::servicesFolder(home);
    }

    FileManagerEntries::Installation installation() const
    {
        return { .executable = executable, .home = home, .dataHome = dataHome };
    }

    // The workflow bundle an earlier version wrote into `folder`, with its three files.
    static fs::path writeLegacyWorkflow(const fs::path& folder, const std::string& info = legacyInfo())
    {
        const fs::path bundle = folder / std::string(LegacyWorkflow::folderName);
        writeText(bundle / "Contents" / "Info.plist", info);
        writeText(bundle / "Contents" / "document.wflow", "<plist version=\"1.0\"><dict/></plist>\n");
        writeText(bundle / "Contents" / "Resources" / "ru.lproj" / "ServicesMenu.strings",
            "<plist version=\"1.0\"><dict/></plist>\n");
        return bundle;
    }

    Sandbox sandbox;
    fs::path home, dataHome, executable, productFolder, servicesFolder;
};

} // namespace vellisto::testing
