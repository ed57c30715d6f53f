/*
 * Checks translation at three levels: lookups in this process, the reader of compiled catalogues,
 * and real programs started under many locales. For the last, LanguageChoice takes one LocaleCase,
 * checks that the machine has or lacks its locale as the case needs, and starts the programs
 * through run() with an environment built from the case. Their output is gathered in one map under
 * the names used in texts and compared with the column for the expected language. The tests that
 * change this process's own environment unset the variables at the end, so that later tests start
 * without them.
 */
#include "platform/Localization.h"
#include "platform/MessageCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale.h>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vellisto {
namespace {

    namespace fs = std::filesystem;

    // A program that never chose a language sees the keys, catalogues or not: the suite relies on it.
    TEST(Localization, WithoutALanguageChoiceEveryLookupYieldsItsKey)
    {
        ::setenv("TARNQUILL_LOCALEDIR", VELLISTO_BUILD_LOCALEDIR, 1);
        ::setenv("LANGUAGE", "ru", 1);
        // Catalogues are within reach and LANGUAGE asks for Russian, so getting the key back shows
        // that the environment alone doesn't choose a language. Placeholders such as "%lld" come
        // back unfilled.
        EXPECT_EQ(localized("From computer"), "From computer");
        EXPECT_EQ(localized("Added: %lld"), "Added: %lld");
        EXPECT_EQ(localized("Choose", LocalizationTable::sender), "Choose");
        ::unsetenv("LANGUAGE");
        ::unsetenv("TARNQUILL_LOCALEDIR");
    }

