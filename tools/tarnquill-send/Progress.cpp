#include "tarnquill-send/Progress.h"

#include "Usage.h"

#include "controller/SenderText.h"

#include <algorithm>
#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarnquill::send {

namespace {

    int terminalWidth(std::FILE* stream)
    {
        winsize size {};
        if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
            return size.ws_col;
        return 80;
    }

    // The columns `text` takes on a terminal: its UTF-8 characters (the labels may be Cyrillic).
    int columns(const std::string& text)
    {
        return static_cast<int>(std::count_if(
            text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }

    std::string durationText(double seconds)
    {
        if (!std::isfinite(seconds) || seconds < 0)
            return "--:--";
        auto whole = static_cast<long long>(std::llround(seconds));
        char text[32];
        if (whole >= 3600)
            std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
        else
            std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
        return text;
    }

} // namespace

Progress::Progress(std::string label, std::int64_t totalBytes, std::FILE* stream)
    : Progress(std::move(label), totalBytes, stream, takesControlSequences(::fileno(stream)))
{
}

Progress::Progress(std::string label, std::int64_t totalBytes, std::FILE* stream, bool terminal)
    : label_(std::move(label))
    , total_(std::max<std::int64_t>(totalBytes, 0))
    , stream_(stream)
    , terminal_(terminal)
{
}

Progress::~Progress()
{
    abandon();
}

std::string Progress::bytesText(double bytes)
{
    using vellisto::senderKey;
    static constexpr const char* units[]
        // TRANSLATORS: units of bytes in the progress lines of tarnquill-send ("1.5 MiB").
        = { senderKey("B"), senderKey("KiB"), senderKey("MiB"), senderKey("GiB"), senderKey("TiB") };
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    const std::string shown = vellisto::senderText(units[unit]);
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f %s", bytes, shown.c_str());
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, shown.c_str());
    return text;
}

void Progress::advance(std::int64_t bytes)
{
    if (!open_)
        return;
    done_ = std::min(total_, done_ + std::max<std::int64_t>(bytes, 0));
    if (terminal_) {
        const auto now = Clock::now();
        if (!drawn_ || now - lastDraw_ >= std::chrono::milliseconds(100)) {
            lastDraw_ = now;
            draw(false);
        }
        return;
    }
    const int tenth = total_ > 0 ? static_cast<int>(done_ * 10 / total_) : 10;
    // The last tenth is the final line, written by finish().
    if (tenth > tenthShown_ && tenth < 10) {
        tenthShown_ = tenth;
        line(tenth);
    }
}

void Progress::finish()
{
    if (!open_)
        return;
    done_ = total_;
    if (terminal_) {
        draw(true);
        std::fputc('\n', stream_);
    } else {
        line(10);
    }
    std::fflush(stream_);
    open_ = false;
}

void Progress::abandon()
{
    if (!open_)
        return;
    if (terminal_ && drawn_) {
        std::fputc('\n', stream_);
        std::fflush(stream_);
    }
    open_ = false;
}

void Progress::line(int tenth)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // TRANSLATORS: a progress line of tarnquill-send where standard error is not a terminal:
    // "Sending: 40% (1.2 MiB of 3.0 MiB, 0.8 s)"; scripts may read it in English.
    std::fprintf(stream_, vellisto::senderText("%s: %d%% (%s of %s, %.1f s)\n").c_str(), label_.c_str(), tenth * 10,
        bytesText(static_cast<double>(done_)).c_str(), bytesText(static_cast<double>(total_)).c_str(), seconds);
    std::fflush(stream_);
}

void Progress::draw(bool final)
{
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fraction = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : -1;

    // TRANSLATORS: the time a transfer took, and the time it still needs ("1:05 left").
    const std::string time = final ? vellisto::senderText("%@ in all", { durationText(seconds) })
                                   : vellisto::senderText("%@ left", { durationText(left) });
    char figures[160];
    // TRANSLATORS: the figures after the bar on a terminal: percent, bytes done / in all, the rate
    // per second, the time ("  40%  1.2 MiB / 3.0 MiB  5.1 MiB/s  0:01 left").
    std::snprintf(figures, sizeof figures, vellisto::senderText(" %3d%%  %s / %s  %s/s  %s").c_str(),
        static_cast<int>(fraction * 100), bytesText(static_cast<double>(done_)).c_str(),
        bytesText(static_cast<double>(total_)).c_str(), bytesText(rate).c_str(), time.c_str());
    const int width = terminalWidth(stream_);
    const int barWidth = std::max(10, width - columns(label_) - columns(figures) - 5);
    const int filled = static_cast<int>(fraction * barWidth);
    std::string bar(static_cast<std::size_t>(filled), '=');
    if (filled < barWidth)
        bar += '>';
    bar.resize(static_cast<std::size_t>(barWidth), ' ');
    // \r and erase-to-end keep one line however the figures' width changes.
    std::fprintf(stream_, "\r%s [%s]%s\x1b[K", label_.c_str(), bar.c_str(), figures);
    std::fflush(stream_);
}

} // namespace tarnquill::send
