/*
 * Shared helpers for the desktop tests: locating assets, reading and writing whole files, editing
 * and comparing property lists, and listing a folder. The `Sandbox` fixture gives each test a
 * fresh home folder and the paths derived from it, and removes the folder when the test ends.
 */
#pragma once

#include "desktop/FinderAction.h"
#include "desktop/PropertyList.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <plist/plist.h>
#include <string>
#include <vector>

namespace vellisto::testing {

namespace fs = std::filesystem;

inline fs::path assets()
{
    return fs::path(VELLISTO_SOURCE_DIR) / "tests" / "assets" / "desktop";
}

inline FinderAction::SystemDescriptions fixtureSystem()
{
    return { assets() / "action-info.plist", assets() / "automator-info.plist" };
}

inline std::string readText(const fs::path& path)
{
    // A file that can't be opened gives an empty string and no error, so a missing file looks the
    // same as an empty one.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

inline void writeText(const fs::path& path, const std::string& text)
{
    // Missing parent folders are made here, so callers can write to a deep path directly.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Rewrites an XML or binary property list with `change` applied to its top level.
inline void editPropertyList(const fs::path& path, const std::function<void(plist_t)>& change)
{
    PropertyList list = PropertyList::read(path);
    // The callback gets the root pointer by value: it can change the tree in place but can't put
    // another root in its stead.
    change(list.get());
    // The result is written as XML even if the file was binary before.
    writeText(path, list.xml());
}

// Deep equality of two trees: same types, same keys, same values.
inline bool sameTree(plist_t a, plist_t b)
{
    // A null node equals nothing, not even another null, so a failed lookup can't pass as a match.
    if (a == nullptr || b == nullptr || plist_get_node_type(a) != plist_get_node_type(b))
        return false;
    if (plist::isDictionary(a)) {
        if (plist::count(a) != plist::count(b))
            return false;
        // With equal counts, finding each key of `a` in `b` is enough to show that the key sets
        // are the same. The order of keys doesn't matter, whereas array elements are compared by
        // position.
        for (const auto& key : plist::keys(a))
            if (!sameTree(plist::item(a, key.c_str()), plist::item(b, key.c_str())))
                return false;
        return true;
    }
    if (plist::isArray(a)) {
        if (plist::count(a) != plist::count(b))
            return false;
        for (std::uint32_t i = 0; i < plist::count(a); ++i)
            if (!sameTree(plist::element(a, i), plist::element(b, i)))
                return false;
        return true;
    }
    return plist_compare_node_value(a, b) != 0;
}

// Every entry below `folder`, relative to it, sorted.
inline std::vector<std::string> listTree(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code error;
    // The error code keeps a missing or unreadable folder from throwing. The walk just ends, and
    // the list holds what was found so far.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A temporary home folder with an application bundle in it, removed afterwards.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "finder-action-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        dataHome = home / ".local" / "share";
        services = FinderAction::servicesFolder(dataHome);
        app = home / "Applications" / "Tarnquill Sender.app";
        // Only the application bundle is created. The services and workflow folders are mere paths
        // until a test makes them.
        fs::create_directories(app / "Contents" / "MacOS");
        workflow = services / std::string(FinderAction::workflowFolderName);
        contents = workflow / "Contents";
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The overload with an error code is used so that a failed cleanup doesn't throw out of
        // the teardown.
        fs::remove_all(home, ignored);
    }

    fs::path home, dataHome, services, app, workflow, contents;
};

} // namespace vellisto::testing
