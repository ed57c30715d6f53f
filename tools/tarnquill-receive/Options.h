#pragma once

// The command line of tarnquill-receive: the program's help, and each command's options.
#include "tarnquill-receive/EventWriter.h"
#include "tarnquill-receive/ReceiverSession.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::receive {

using Arguments = std::vector<std::string>;

struct UnpackOptions {
    std::string package;
    std::string library;
    bool parents = false; // make the folders above the library too
    bool quiet = false; // no summary line
};

struct ServeOptions {
    std::optional<std::filesystem::path> library;
    bool parents = false; // make the folders above the library too
    std::optional<std::string> code;
    std::optional<std::filesystem::path> keyFile;
    std::uint16_t port = 0;
    std::string address;
    std::optional<std::string> advertise;
    ReceiverBehaviour behaviour;
    EventWriter::Limits events;
};

// Each reads its command's arguments, those after the command's name. None when the command is
// to run; otherwise its exit status, with --help or --version answered, or the usage error told.
std::optional<int> read(const Arguments& arguments, UnpackOptions& options);
std::optional<int> read(const Arguments& arguments, ServeOptions& options);

// The program's own help (tarnquill-receive --help), in the user's language.
std::string programHelp();

} // namespace tarnquill::receive
