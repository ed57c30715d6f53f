#include "Usage.h"

#include "platform/Localization.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace tarnquill {

namespace {

    constexpr auto sender = vellisto::LocalizationTable::sender;

    std::string hint(std::string_view name)
    {
        // TRANSLATORS: the second line of every usage error of the programs; %s is the command
        // ("tarnquill-send send").
        return filled(vellisto::localized("Try '%s --help'.", sender), name);
    }

    constexpr int stopSignalNumbers[] = { SIGINT, SIGTERM, SIGHUP };

    // The signal the program is to end by; none until its main has returned.
    volatile std::sig_atomic_t endingSignal = 0;

    // Registered first, so exit calls it last: everything the program registered meanwhile has run.
    void endBySignal()
    {
        const int signal = endingSignal;
        if (signal == 0)
            return;
        // The streams' buffers would be flushed after the last handler, which this end skips.
        std::fflush(nullptr);
        struct sigaction action { };
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        // Should the signal not end the process after all, exit goes on with its status, 128 and
        // the signal's number.
    }

} // namespace

std::vector<int> stopSignals()
{
    std::vector<int> signals;
    for (int signal : stopSignalNumbers) {
        struct sigaction current { };
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        signals.push_back(signal);
    }
    return signals;
}

int endingBySignal(int argc, char** argv, int (*program)(int, char**))
{
    std::atexit(endBySignal);
    const int status = program(argc, argv);
    for (int signal : stopSignalNumbers) {
        if (status == stoppedBy(signal))
            endingSignal = signal;
    }
    return status;
}

std::string versionLine(std::string_view program)
{
    return std::string(program) + " (Tarnquill Sender) " + VELLISTO_VERSION;
}

std::string filled(std::string text, std::string_view value)
{
    // Without a %s the text comes back unchanged; a %s inside `value` is not filled in turn.
    if (auto at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}

int usageError(std::string_view name, std::string_view message)
{
    // A string_view need not end in a null byte, so each length is passed as the precision.
    std::fprintf(stderr, "%.*s: %.*s\n%s\n", static_cast<int>(name.size()), name.data(),
        static_cast<int>(message.size()), message.data(), hint(name).c_str());
    return ExitStatus::usage;
}

int missingArgument(std::string_view name, std::string_view help)
{
    // Help without a newline is taken whole, since `find` then gives npos.
    const std::string_view usage = help.substr(0, help.find('\n'));
    std::fprintf(stderr, "%.*s\n%s\n", static_cast<int>(usage.size()), usage.data(), hint(name).c_str());
    return ExitStatus::usage;
}

int printed(std::string_view text, std::string_view program)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    return finishOutput(program);
}

int finishOutput(std::string_view program, int status)
{
    // A failed write leaves its errno behind only when it is the flush that fails; an earlier
    // one is known by the stream's error flag alone.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int cause = errno;
    if (flushed && !std::ferror(stdout))
        return status;
    const std::string why = cause != 0 ? std::strerror(cause) : std::string();
    std::string text = why.empty() ? vellisto::localized("Couldn’t write to standard output.", sender)
                                   // TRANSLATORS: %s is the system's reason ("No space left on device").
                                   : filled(vellisto::localized("Couldn’t write to standard output: %s", sender), why);
    failure(program, text);
    return ExitStatus::failed;
}

int failure(std::string_view program, std::string_view text, const std::optional<std::string>& subject)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
        static_cast<int>(text.size()), text.data());
    if (subject)
        std::fprintf(stderr, "%s\n", subject->c_str());
    std::fflush(stderr);
    return ExitStatus::failed;
}

bool takesControlSequences(int fd)
{
    const char* term = std::getenv("TERM");
    return ::isatty(fd) == 1 && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

bool takesColours(int fd)
{
    const char* noColour = std::getenv("NO_COLOR");
    return takesControlSequences(fd) && (noColour == nullptr || *noColour == '\0');
}

} // namespace tarnquill