    TEST(MessageCatalogue, ReadsEitherByteOrder)
    {
        struct Case {
            std::string_view key;
            std::optional<std::string> expected;
        };
        // An entry whose text equals its key is not the same as no entry: "Skipped: %lld" must
        // return its text, "Missing" must return nullopt. "Sen" and "Sendd" are one letter shorter
        // and longer than the real key "Send" and catch a comparison that accepts a matching
        // beginning.
        const Case cases[] = {
            { "Send", "Отправить" },
            { "%lld book", "%lld книга" }, // a plural entry gives its first form
            { "Open", "Открыть" }, // not the entry with a context
            { "Not yet", std::nullopt }, // left untranslated
            { "Skipped: %lld", "Skipped: %lld" },
            { "Missing", std::nullopt },
            { "", std::nullopt }, // not the header
            { "Sen", std::nullopt },
            { "Sendd", std::nullopt },
        };
        // Both samples must give the same answers; a reader that ignored the byte order would
        // misread the numbers in one of them.
        for (const char* file : { "sample-little.mo", "sample-big.mo" }) {
            const fs::path catalogue = fs::path(VELLISTO_TEST_ASSETS) / file;
            // A missing catalogue gives nullopt as well, so without this stop the cases that
            // expect nullopt would pass without reading anything.
            ASSERT_TRUE(fs::exists(catalogue)) << catalogue;
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(file) + ": " + std::string(c.key));
                EXPECT_EQ(catalogueTranslation(catalogue, c.key), c.expected);
            }
        }
    }

    TEST(MessageCatalogue, AnythingButACatalogueHasNoEntries)
    {
        const fs::path folder = fs::temp_directory_path() / ("catalogue-test-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::string whole;
        {
            std::ifstream in(fs::path(VELLISTO_TEST_ASSETS) / "sample-little.mo", std::ios::binary);
            whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Makes sure that the cuts at 20 and 40 bytes really shorten the sample, and that bytes 12
        // and 13 are there to overwrite.
        ASSERT_GT(whole.size(), 64u);
        // In a .mo header the offset of the key table is the 32-bit number at byte 12. The sample
        // is little-endian, so ff ff fills the two low bytes and makes the offset at least 65535.
        std::string badOffsets = whole;
        badOffsets[12] = '\xff'; // the table of keys starts past the end
        badOffsets[13] = '\xff';
        // The "text" entry is the source form of a catalogue, not the compiled one. The 20-byte
        // piece has the magic number, the revision, the string count and both table offsets, but
        // nothing of what the offsets point to.
        const std::pair<const char*, std::string> files[] = {
            { "empty", "" },
            { "text", "msgid \"Send\"\nmsgstr \"Отправить\"\n" },
            { "header only", whole.substr(0, 20) },
            { "cut in its tables", whole.substr(0, 40) },
            { "keys past the end", badOffsets },
        };
        for (const auto& [name, content] : files) {
            SCOPED_TRACE(name);
            const auto path = folder / name;
            // The stream is a temporary that closes at the end of this statement, so the lookup on
            // the next line finds the content written. The string's full length goes out, zero
            // bytes included.
            std::ofstream(path, std::ios::binary) << content;
            EXPECT_EQ(catalogueTranslation(path, "Send"), std::nullopt);
        }
        // A path that can't be read as a file must end like damaged content, with nullopt.
        EXPECT_EQ(catalogueTranslation(folder / "missing.mo", "Send"), std::nullopt);
        EXPECT_EQ(catalogueTranslation(folder, "Send"), std::nullopt); // a folder
        fs::remove_all(folder);
    }

    TEST(Localization, LocalizedInReadsTheNamedLanguageOnly)
    {
        ::setenv("TARNQUILL_LOCALEDIR", VELLISTO_BUILD_LOCALEDIR, 1);
        // A missing entry comes back as nullopt here, where localized() in the first test returns
        // the key.
        EXPECT_EQ(localizedIn("ru", "Send to Tarnquill"), "Отправить в Tarnquill");
        // English is the source text itself: there is no English catalogue to read.
        EXPECT_EQ(localizedIn("en", "Send to Tarnquill"), std::nullopt);
        // "Choose" is found because the sender table is named; the same key without a table fails
        // on the next line.
        EXPECT_EQ(localizedIn("ru", "Choose", LocalizationTable::sender), "Выбрать");
        EXPECT_EQ(localizedIn("ru", "Choose"), std::nullopt); // not a key of the default table
        EXPECT_EQ(localizedIn("de", "From computer"), std::nullopt);
        // A name with a path in it must not lead to the Russian catalogue by a detour; it finds
        // nothing, like an unknown language or an empty name.
        EXPECT_EQ(localizedIn("../ru", "From computer"), std::nullopt);
        EXPECT_EQ(localizedIn("", "From computer"), std::nullopt);
        ::setenv("TARNQUILL_LOCALEDIR", (fs::path(VELLISTO_BINARY_DIR) / "no-catalogues").c_str(), 1);
        // The same call succeeded at the top of the test. An answer remembered from before the
        // folder changed would show up here.
        EXPECT_EQ(localizedIn("ru", "Send to Tarnquill"), std::nullopt);
        ::unsetenv("TARNQUILL_LOCALEDIR");
    }

    // --- What the programs show under each locale ------------------------------------------------

    struct Output {
        // Stays -1 when run() can't make its pipes, and is -1 too for a program that didn't exit
        // by itself.
        int status = -1;
        std::string out;
        std::string err;
    };

    // Runs `program` with exactly `environment`, and collects what it prints.
    Output run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    {
        // In both pairs index 0 is the end to read from and index 1 the end to write to.
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            return {};
        // The pipes are made before the fork so that both processes hold them. The parent must
        // then close its copies of the write ends: while one is open, read() doesn't report the
        // end of the output and the loop below would hang.
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            // execve takes arrays of plain pointers that end with a null pointer. These point into
            // the caller's strings, which outlive the vectors, and the casts are there for its
            // signature. argv[0] is also the file to start, used as a path without a search
            // through PATH.
            std::vector<char*> argv;
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            // This becomes the child's entire environment, so a LANG or LANGUAGE set in the shell
            // that started the tests doesn't reach the program.
            std::vector<char*> envp;
            for (const auto& variable : environment)
                envp.push_back(const_cast<char*>(variable.c_str()));
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        Output result;
        // The programs print a few lines; neither pipe fills while the other is read.
        for (auto [fd, into] : { std::pair { out[0], &result.out }, std::pair { err[0], &result.err } }) {
            char buffer[4096];
            ssize_t n = 0;
            // Zero is the end of the output and a negative value an error; both end the loop. A
            // longer output arrives in pieces of up to 4096 bytes.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                into->append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A program that could not be started shows up as 127, from the _exit after execve.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // Turns "NAME=TEXT" lines into a map. The first '=' splits, so "a=b=c" gives "b=c" for "a",
    // and "language=" gives an empty text. Lines without '=' are left out, and a name that occurs
    // twice keeps its later text.
    std::map<std::string, std::string> lines(const std::string& text)
    {
        std::map<std::string, std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // substr wants a length, not an end: with start at 4 and the newline at 10 it takes 6
            // characters. A last line without a newline runs to the end of the text.
            auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (auto equals = line.find('='); equals != std::string::npos)
                out[line.substr(0, equals)] = line.substr(equals + 1);
            // Needed before the step below: npos + 1 wraps to 0, and the loop would start again
            // from the first line.
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return out;
    }

    // The value english is for runs that have catalogues and still show the source text; keys is
    // for runs whose catalogue folder holds none.
    enum class Language { english, russian, keys };

    // What each subsystem shows, by language; the keys are what a program without catalogues shows.
    const std::map<std::string, std::map<Language, std::string>> texts = {
        { "selection.empty",
            { { Language::english, "This file is empty. Choose a valid EPUB or PDF." },
                { Language::russian, "Этот файл пуст. Выберите корректный EPUB или PDF." },
                { Language::keys, "This file is empty. Choose a valid EPUB or PDF." } } },
        { "selection.no-books",
            { { Language::english, "There are no EPUB or PDF files to send in the selected folder." },
                { Language::russian, "В выбранной папке нет доступных EPUB и PDF." },
                { Language::keys, "There are no EPUB or PDF files to send in the selected folder." } } },
        { "selection.single-book-folder",
            { { Language::english, "From computer" }, { Language::russian, "С компьютера" },
                { Language::keys, "From computer" } } },
        { "messages.summary",
            { { Language::english, "Added: 5 · Already in library: 2 · Skipped: 1" },
                { Language::russian, "Добавлено: 5 · Уже в библиотеке: 2 · Пропущено: 1" },
                { Language::keys, "Added: 5 · Already in library: 2 · Skipped: 1" } } },
        { "package.damaged",
            { { Language::english, "The package contains a damaged book. Send the folder from your computer again." },
                { Language::russian, "В пакете найдена повреждённая книга. Отправьте папку с компьютера ещё раз." },
                { Language::keys,
                    "The package contains a damaged book. Send the folder from your computer again." } } },
        { "pairing.keyring",
            { { Language::english, "The keyring isn’t available for connecting to Tarnquill." },
                { Language::russian, "Связка ключей недоступна для подключения Tarnquill." },
                { Language::keys, "The keyring isn’t available for connecting to Tarnquill." } } },
        { "desktop.title",
            { { Language::english, "Send to Tarnquill" }, { Language::russian, "Отправить в Tarnquill" },
                { Language::keys, "Send to Tarnquill" } } },
        { "controller.network",
            { { Language::english, "The connection was interrupted. Try sending again." },
                { Language::russian, "Соединение прервалось. Попробуйте отправить ещё раз." },
                { Language::keys, "The connection was interrupted. Try sending again." } } },
        { "controller.no-space",
            { { Language::english,
                  "There isn’t enough space on this computer to prepare the transfer. Free up some space and try "
                  "again." },
                { Language::russian,
                    "На этом компьютере недостаточно места для подготовки отправки. Освободите место и повторите "
                    "попытку." },
                { Language::keys,
                    "There isn’t enough space on this computer to prepare the transfer. Free up some space and try "
                    "again." } } },
        { "controller.sending",
            { { Language::english, "Sending book 3 of 12" }, { Language::russian, "Отправка книги 3 из 12" },
                { Language::keys, "Sending book 3 of 12" } } },
        // What tarnquill-send and tarnquill-receive print (below).
        { "tarnquill-send.scan",
            { { Language::english, "tarnquill-send: This file is empty. Choose a valid EPUB or PDF." },
                { Language::russian, "tarnquill-send: Этот файл пуст. Выберите корректный EPUB или PDF." },
                { Language::keys, "tarnquill-send: This file is empty. Choose a valid EPUB or PDF." } } },
        { "tarnquill-send.progress",
            { { Language::english, "Sending: 10% (100 B of 1000 B" },
                { Language::russian, "Отправка: 10% (100 Б из 1000 Б" },
                { Language::keys, "Sending: 10% (100 B of 1000 B" } } },
        { "tarnquill-send.help",
            { { Language::english, "Usage: tarnquill-send COMMAND [ARGUMENTS]" },
                { Language::russian, "Использование: tarnquill-send КОМАНДА [АРГУМЕНТЫ]" },
                { Language::keys, "Usage: tarnquill-send COMMAND [ARGUMENTS]" } } },
        // The package route is a package file the user saves, not AirDrop.
        { "tarnquill-send.help.names-AirDrop",
            { { Language::english, "no" }, { Language::russian, "no" }, { Language::keys, "no" } } },
        { "tarnquill-send.send-usage",
            { { Language::english, "Usage: tarnquill-send send PATH [--to HOST:PORT] [--device NAME] [OPTIONS]" },
                { Language::russian,
                    "Использование: tarnquill-send send ПУТЬ [--to ХОСТ:ПОРТ] [--device ИМЯ] [ПАРАМ.]" },
                { Language::keys, "Usage: tarnquill-send send PATH [--to HOST:PORT] [--device NAME] [OPTIONS]" } } },
        { "tarnquill-send.usage-error",
            { { Language::english,
                  "tarnquill-send send: unknown option \"--bogus\"|Try 'tarnquill-send send --help'." },
                { Language::russian,
                    "tarnquill-send send: неизвестный параметр «--bogus»|Подробнее: «tarnquill-send send --help»." },
                { Language::keys,
                    "tarnquill-send send: unknown option \"--bogus\"|Try 'tarnquill-send send --help'." } } },
        { "tarnquill-send.pair-help",
            { { Language::english, "Shows this installation's pairing QR code, for the reading app to scan. The" },
                { Language::russian, "Показывает QR-код сопряжения этой установки, чтобы его отсканировало" },
                { Language::keys, "Shows this installation's pairing QR code, for the reading app to scan. The" } } },
        { "language", { { Language::english, "" }, { Language::russian, "ru" }, { Language::keys, "" } } },
        { "tarnquill-receive.help",
            { { Language::english, "Usage: tarnquill-receive COMMAND [ARGUMENTS]" },
                { Language::russian, "Использование: tarnquill-receive КОМАНДА [АРГУМЕНТЫ]" },
                { Language::keys, "Usage: tarnquill-receive COMMAND [ARGUMENTS]" } } },
        { "tarnquill-receive.not-a-package",
            { { Language::english, "Not a package file (a folder, pipe or device)." },
                { Language::russian, "Это не файл пакета (а папка, канал или устройство)." },
                { Language::keys, "Not a package file (a folder, pipe or device)." } } },
        { "tarnquill-receive.unpack",
            { { Language::english,
                  "tarnquill-receive: Couldn’t read the folder package. Send it again from the latest version of "
                  "Tarnquill Sender." },
                { Language::russian,
                    "tarnquill-receive: Не удалось прочитать пакет папки. Отправьте его ещё раз из актуальной версии "
                    "Tarnquill Sender." },
                { Language::keys,
                    "tarnquill-receive: Couldn’t read the folder package. Send it again from the latest version of "
                    "Tarnquill "
                    "Sender." } } },
    };

    struct LocaleCase {
        // Becomes part of the GoogleTest name, so it has to be unique among the cases and made of
        // letters, digits and underscores.
        std::string name;
        // The child's environment apart from the two variables that environment() adds. An empty
        // list is a case of its own, with no locale variable set.
        std::vector<std::string> environment;
        Language shown;
        bool catalogues = true;
        // The locale the case names is one no machine has, as when a user's locale was never
        // generated: setlocale fails and every category stays C.
        bool localeMissing = false;
    };

    // GoogleTest finds this function through the namespace of LocaleCase, so the two must stay
    // together. Failure messages then show the case's name instead of its raw bytes.
    void PrintTo(const LocaleCase& c, std::ostream* out)
    {
        *out << c.name;
    }

    class LanguageChoice : public ::testing::TestWithParam<LocaleCase> {
    protected:
        void SetUp() override
        {
            // Each locale the case names must exist here, or glibc would fall back to C and the
            // case would test something else.
            for (const auto& variable : GetParam().environment) {
                // Takes what follows the first '=': "LANG=ru_RU.UTF-8" gives "ru_RU.UTF-8".
                const auto value = variable.substr(variable.find('=') + 1);
                // LANGUAGE holds a list of languages such as "en:ru", not a locale name, so
                // newlocale can't check it. The C locales are passed over without a check.
                if (variable.starts_with("LANGUAGE=") || value == "C" || value == "POSIX" || value == "C.UTF-8")
                    continue;
                // newlocale tries to load the locale without changing the one this process uses. A
                // null result means that the machine doesn't have it.
                locale_t locale = ::newlocale(LC_ALL_MASK, value.c_str(), static_cast<locale_t>(0));
                // Here the check is turned round: the case needs the name to be absent, as with
                // "ru_RU.UTF-8@absent", and is skipped if it does load.
                if (GetParam().localeMissing) {
                    if (locale != static_cast<locale_t>(0)) {
                        ::freelocale(locale);
                        GTEST_SKIP() << "the locale " << value << " exists on this machine";
                    }
                    continue;
                }
                if (locale == static_cast<locale_t>(0))
                    GTEST_SKIP() << "the locale " << value << " is not generated on this machine "
                                 << "(scripts/install-deps generates en_US.UTF-8, ru_RU.UTF-8 and de_DE.UTF-8)";
                ::freelocale(locale);
            }
            // Set after the locale checks, so a skipped case leaves it empty. The process id
            // separates test programs that run at the same time; cases within one process reuse
            // the path, which TearDown has cleared by then.
            folder = fs::temp_directory_path() / ("language-test-" + std::to_string(::getpid()));
            fs::create_directories(folder);
            // Opening and closing the stream leaves a file of zero bytes, the input for the "This
            // file is empty" text. The second file has content, but none that can be unpacked.
            std::ofstream(folder / "empty.epub");
            std::ofstream(folder / "broken.vellistotransfer") << "not a package";
        }
        void TearDown() override
        {
            // TearDown runs after a skip in SetUp too, when there is no folder to delete.
            if (!folder.empty())
                fs::remove_all(folder);
        }

        // Builds the list that run() hands to the child. HOME points into the test's folder, so
        // what a program looks up or leaves under the home directory stays apart from the user's
        // files and goes away in TearDown.
        std::vector<std::string> environment() const
        {
            std::vector<std::string> out = GetParam().environment;
            out.push_back(std::string("TARNQUILL_LOCALEDIR=")
                + (GetParam().catalogues ? VELLISTO_BUILD_LOCALEDIR : VELLISTO_BINARY_DIR "/no-catalogues"));
            out.push_back("HOME=" + folder.string());
            return out;
        }

        fs::path folder;
    };

    TEST_P(LanguageChoice, EveryProgramShowsOneLanguage)
    {
        const auto& c = GetParam();
        // The probe prints many of the texts as "NAME=TEXT" lines. Its map is the start of shown;
        // the output of the two command-line programs is added below under further names from the
        // table.
        auto probe = run({ LOCALE_PROBE }, environment());
        ASSERT_EQ(probe.status, 0) << probe.err;
        auto shown = lines(probe.out);
        // The environment goes to children as the user set it.
        std::string language = "(unset)";
        for (const auto& variable : c.environment) {
            // The prefix is nine characters long, so "LANGUAGE=en:ru" leaves "en:ru". Without such
            // a variable the probe has to report "(unset)".
            if (variable.starts_with("LANGUAGE="))
                language = variable.substr(9);
        }
        EXPECT_EQ(shown["environment.LANGUAGE"], language);
        auto send = run({ TARNQUILL_SEND, "scan", (folder / "empty.epub").string() }, environment());
        EXPECT_EQ(send.status, 1);
        // Keeps the first line. If there is no newline, find gives npos and substr takes the whole
        // text.
        shown["tarnquill-send.scan"] = send.err.substr(0, send.err.find('\n'));
        auto receive = run({ TARNQUILL_RECEIVE, "unpack", (folder / "broken.vellistotransfer").string(), "--library",
                               (folder / "library").string() },
            environment());
        EXPECT_EQ(receive.status, 1);
        shown["tarnquill-receive.unpack"] = receive.err.substr(0, receive.err.find('\n'));
        const auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n')); };
        auto help = run({ TARNQUILL_SEND, "--help" }, environment());
        EXPECT_EQ(help.status, 0);
        shown["tarnquill-send.help"] = firstLine(help.out);
        // Turned into a word so that it fits the table of texts, where "no" is expected in all
        // three columns.
        shown["tarnquill-send.help.names-AirDrop"] = help.out.find("AirDrop") != std::string::npos ? "yes" : "no";
        // With no path this is a usage error: status 2 and the usage on standard error, where
        // --help gives status 0 and writes to standard output.
        auto sendUsage = run({ TARNQUILL_SEND, "send" }, environment());
        EXPECT_EQ(sendUsage.status, 2);
        shown["tarnquill-send.send-usage"] = firstLine(sendUsage.err);
        auto usageError = run({ TARNQUILL_SEND, "send", folder.string(), "--bogus" }, environment());
        EXPECT_EQ(usageError.status, 2);
        // Drops the final newline before the others become '|', so that "A\nB\n" is compared as
        // "A|B" and not as "A|B|". An empty output stays empty, since ends_with is then false.
        std::string error = usageError.err.substr(0, usageError.err.size() - (usageError.err.ends_with('\n') ? 1 : 0));
        std::replace(error.begin(), error.end(), '\n', '|');
        shown["tarnquill-send.usage-error"] = error;
        auto pairHelp = run({ TARNQUILL_SEND, "pair", "--help" }, environment());
        EXPECT_EQ(pairHelp.status, 0);
        {
            // The line under the usage and an empty one.
            std::istringstream text(pairHelp.out);
            std::string line;
            // The reading is done in the condition and the body is empty. After three rounds line
            // holds the third line of the help.
            for (int i = 0; i < 3 && std::getline(text, line); ++i) { }
            shown["tarnquill-send.pair-help"] = line;
        }
        auto receiveHelp = run({ TARNQUILL_RECEIVE, "--help" }, environment());
        EXPECT_EQ(receiveHelp.status, 0);
        shown["tarnquill-receive.help"] = firstLine(receiveHelp.out);
        // A folder in place of the package: the reason, then its path.
        auto folderPackage
            = run({ TARNQUILL_RECEIVE, "unpack", folder.string(), "--library", (folder / "library").string() },
                environment());
        EXPECT_EQ(folderPackage.status, 1);
        const std::string prefix = "tarnquill-receive: ";
        // Both ends of the message are checked here, the program's name and the folder's path. The
        // table compares what follows the name on the first line, since the path differs from run
        // to run.
        EXPECT_TRUE(folderPackage.err.starts_with(prefix)) << folderPackage.err;
        EXPECT_TRUE(folderPackage.err.ends_with(": " + folder.string() + "\n")) << folderPackage.err;
        shown["tarnquill-receive.not-a-package"] = firstLine(folderPackage.err.substr(prefix.size()));
        // Driven by the table, so a name that no program reported is noticed: shown[name] then
        // yields an empty text, which fails unless empty is what the language expects. at() throws
        // for a missing column, so a new entry in texts needs all three languages.
        for (const auto& [name, byLanguage] : texts) {
            SCOPED_TRACE(name);
            EXPECT_EQ(shown[name], byLanguage.at(c.shown));
        }
    }

    std::vector<LocaleCase> localeCases()
    {
        using L = Language;
        // The values after the language are catalogues and localeMissing, left out where the
        // defaults apply. Together the cases fix the order of the variables: LC_ALL or LC_MESSAGES
        // wins over LANG, and LANGUAGE wins over LANG unless the locale in force is C or POSIX.
        return {
            { "en_US", { "LANG=en_US.UTF-8" }, L::english },
            { "ru_RU", { "LANG=ru_RU.UTF-8" }, L::russian },
            { "C_UTF8", { "LANG=C.UTF-8" }, L::english },
            { "de_DE", { "LANG=de_DE.UTF-8" }, L::english },
            { "C", { "LANG=C" }, L::english },
            { "POSIX", { "LC_ALL=POSIX" }, L::english },
            { "nothing_set", {}, L::english },
            { "LANGUAGE_before_LANG", { "LANGUAGE=ru", "LANG=en_US.UTF-8" }, L::russian },
            // LANGUAGE counts only where the messages locale is not C or POSIX, as gettext has it.
            { "LANGUAGE_under_C", { "LANGUAGE=ru", "LANG=C" }, L::english },
            { "LANGUAGE_under_POSIX", { "LANGUAGE=ru", "LC_ALL=POSIX", "LANG=ru_RU.UTF-8" }, L::english },
            { "LANGUAGE_when_nothing_is_set", { "LANGUAGE=ru" }, L::english },
            { "LANGUAGE_under_C_UTF8", { "LANGUAGE=ru", "LANG=C.UTF-8" }, L::russian },
            // No English catalogue exists (the keys are English), so gettext goes on to Russian, as
            // ls does; C in the list stops it at the keys.
            { "LANGUAGE_English_first", { "LANGUAGE=en:ru", "LANG=ru_RU.UTF-8" }, L::russian },
            { "LANGUAGE_C_first", { "LANGUAGE=C:ru", "LANG=ru_RU.UTF-8" }, L::english },
            { "LANGUAGE_German_then_Russian", { "LANGUAGE=de:ru", "LANG=de_DE.UTF-8" }, L::russian },
            { "LC_ALL_before_LANG", { "LC_ALL=ru_RU.UTF-8", "LANG=en_US.UTF-8" }, L::russian },
            { "LC_MESSAGES_before_LANG", { "LC_MESSAGES=en_US.UTF-8", "LANG=ru_RU.UTF-8" }, L::english },
            { "ru_RU_without_catalogues", { "LANG=ru_RU.UTF-8" }, L::keys, false },
            { "en_US_without_catalogues", { "LANG=en_US.UTF-8" }, L::keys, false },
            // A locale that was never generated leaves C, so English, LANGUAGE or not.
            { "ru_RU_not_generated", { "LANG=ru_RU.UTF-8@absent" }, L::english, true, true },
            { "LANGUAGE_under_a_locale_not_generated", { "LANGUAGE=ru", "LANG=ru_RU.UTF-8@absent" }, L::english, true,
                true },
        };
    }

    // The last argument names each test after its case, as in
    // "Locales/LanguageChoice.EveryProgramShowsOneLanguage/ru_RU", so one locale can be picked
    // with a filter.
    INSTANTIATE_TEST_SUITE_P(Locales, LanguageChoice, ::testing::ValuesIn(localeCases()),
        [](const ::testing::TestParamInfo<LocaleCase>& tested) { return tested.param.name; });

} // namespace
} // namespace vellisto
