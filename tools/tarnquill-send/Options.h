#pragma once

// The options of tarnquill-send's commands, each read by its command when it runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::send {

using Arguments = std::vector<std::string>;

struct ScanOptions {
    std::string path;
};

struct OfferOptions {
    std::string path;
    std::optional<std::string> keyHex; // "-": read from standard input
};

struct PackageOptions {
    std::string path;
    std::optional<std::string> output;
};

struct PairOptions {
    bool showCode = false;
};

struct SendOptions {
    std::string path;
    std::vector<std::string> to; // HOST:PORT, as given, in order; several send to each at once
    std::vector<std::string> devices; // likewise, device names
    bool all = false; // every paired device found
};

// Each reads its command's arguments, those after the command's name. None when the command is
// to run; otherwise its exit status, with --help or --version answered, or the usage error told.
std::optional<int> read(const Arguments& arguments, ScanOptions& options);
std::optional<int> read(const Arguments& arguments, OfferOptions& options);
std::optional<int> read(const Arguments& arguments, PackageOptions& options);
std::optional<int> read(const Arguments& arguments, PairOptions& options);
std::optional<int> read(const Arguments& arguments, SendOptions& options);

} // namespace tarnquill::send
