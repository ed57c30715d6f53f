#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnquill::send {

// Progress of long work on a stream (standard error by default). On a terminal that takes control
// sequences: one line redrawn at most ten times a second, with a bar, bytes done and in all, the
// rate and the time left. Otherwise (a file, a pipe, TERM=dumb): a plain line at every tenth of
// the work, so logs stay short.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress(std::string label, std::int64_t totalBytes, std::FILE* stream = stderr);
    // Forces one form, for callers that know better than isatty (and for tests).
    Progress(std::string label, std::int64_t totalBytes, std::FILE* stream, bool terminal);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(std::int64_t bytes);
    // Shows the final state and ends the line; later calls do nothing.
    void finish();
    // Ends a terminal line without claiming completion (the work failed or stopped).
    void abandon();

    // "1.5 GiB", "300 KiB", "12 B".
    static std::string bytesText(double bytes);

private:
    void draw(bool final);
    void line(int tenth);

    std::string label_;
    std::int64_t total_;
    std::int64_t done_ = 0;
    std::FILE* stream_;
    bool terminal_;
    bool open_ = true;
    bool drawn_ = false;
    int tenthShown_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_ {};
};

} // namespace tarnquill::send
