/*
 * Reports as one line of JSON on standard output what a selected path holds, opening no connection
 * to a device. The arguments are read first, then the selection is built from the path, turned
 * into JSON and printed. An exception while building or printing it goes to reportFailure, whose
 * result becomes the exit status.
 */
#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"

#include "Failure.h"
#include "Usage.h"

#include "controller/FailureMessage.h"
#include "controller/SelectionPath.h"
#include "controller/SenderText.h"

#include "platform/Localization.h"
#include "platform/LocalizedError.h"
#include "selection/SourceFolder.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tarnquill::send {

namespace {

    nlohmann::ordered_json selectionJson(const vellisto::SourceFolder& selection)
    {
        // Starting from array() makes an empty list print as [], where a default-constructed value
        // would print null.
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& file : selection.files)
            files.push_back({ { "path", file.path }, { "byteCount", file.byteCount() } });
        nlohmann::ordered_json directories = nlohmann::ordered_json::array();
        for (const auto& directory : selection.directories)
            directories.push_back(directory);
        // The braces become a JSON object only because each entry is a pair that starts with a
        // string; one entry of another shape would turn the whole into an array. Keys print in the
        // order written here.
        return {
            { "url", selection.url.native() },
            { "directory", selection.directoryURL.native() },
            { "isSingleBook", selection.isSingleBook },
            { "files", std::move(files) },
            { "directories", std::move(directories) },
            { "unsupportedCount", selection.unsupportedCount },
            { "totalBytes", selection.totalBytes() },
        };
    }

} // namespace

int scan(const Arguments& arguments)
{
    ScanOptions options;
    // A status here ends the command at once, before the path is looked at.
    if (auto status = read(arguments, options))
        return *status;
    const std::filesystem::path path = vellisto::selectedItem(options.path);
    try {
        const vellisto::SourceFolder selection(path);
        // The folder above the selection is not checked by the name rules and may hold bytes
        // that are not UTF-8; those print as U+FFFD.
        std::cout << selectionJson(selection).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
        return finishOutput("tarnquill-send");
    } catch (...) {
        return reportFailure("tarnquill-send", std::current_exception());
    }
}

} // namespace tarnquill::send
