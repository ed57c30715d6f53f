// The window at rest against a minimal Qt Quick window, with the same Qt, on the same display, in
// one run: CPU used (from /proc/PID/stat, as a share of one core) and resident memory (VmRSS, with
// its anonymous and file-backed parts) of each, a few seconds after each has shown its first frame.
//   - the minimal window: `Window { visible: true }`, with the same Qt, drawn by Qt's default
//     renderer (the graphics stack), and once more by Qt's software renderer, the window's own;
//   - the start screen: the application itself (`tarnquill-sender`) with nothing to do;
//   - looking for a device: the application's window on that step, the spinner turning.
// Run it under a display and a session bus of its own, e.g.
//   scripts/with-display -- dbus-run-session -- build/release/bench/window_bench [--runs N] [--seconds S]
// Like with like: every window has the size the application's start window takes on this display
// (read from the X server with xwininfo), and each child gets private XDG folders that every
// program has started in once before it is measured, so the caches there (Mesa's shaders,
// fontconfig) are as warm for each as they are on a user's machine. The programs are started in
// turn, `--runs` times, and the medians are compared.
//
// The minimal window is a program of its own (window_bench_minimal), so that nothing of the
// application is linked into it; the window on its step is this program (`--show discovering`).
#include "Appearance.h"
#include "Median.h"
#include "PanelHost.h"
#include "SaveReport.h"
#include "SenderApplication.h"
#include "SenderModel.h"
#include "controller/SenderText.h"
#include "controller/system/SystemServices.h"
#include "platform/Localization.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

Q_IMPORT_QML_PLUGIN(TarnquillSenderPlugin)

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "window_bench: %s\n", what.c_str());
    std::exit(1);
}

