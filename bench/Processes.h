#pragma once

// What the benchmarks that run whole programs share: starting a child with its standard streams
// where the benchmark wants them, its CPU time and peak memory from the kernel, the openssl peer
// of the local-network route, a private keyring for `tarnquill-send`, and books on disk.

#include "platform/Hex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Where a child's standard stream goes.
struct Stream {
    enum class Kind { null, pipe, fd, file };
    Kind kind = Kind::null;
    int fd = -1;
    std::string path;

    static Stream null() { return {}; }
    static Stream pipe() { return { Kind::pipe, -1, {} }; }
    static Stream descriptor(int fd) { return { Kind::fd, fd, {} }; }
    static Stream file(std::string path) { return { Kind::file, -1, std::move(path) }; }
};

// A process's peak resident memory so far (KiB), or this process's for -1.
inline long peakKiBOf(pid_t pid)
{
    std::ifstream status("/proc/" + (pid < 0 ? std::string("self") : std::to_string(pid)) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// A finished child's account, from wait4.
struct Usage {
    int status = 0;
    double cpuSeconds = 0; // user + system
    long peakKiB = 0; // peak resident memory
    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// A child process. Its peak memory: the kernel's account (ru_maxrss) also holds the memory of
// the process it was started from, up to the moment it ran its program (posix_spawn shares the
// parent's memory until then). Where that figure is not above the parent's own peak at the start,
// the child's peak is taken instead from its VmHWM, sampled while it runs (every 10 ms for the
// first second, every 100 ms after).
struct Child {
    pid_t pid = -1;
    int input = -1; // our end of its standard input, when it is a pipe
    int output = -1; // our end of its standard output, when it is a pipe

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept
    {
        std::swap(pid, other.pid);
        std::swap(input, other.input);
        std::swap(output, other.output);
        std::swap(parentPeak_, other.parentPeak_);
        std::swap(sampler_, other.sampler_);
        std::swap(sampling_, other.sampling_);
        return *this;
    }
    ~Child() { terminate(); }

    static Child spawn(std::vector<std::string> arguments, Stream in, Stream out, Stream err = Stream::null())
    {
        Child child;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::vector<int> theirs; // pipe ends that belong to the child only
        auto place = [&](Stream& stream, int target, bool reading) {
            switch (stream.kind) {
            case Stream::Kind::null:
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", reading ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stream::Kind::file:
                posix_spawn_file_actions_addopen(
                    &actions, target, stream.path.c_str(), reading ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
                break;
            case Stream::Kind::fd:
                posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
                break;
            case Stream::Kind::pipe: {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0)
                    throw std::runtime_error("pipe");
                // As large as an unprivileged process may make it (1 MiB by default), so that a
                // child writing much is not held up by the 64 KiB default between two reads.
                ::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
                posix_spawn_file_actions_adddup2(&actions, reading ? ends[0] : ends[1], target);
                theirs.push_back(reading ? ends[0] : ends[1]);
                (reading ? child.input : child.output) = reading ? ends[1] : ends[0];
                break;
            }
            }
        };
        place(in, 0, true);
        place(out, 1, false);
        place(err, 2, false);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int failed = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : theirs)
            ::close(fd);
        if (failed != 0) {
            child.pid = -1;
            throw std::runtime_error("cannot start " + arguments[0]);
        }
        child.parentPeak_ = peakKiBOf(-1);
        child.sampling_ = std::make_shared<Sampling>();
        child.sampler_ = std::thread([pid = child.pid, sampling = child.sampling_] {
            // Often at first, when the memory grows; then seldom, to cost the run nothing.
            for (int samples = 0; !sampling->stop.load(); ++samples) {
                sampling->peak.store(std::max(sampling->peak.load(), peakKiBOf(pid)));
                sampling->rest(std::chrono::milliseconds(samples < 100 ? 10 : 100));
            }
        });
        return child;
    }

    void closeInput()
    {
        if (input >= 0)
            ::close(input);
        input = -1;
    }

    // Waits for the child to end by itself.
    Usage wait()
    {
        closeInput();
        if (output >= 0)
            ::close(output);
        output = -1;
        Usage usage;
        if (pid > 0) {
            // Until it is reaped the pid stays this child's, so the sampler reads no other.
            siginfo_t info {};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
            sampling_->end();
            sampler_.join();
            rusage resources {};
            while (::wait4(pid, &usage.status, 0, &resources) < 0 && errno == EINTR) { }
            usage.cpuSeconds = double(resources.ru_utime.tv_sec + resources.ru_stime.tv_sec)
                + double(resources.ru_utime.tv_usec + resources.ru_stime.tv_usec) / 1e6;
            usage.peakKiB = resources.ru_maxrss > parentPeak_ || sampling_->peak.load() <= 0 ? resources.ru_maxrss
                                                                                             : sampling_->peak.load();
        }
        pid = -1;
        return usage;
    }

    // Waits up to `limit` for the child to end by itself, then stops it.
    Usage waitAtMost(std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (pid > 0 && Clock::now() < end) {
            siginfo_t info {};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return terminate();
    }

    // Asks the child to stop (SIGTERM) and waits for it.
    Usage terminate()
    {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        return wait();
    }

private:
    // The sampler sleeps between samples until told to stop, which wakes it at once: the clock
    // of a run stops after the sampler has been joined.
    struct Sampling {
        std::atomic<bool> stop { false };
        std::atomic<long> peak { 0 };
        std::mutex mutex;
        std::condition_variable stopped;

        void rest(std::chrono::milliseconds time)
        {
            std::unique_lock lock(mutex);
            stopped.wait_for(lock, time, [&] { return stop.load(); });
        }
        void end()
        {
            {
                const std::lock_guard lock(mutex);
                stop.store(true);
            }
            stopped.notify_all();
        }
    };
    long parentPeak_ = 0;
    std::shared_ptr<Sampling> sampling_;
    std::thread sampler_;
};

// This process's own CPU time so far.
inline double ownCPUSeconds()
{
    rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    return double(self.ru_utime.tv_sec + self.ru_stime.tv_sec)
        + double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

// The key of a pairing code (base64url without padding), as the receiver reads it.
inline std::vector<std::uint8_t> keyOfCode(std::string_view code)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<std::uint8_t> key;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : code) {
        const auto value = alphabet.find(c);
        if (value == std::string_view::npos)
            throw std::runtime_error("not a pairing code: " + std::string(code));
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            key.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    if (key.size() != 32)
        throw std::runtime_error("not a pairing code: " + std::string(code));
    return key;
}

inline std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once something listens on 127.0.0.1:port, seen in the kernel's socket table so that no
// connection is used up (s_server accepts exactly one).
inline bool waitUntilListening(std::uint16_t port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ifstream table("/proc/net/tcp");
        std::string local, remote, state, skip;
        std::string line;
        std::getline(table, line);
        while (table >> skip >> local >> remote >> state) {
            if (local == wanted && state == "0A")
                return true;
            std::getline(table, line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The TLS-PSK settings of the local-network route, for `openssl s_client` and `s_server`.
// `-quiet` turns `-ign_eof` on, so `-no_ign_eof` comes after it: the client then ends when its
// input ends. `-nocommands` keeps book bytes that begin a line with Q, R or K from being taken
// as commands (quit, renegotiate, key update), which would end the session early.
inline std::vector<std::string> opensslArguments(std::string_view tool, const std::string& keyHex, std::uint16_t port)
{
    std::vector<std::string> arguments { "openssl", std::string(tool), "-tls1_2", "-psk", keyHex, "-psk_identity",
        "vellisto-folder-transfer-v2", "-cipher", "PSK-AES128-GCM-SHA256", "-alpn", "vellisto-folder-transfer-v2" };
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (tool == "s_server")
        arguments.insert(arguments.end(), { "-nocert", "-accept", address, "-naccept", "1", "-quiet" });
    else
        arguments.insert(arguments.end(), { "-connect", address, "-quiet", "-no_ign_eof", "-nocommands" });
    return arguments;
}

// `openssl s_server` listening on a free port of loopback, its output a pipe for the benchmark to
// drain and its input held open (it quits when its input ends).
inline Child startOpensslServer(const std::string& keyHex, std::uint16_t& port)
{
    port = freePort();
    auto server = Child::spawn(opensslArguments("s_server", keyHex, port), Stream::pipe(), Stream::pipe());
    if (!waitUntilListening(port))
        throw std::runtime_error("openssl s_server did not start");
    return server;
}

// Reads and drops up to `bytes` from `fd`; returns how many arrived before it ended.
inline std::uint64_t drain(int fd, std::uint64_t bytes)
{
    std::vector<std::uint8_t> sink(1 << 20);
    std::uint64_t received = 0;
    while (received < bytes) {
        const auto got = ::read(fd, sink.data(), sink.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received += static_cast<std::uint64_t>(got);
    }
    return received;
}

// The folder of a benchmark's files, removed with everything in it at the end.
struct WorkFolder {
    std::filesystem::path path;
    explicit WorkFolder(const std::string& name)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = (std::filesystem::path(base && *base ? base : "/var/tmp") / (name + "-XXXXXX")).native();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a folder in " + pattern);
        path = pattern;
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Writes `count` books of `bytes` each into `folder` (as "Book 0001.epub", …), each with bytes of
// its own from a fast generator, and the same bytes once more into the one file `stream`, all the
// books one after another, for a peer tool that reads one input. Flushes both to the disk so that
// write-back does not fall into a measurement; they stay in the page cache. Returns the books'
// paths in the order of their names.
inline std::vector<std::filesystem::path> makeBooks(const std::filesystem::path& folder, std::size_t count,
    std::size_t bytes, std::uint64_t seed, const std::filesystem::path& stream)
{
    std::filesystem::create_directories(folder);
    const int all = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (all < 0)
        throw std::runtime_error("cannot create " + stream.native());
    std::vector<std::uint8_t> block(std::min<std::size_t>(bytes, 1 << 20) + 8);
    std::uint64_t x = seed | 1;
    std::vector<std::filesystem::path> books;
    for (std::size_t b = 0; b < count; ++b) {
        char name[32];
        std::snprintf(name, sizeof(name), "Book %04zu.epub", b + 1);
        auto path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot create " + path.native());
        for (std::size_t written = 0; written < bytes;) {
            const std::size_t n = std::min(bytes - written, block.size() - 8);
            for (std::size_t i = 0; i < n; i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&block[i], &x, 8);
            }
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)
                || ::write(all, block.data(), n) != static_cast<ssize_t>(n))
                throw std::runtime_error("cannot write " + path.native());
            written += n;
        }
        ::fdatasync(fd);
        ::close(fd);
        books.push_back(std::move(path));
    }
    ::fdatasync(all);
    ::close(all);
    return books;
}

// Stops what is left of a private session: a gnome-keyring-daemon that was still starting when a
// short run ended outlives its bus. Only processes whose XDG_RUNTIME_DIR is the session's own
// folder are stopped.
inline void stopSessionProcesses(const std::filesystem::path& runtimeFolder)
{
    const std::string mark = "XDG_RUNTIME_DIR=" + runtimeFolder.native();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const auto name = entry.path().filename().native();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == mark) {
                ::kill(static_cast<pid_t>(std::stol(name)), SIGTERM);
                break;
            }
        }
    }
}

// `tarnquill-send` keeps its pairing key in the user's keyring. A benchmark runs itself again
// inside a private D-Bus session with a private, unlocked gnome-keyring (and private XDG and
// home folders), so that it neither needs nor touches the user's own keyring. Returns the exit
// status of that inner run, or nothing when this already is the inner run.
inline std::optional<int> runInPrivateKeyring(int argc, char** argv, const char* program)
{
    if (std::getenv("TARNQUILL_BENCH_KEYRING"))
        return std::nullopt;
    WorkFolder session(std::string(program) + "-session");
    std::filesystem::create_directories(session.path / "data");
    std::filesystem::create_directories(session.path / "run");
    std::filesystem::permissions(session.path / "run", std::filesystem::perms::owner_all);
    // The session's daemons write their notices into a log of their own; the benchmark writes to
    // this standard error, passed down as another descriptor.
    const int errors = ::fcntl(2, F_DUPFD, 3);
    if (errors < 0 || errors > 9) { // the shell's redirections take one digit
        std::fprintf(stderr, "%s: no descriptor to pass standard error on\n", program);
        return 1;
    }
    const auto log = session.path / "session.log";
    const std::string script = "printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                               "exec \"$0\" \"$@\" 2>&"
        + std::to_string(errors) + " " + std::to_string(errors) + ">&-";
    std::vector<std::string> arguments { "env", "-u", "DISPLAY", "TARNQUILL_BENCH_KEYRING=1",
        "XDG_DATA_HOME=" + (session.path / "data").native(), "XDG_RUNTIME_DIR=" + (session.path / "run").native(),
        "XDG_CACHE_HOME=" + (session.path / "cache").native(), "HOME=" + session.path.native(), "dbus-run-session",
        "--", "sh", "-c", script, std::filesystem::canonical("/proc/self/exe").native() };
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    Usage usage;
    try {
        auto inner = Child::spawn(arguments, Stream::descriptor(0), Stream::descriptor(1), Stream::file(log.native()));
        usage = inner.wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s (needs env, dbus-run-session and gnome-keyring-daemon)\n", program, e.what());
        ::close(errors);
        return 1;
    }
    ::close(errors);
    stopSessionProcesses(session.path / "run");
    const int status = WIFEXITED(usage.status) ? WEXITSTATUS(usage.status) : 1;
    if (status != 0 && status != 2) { // 2: the benchmark's usage, already shown
        std::ifstream notices(log);
        std::fprintf(stderr, "%s: the private D-Bus session said:\n%s", program,
            std::string((std::istreambuf_iterator<char>(notices)), std::istreambuf_iterator<char>()).c_str());
    }
    return status;
}

} // namespace bench
