// The window at rest against a minimal Qt Quick window, with the same Qt, on the same display, in
// one run: CPU used (from /proc/PID/stat, as a share of one core) and resident memory (VmRSS)
// of each, a few seconds after each has shown its first frame.
//   - the minimal window: `Window { visible: true }` at the application's default size, with the
//     same Qt;
//   - the start screen: the application itself (`tarnquill-sender`) with nothing to do;
//   - looking for a device: the application's window on that step, the spinner turning.
// Run it under a display and a session bus of its own, e.g.
//   scripts/with-display -- dbus-run-session -- build/release/bench/window_bench [--runs N] [--seconds S]
// Each child gets private XDG folders. The three are started in turn, `--runs` times, and the
// medians are compared.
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
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(TarnquillSenderPlugin)

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "window_bench: %s\n", what.c_str());
    std::exit(1);
}

// The window's operations do nothing: the step is set from outside.
class InertOperations final : public vellisto::SenderOperations {
public:
    bool acceptDrop(std::vector<vellisto::DroppedItem>, vellisto::Route) override { return false; }
    void chooseItem(vellisto::Route) override { }
    void installAction() override { }
    void removeAction() override { }
    void showPairing() override { }
    void showSetup() override { }
    void retry() override { }
    void choose(int) override { }
    void chooseSeveral(std::vector<int>) override { }
    void stop() override { }
    void setCodeCopied(bool) override { }
    void setShowsAdvanced(bool) override { }
};

// The application's window as it looks for a paired device.
int showDiscovering(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    vellisto::chooseLanguage();
    vellisto::setUpAppearance();
    InertOperations operations;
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
    window->resize(vellisto::SenderApplication::contentWidth, vellisto::SenderApplication::contentHeight);
    window->show();
    return application.exec();
}

struct Sample {
    double coreShare; // CPU seconds per second of wall time
    double rssMiB;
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

double rssMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024;
    die("cannot read the memory of process " + std::to_string(pid));
}

// Starts `arguments` with private XDG folders under `home`, lets it settle for `settle` seconds,
// then measures it over `seconds` and ends it.
Sample measure(std::vector<std::string> arguments, const std::string& home, double settle, double seconds)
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
    const double resident = rssMiB(child);
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    return { double(ticksAfter - ticksBefore) / double(::sysconf(_SC_CLK_TCK)) / wall, resident };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--show") == 0) {
        if (std::strcmp(argv[2], "discovering") == 0)
            return showDiscovering(argc, argv);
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
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        die("no display: run it under scripts/with-display");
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

    struct Subject {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<double> cpu;
        std::vector<double> rss;
    };
    std::vector<Subject> subjects = {
        { "minimal Qt Quick window",
            { minimal, std::to_string(vellisto::SenderApplication::contentWidth),
                std::to_string(vellisto::SenderApplication::contentHeight) },
            {}, {} },
        { "start screen (tarnquill-sender)", { sender }, {}, {} },
        { "looking for a device (spinner)", { program, "--show", "discovering" }, {}, {} },
    };
    for (int run = 0; run < runs; ++run) {
        for (auto& subject : subjects) {
            const auto sample = measure(subject.arguments, home, settle, seconds);
            subject.cpu.push_back(sample.coreShare);
            subject.rss.push_back(sample.rssMiB);
        }
    }
    std::filesystem::remove_all(home);

    const double minimalCpu = median(subjects[0].cpu);
    const double minimalRss = median(subjects[0].rss);
    std::printf("%d runs, %.0f s measured after %.0f s each; medians\n", runs, seconds, settle);
    std::printf("%-34s %12s %14s %10s %12s\n", "", "CPU (% core)", "more than min", "RSS (MiB)", "above min");
    for (const auto& subject : subjects) {
        const double cpu = median(subject.cpu);
        const double rss = median(subject.rss);
        std::printf("%-34s %12.2f %+13.2f%% %10.1f %+11.1f\n", subject.name, 100 * cpu, 100 * (cpu - minimalCpu), rss,
            rss - minimalRss);
    }
    std::printf("memory ratio to the minimal window: start screen %.2f, looking for a device %.2f\n",
        median(subjects[1].rss) / minimalRss, median(subjects[2].rss) / minimalRss);
    return 0;
}
