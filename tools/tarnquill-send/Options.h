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
    bool quiet = false; // no progress lines
};

struct PairOptions {
    bool showCode = false;
};

struct SendOptions {
    std::string path;
    std::optional<std::string> to; // HOST:PORT, as given
    std::optional<std::string> device;
    bool json = false; // one JSON object a line on standard output instead of texts
    bool quiet = false; // no progress or status lines on standard error
};

struct DevicesOptions {
    bool json = false;
};

// The folder kept in sync. The times are in milliseconds: the first wait after a failed transfer,
// the longest it doubles up to, and the quiet after the last change before a transfer starts.
struct WatchOptions {
    std::string path;
    std::optional<std::string> to;
    std::optional<std::string> device;
    long long retryMs = 5'000;
    long long retryLimitMs = 300'000;
    long long settleMs = 2'000;
};

struct HistoryOptions {
    bool json = false;
};

// Each reads its command's arguments, those after the command's name. None when the command is
// to run; otherwise its exit status, with --help or --version answered, or the usage error told.
std::optional<int> read(const Arguments& arguments, ScanOptions& options);
std::optional<int> read(const Arguments& arguments, OfferOptions& options);
std::optional<int> read(const Arguments& arguments, PackageOptions& options);
std::optional<int> read(const Arguments& arguments, PairOptions& options);
std::optional<int> read(const Arguments& arguments, SendOptions& options);
std::optional<int> read(const Arguments& arguments, DevicesOptions& options);
std::optional<int> read(const Arguments& arguments, WatchOptions& options);
std::optional<int> read(const Arguments& arguments, HistoryOptions& options);

} // namespace tarnquill::send