// The application's window as it looks for a paired device, at `width` x `height`.
int showDiscovering(int argc, char** argv, int width, int height)
{
    QGuiApplication application(argc, argv);
    vellisto::chooseLanguage();
    vellisto::setUpAppearance();
    vellisto::InertOperations operations;
    vellisto::SenderModel model(operations, QString::fromStdString(vellisto::entriesTitle()));
    vellisto::PanelHost panels;
    vellisto::SaveReport saves;
    QQmlApplicationEngine engine;
    vellisto::addImageProviders(engine);
    engine.setInitialProperties({
        { QStringLiteral("sender"), QVariant::fromValue(&model) },
        { QStringLiteral("panels"), QVariant::fromValue(&panels) },
        { QStringLiteral("saves"), QVariant::fromValue(&saves) },
        { QStringLiteral("darkAppearance"), vellisto::prefersDarkAppearance() },
    });
    vellisto::SenderState state;
    state.step = vellisto::Step::discovering {};
    state.route = vellisto::Route::localNetwork;
    state.folderName = "Books";
    state.detail = vellisto::senderText("Looking for a paired device…");
    model.setState(state);
    engine.load(QUrl(QStringLiteral("qrc:/TarnquillSender/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->resize(width, height);
    window->show();
    return application.exec();
}

struct Sample {
    double coreShare; // CPU seconds per second of wall time
    double rssMiB;
    double anonymousMiB; // RssAnon
    double fileMiB; // RssFile + RssShmem
};

// utime + stime of a process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command's name is in parentheses and may hold spaces: count fields after the last ')'.
    const auto end = stat.rfind(')');
    if (end == std::string::npos)
        die("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields 3.. of stat(5); utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoll(field);
        else if (index == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

// VmRSS, RssAnon and RssFile + RssShmem of a process, in MiB.
Sample memoryOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    Sample sample {};
    int found = 0;
    while (std::getline(status, line)) {
        const auto field = [&](const char* name, double& into) {
            if (!line.starts_with(name))
                return;
            into += std::stod(line.substr(std::strlen(name))) / 1024;
            ++found;
        };
        field("VmRSS:", sample.rssMiB);
        field("RssAnon:", sample.anonymousMiB);
        field("RssFile:", sample.fileMiB);
        field("RssShmem:", sample.fileMiB);
    }
    if (found != 4)
        die("cannot read the memory of process " + std::to_string(pid));
    return sample;
}

// The size of the top-level window whose class names `program`, as the X server has it, or 0 x 0.
std::pair<int, int> windowSize(const std::string& program)
{
    const std::string command = "xwininfo -root -tree 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return { 0, 0 };
    const std::string wanted = "(\"" + program + "\" ";
    char buffer[4096];
    std::pair<int, int> size { 0, 0 };
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        const std::string line = buffer;
        const auto at = line.find(wanted);
        if (at == std::string::npos)
            continue;
        // "... ("class" "Class")  WIDTHxHEIGHT+X+Y  +X+Y"
        std::istringstream rest(line.substr(line.find(')', at) + 1));
        int width = 0;
        int height = 0;
        char times = 0;
        if (rest >> width >> times >> height && times == 'x' && width * height > size.first * size.second)
            size = { width, height };
    }
    ::pclose(pipe);
    return size;
}

// Starts `arguments` with private XDG folders under `home` and the variables `extra`, lets it
// settle for `settle` seconds, then measures it over `seconds` and ends it. `atEnd` runs while the
// program still shows its window.
Sample measure(std::vector<std::string> arguments, const std::vector<std::string>& extra, const std::string& home,
    double settle, double seconds, const std::function<void()>& atEnd = {})
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (!variable.starts_with("XDG_CONFIG_HOME=") && !variable.starts_with("XDG_CACHE_HOME=")
            && !variable.starts_with("XDG_DATA_HOME=") && !variable.starts_with("XDG_STATE_HOME="))
            variables.push_back(variable);
    }
    for (const char* name : { "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME" })
        variables.push_back(std::string(name) + "=" + home + "/" + name);
    for (const auto& variable : extra) {
        const auto name = variable.substr(0, variable.find('=') + 1);
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
        variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        die("cannot start " + arguments[0] + ": " + std::strerror(failed));
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != 0)
        die(arguments[0] + " ended early (is there a display?)");
    const auto begin = std::chrono::steady_clock::now();
    const long long ticksBefore = cpuTicks(child);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long ticksAfter = cpuTicks(child);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    auto sample = memoryOf(child);
    if (atEnd)
        atEnd();
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    sample.coreShare = double(ticksAfter - ticksBefore) / double(::sysconf(_SC_CLK_TCK)) / wall;
    return sample;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--show") == 0) {
        if (std::strcmp(argv[2], "discovering") == 0)
            return showDiscovering(argc, argv, std::atoi(argv[3]), std::atoi(argv[4]));
        return 2;
    }
    int runs = 3;
    double seconds = 5;
    double settle = 3;
    std::string sender = TARNQUILL_SENDER;
    std::string minimal = MINIMAL_WINDOW;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
            settle = std::max(0.5, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--sender") == 0 && i + 1 < argc)
            sender = argv[++i];
        else {
            std::fprintf(stderr,
                "usage: window_bench [--runs N] [--seconds S] [--settle S] [--sender PATH-TO-tarnquill-sender]\n");
            return 2;
        }
    }
    if (std::getenv("DISPLAY") == nullptr)
        die("no X display: run it under scripts/with-display");
    char folder[] = "/tmp/window_bench.XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        die("cannot make a temporary folder");
    const std::string home = folder;
    const std::string self = "/proc/self/exe";
    char path[4096] = {};
    const auto length = ::readlink(self.c_str(), path, sizeof path - 1);
    if (length <= 0)
        die("cannot find this program");
    const std::string program(path, std::size_t(length));

    // The size the application's start window takes here; every other window is given it.
    std::pair<int, int> size { 0, 0 };
    measure({ sender }, {}, home, settle, 1, [&] { size = windowSize("tarnquill-sender"); });
    if (size.first <= 0 || size.second <= 0)
        die("cannot read the size of the application's window (is xwininfo installed?)");
    const auto width = std::to_string(size.first);
    const auto height = std::to_string(size.second);

    struct Subject {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> variables;
        std::vector<Sample> samples;
    };
    std::vector<Subject> subjects = {
        { "minimal Qt Quick window", { minimal, width, height }, {}, {} },
        { "minimal, software renderer", { minimal, width, height }, { "QT_QUICK_BACKEND=software" }, {} },
        { "start screen (tarnquill-sender)", { sender }, {}, {} },
        { "looking for a device (spinner)", { program, "--show", "discovering", width, height }, {}, {} },
    };
    // Each once before the runs, so every measured start finds the caches it left.
    for (auto& subject : subjects)
        measure(subject.arguments, subject.variables, home, settle, 1);
    for (int run = 0; run < runs; ++run) {
        for (auto& subject : subjects)
            subject.samples.push_back(measure(subject.arguments, subject.variables, home, settle, seconds));
    }
    std::filesystem::remove_all(home);

    const auto medianOf = [](const Subject& subject, double Sample::*field) {
        std::vector<double> values;
        for (const auto& sample : subject.samples)
            values.push_back(sample.*field);
        return median(values);
    };
    const double minimalCpu = medianOf(subjects[0], &Sample::coreShare);
    const double minimalRss = medianOf(subjects[0], &Sample::rssMiB);
    const double softwareRss = medianOf(subjects[1], &Sample::rssMiB);
    std::printf("%d runs, %.0f s measured after %.0f s each, every window %dx%d; medians\n", runs, seconds, settle,
        size.first, size.second);
    std::printf("%-34s %12s %14s %10s %10s %10s %12s\n", "", "CPU (% core)", "more than min", "RSS (MiB)", "anonymous",
        "file", "above min");
    for (const auto& subject : subjects) {
        const double cpu = medianOf(subject, &Sample::coreShare);
        const double rss = medianOf(subject, &Sample::rssMiB);
        std::printf("%-34s %12.2f %+13.2f%% %10.1f %10.1f %10.1f %+11.1f\n", subject.name, 100 * cpu,
            100 * (cpu - minimalCpu), rss, medianOf(subject, &Sample::anonymousMiB),
            medianOf(subject, &Sample::fileMiB), rss - minimalRss);
    }
    const double start = medianOf(subjects[2], &Sample::rssMiB);
    const double looking = medianOf(subjects[3], &Sample::rssMiB);
    std::printf("memory ratio to the minimal window: start screen %.2f, looking for a device %.2f\n",
        start / minimalRss, looking / minimalRss);
    std::printf("above the minimal window drawn by the same (software) renderer: start screen %+.1f MiB, looking "
                "for a device %+.1f MiB\n",
        start - softwareRss, looking - softwareRss);
    return 0;
}
