// The dialog layer without the window: the user's places, the order the dialogs are tried in,
// the portal's file chooser and the file manager over a private bus with stand-ins on it, and
// the save's progress.

#include "Eventually.h"
#include "FileDialogs.h"
#include "PackageSaver.h"
#include "PortalFileChooser.h"
#include "SaveReport.h"
#include "UserPlaces.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <thread>

namespace vellisto::places {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of Place
// and not in the tests' own. It lets a failed comparison of place lists print names and paths. The
// name gets its quotes here, while streaming a filesystem path adds quotes by itself.
void PrintTo(const Place& place, std::ostream* out)
{
    *out << "{\"" << place.name << "\", " << place.path << "}";
}
} // namespace vellisto::places

namespace vellisto::testing {
namespace {

    namespace fs = std::filesystem;

    // Makes the parent folders first, so a test can write a settings file such as
    // .config/gtk-3.0/bookmarks in one call, and replaces a file that is already there.
    void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so
        // code that reads the file next finds the whole text.
        std::ofstream(file) << text;
    }

    // Builds a request from what a test cares about and leaves the rest empty. The one label
    // serves as both the title and the accept button's text, so a test that passes "Choose" can
    // look for it in either place.
    DialogRequest request(DialogRequest::Kind kind, fs::path folder = {}, QString name = {}, QString label = {})
    {
        DialogRequest made;
        made.kind = kind;
        made.title = label;
        made.acceptLabel = label;
        made.folder = std::move(folder);
        made.suggestedName = std::move(name);
        return made;
    }

    // Runs the event loop until the predicate holds, and returns false once the 30 seconds of
    // hungAfterMs are over. It returns at once if the predicate already holds, so it also serves
    // dialogs that end inside the call that shows them.
    template<typename Predicate> bool waitFor(Predicate done)
    {
        return eventually(done);
    }

    // Gives each test a home of its own inside a temporary folder, so the folders and settings of
    // the account that runs the tests play no part in the results.
    class PlacesTest : public ::testing::Test {
    protected:
        // The members are initialised in the order they are declared: home is built from the path
        // of dir, and environment from home. Changing the order of the declarations would read a
        // member before it exists.
        PlacesTest() : home(fs::path(dir.path().toStdString()) / "home"), environment { home, home / ".config" }
        {
            // Only home is made here. The .config folder appears when write() first puts a file in
            // it, so a test that writes no settings also covers a configuration folder that does
            // not exist.
            fs::create_directories(home);
        }
        QTemporaryDir dir;
        fs::path home;
        places::Environment environment;
    };

    // Runs a table of user-dirs.dirs contents against folders that do or do not exist. A setting
    // that can't be used falls back to home/Documents, and to home itself where that folder is
    // missing too.
    TEST_F(PlacesTest, DocumentsFolderFollowsUserDirsThenTheUsualNameThenHome)
    {
        struct Case {
            std::string_view name;
            std::string userDirs; // empty: no file
            std::vector<std::string> folders; // made under home
            std::string expected; // under home; empty: home itself
        };
        // The text is what stands in the file once C++ has taken its own escapes away. The case
        // with escapes writes "$HOME/My \"Docs\"" with spaces round the equals sign, and expects
        // the folder My "Docs" with its inner quotes.
        const Case cases[] = {
            { "nothing set, no Documents", "", {}, "" },
            { "nothing set, Documents there", "", { "Documents" }, "Documents" },
            { "set under $HOME", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", { "Dokumente", "Documents" }, "Dokumente" },
            { "set with escapes and spaces", "  XDG_DOCUMENTS_DIR = \"$HOME/My \\\"Docs\\\"\"\n", { "My \"Docs\"" },
                "My \"Docs\"" },
            { "the last setting counts", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", { "A", "B" },
                "B" },
            { "set to home: switched off", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", { "Documents" }, "Documents" },
            { "set but missing", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n", { "Documents" }, "Documents" },
            { "commented out", "# XDG_DOCUMENTS_DIR=\"$HOME/A\"\n", { "A" }, "" },
            { "a relative path is not taken", "XDG_DOCUMENTS_DIR=\"A\"\n", { "A" }, "" },
            { "another key only", "XDG_DOWNLOAD_DIR=\"$HOME/A\"\n", { "A" }, "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The settings lie under home as well, so this clears both the folders and the
            // user-dirs.dirs of the case before. A Documents folder left over would change the
            // result of "commented out", which expects home.
            fs::remove_all(home);
            fs::create_directories(home);
            if (!c.userDirs.empty())
                write(environment.configHome / "user-dirs.dirs", c.userDirs);
            for (const auto& folder : c.folders)
                fs::create_directories(home / folder);
            // The empty expectation is handled apart because home / "" adds a trailing separator,
            // and a path with one does not compare equal to the same path without it.
            EXPECT_EQ(places::documentsFolder(environment), c.expected.empty() ? home : home / c.expected);
        }
        // An absolute setting.
        const auto elsewhere = fs::path(dir.path().toStdString()) / "shared docs";
        // This folder lies beside home, not under it, so the result is right only if the absolute
        // setting is taken as it stands and not joined to home. The space in its name has to
        // survive too.
        fs::create_directories(elsewhere);
        write(environment.configHome / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + elsewhere.string() + "\"\n");
        EXPECT_EQ(places::documentsFolder(environment), elsewhere);
    }

    // Builds one home that has a case for each rule of the list and compares the whole result, so
    // a wrong order, a duplicate or an extra entry fails as well as a missing one.
    TEST_F(PlacesTest, PlacesAreHomeTheUserFoldersAndTheBookmarksOfFoldersThatExist)
    {
        // Videos is left out here although the settings name it, so it must not be listed.
        // Downloads is made although the settings don't name it. Public exists, but its key points
        // at home itself, and it is not listed either.
        for (const auto* folder :
            { "Desktop", "Documents", "Music", "Downloads", "Public", "Books", "Comics/Old", "Space Here" })
            fs::create_directories(home / folder);
        write(environment.configHome / "user-dirs.dirs",
            "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
            "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_PUBLICSHARE_DIR=\"$HOME\"\n");
        // Encodes the path as a URI, so "Space Here" becomes Space%20Here. In a bookmark line a
        // plain space separates the URI from its label, so an unencoded one would cut the path
        // short.
        const auto uri = [&](const std::string& leaf) {
            return QUrl::fromLocalFile(QString::fromStdString((home / leaf).string()))
                .toString(QUrl::FullyEncoded)
                .toStdString();
        };
        // The lines cover a label (My Library), no label (Old and Space Here are named after their
        // last path component), a folder already listed among the user's own, a folder that does
        // not exist, a remote address and an empty line. The last four add no entry.
        write(environment.configHome / "gtk-3.0" / "bookmarks",
            uri("Books") + " My Library\n" + uri("Comics/Old") + "\n" + uri("Space Here") + "\n" + uri("Documents")
                + " Twice\n" + uri("Missing") + " Gone\n" + "sftp://host/srv Remote\n" + "\n");

        // The order counts: home first with an empty name, then the user's folders, then the
        // bookmarks in the order of their file. "Old" comes from Comics/Old, so the name is the
        // leaf and not the whole path below home.
        const std::vector<places::Place> expected {
            { "", home },
            { "Desktop", home / "Desktop" },
            { "Documents", home / "Documents" },
            { "Downloads", home / "Downloads" }, // not named in the file: its usual name
            { "Music", home / "Music" },
            { "My Library", home / "Books" },
            { "Old", home / "Comics/Old" },
            { "Space Here", home / "Space Here" },
        };
        EXPECT_EQ(places::userPlaces(environment), expected);
    }

    // A backend that ends as told, and records what it was asked.
    class ScriptedBackend final : public DialogBackend {
    public:
        // One entry is used up by each show(). Once the queue is empty the backend answers
        // unavailable, so a test that sets no end for a backend gets one that can't show anything.
        std::deque<DialogEnd> ends;
        // Grows by one for each show(), whatever its end, so tests can refer to a request by its
        // index over a whole run.
        std::vector<DialogRequest> asked;
        bool later = false; // ends from the event loop instead of at once
        // Records the request, takes the next scripted end and hands it to done. With later unset,
        // done runs before show() returns, so the caller has to be ready for an end that comes
        // inside its own call.
        void show(const DialogRequest& request, Done done) override
        {
            asked.push_back(request);
            // The end is copied out of the queue before the pop below destroys the original.
            auto end = ends.empty() ? DialogEnd { DialogEnd::How::unavailable, {} } : ends.front();
            if (!ends.empty())
                ends.pop_front();
            // Both done and the end are captured by value, because the callback runs after this
            // function has returned and its parameters and locals are gone.
            if (later)
                QTimer::singleShot(0, [done, end] { done(end); });
            else
                done(end);
        }
    };

    // Puts two scripted backends behind one FileDialogs, in the order it is to try them, and makes
    // Documents exist so that a first choice has that folder to start in.
    class ChainTest : public PlacesTest {
    protected:
        ChainTest() : dialogs({ &first, &second }, environment) { fs::create_directories(home / "Documents"); }

        // Makes a choice and waits for its end. The outer optional is empty if the callback has
        // not run; the inner one is empty if the dialogs ended without a path. ASSERT_TRUE on the
        // result therefore tells only that the choice ended, and a cancelled one passes too.
        std::optional<std::optional<fs::path>> choose(FileDialogs::Choice choice)
        {
            std::optional<std::optional<fs::path>> result;
            // The kind of the choice is not an argument of choose(): it is set beforehand, and the
            // next request takes it from there.
            dialogs.prepareChoice(choice);
            EXPECT_TRUE(dialogs.choose(QStringLiteral("Choose"), [&](auto chosen) { result = chosen; }));
            waitFor([&] { return result.has_value(); });
            return result;
        }

        // Both backends are declared before dialogs, which is given their addresses. So they are
        // constructed before it and destroyed after it.
        ScriptedBackend first;
        ScriptedBackend second;
        FileDialogs dialogs;
    };

    // Checks that only unavailable passes a request on to the second dialog. A cancelled first
    // dialog is the user's answer, and asking again with another dialog would override it, hence a
    // count of 0 for the second in that case.
    TEST_F(ChainTest, EachEndOfTheFirstDialogThatCanShowIt)
    {
        const auto book = home / "Documents" / "Novel.epub";
        struct Case {
            std::string_view name;
            std::vector<DialogEnd> first;
            std::vector<DialogEnd> second;
            std::optional<fs::path> expected;
            std::size_t secondAsked;
        };
        using H = DialogEnd::How;
        const Case cases[] = {
            { "chosen", { { H::chosen, book } }, {}, book, 0 },
            { "cancelled", { { H::cancelled, {} } }, {}, std::nullopt, 0 },
            { "unavailable, the next one chosen", { { H::unavailable, {} } }, { { H::chosen, book } }, book, 1 },
            { "unavailable, the next one cancelled", { { H::unavailable, {} } }, { { H::cancelled, {} } }, std::nullopt,
                1 },
            { "none can show it", { { H::unavailable, {} } }, { { H::unavailable, {} } }, std::nullopt, 1 },
        };
        // Each case runs with ends that come inside show() and with ends that come from the event
        // loop, since the two reach FileDialogs in a different order.
        for (const bool later : { false, true }) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (later ? ", later" : ", at once"));
                // Assigning a fresh backend clears the queue, the recorded requests and the later
                // flag in one step. The objects keep their addresses, so the pointers that dialogs
                // was built with stay valid.
                first = {};
                second = {};
                first.later = second.later = later;
                first.ends.assign(c.first.begin(), c.first.end());
                second.ends.assign(c.second.begin(), c.second.end());
                // Shown goes back to false by the time the choice has ended, so its value is
                // sampled at each change signal. The |= below keeps a true once seen, where plain
                // assignment would end with the last, false value.
                bool shownWhileAsked = false;
                auto connection = QObject::connect(
                    &dialogs, &FileDialogs::shownChanged, [&] { shownWhileAsked |= dialogs.shown(); });
                const auto result = choose(FileDialogs::Book);
                // The slot writes to a variable of this loop pass, so the connection must be gone
                // before the pass ends. Otherwise a change in the next pass would write to a
                // variable that no longer exists.
                QObject::disconnect(connection);
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(*result, c.expected);
                EXPECT_EQ(first.asked.size(), 1U);
                EXPECT_EQ(second.asked.size(), c.secondAsked);
                EXPECT_TRUE(shownWhileAsked);
                EXPECT_FALSE(dialogs.shown()) << "no sheet once it ended";
            }
        }
    }

    // Follows one FileDialogs through six requests and reads from the recorded ones where each
    // would have started, so the indices of first.asked below run on through the whole test.
    TEST_F(ChainTest, AsksForTheChosenKindInDocumentsThenInTheLastFolderChosen)
    {
        // An end that waits for the event loop keeps the first dialog open, which makes room to
        // try a second choice and a save while it is up.
        first.later = true;
        first.ends = { { DialogEnd::How::cancelled, {} } };
        dialogs.prepareChoice(FileDialogs::Folder);
        ASSERT_TRUE(dialogs.choose(QStringLiteral("Choose"), [](auto) {}));
        EXPECT_TRUE(dialogs.shown());
        // A request made while a dialog is shown is refused by the return value, and its callback
        // must not run at all. The count of one request further down confirms that the backend was
        // not asked again.
        EXPECT_FALSE(dialogs.choose(QStringLiteral("Choose"), [](auto) { FAIL() << "a second dialog"; }));
        EXPECT_FALSE(dialogs.save(QStringLiteral("Save"), QStringLiteral("x"), [](auto) { FAIL(); }));
        ASSERT_TRUE(waitFor([&] { return !dialogs.shown(); }));
        ASSERT_EQ(first.asked.size(), 1U);
        EXPECT_EQ(first.asked[0].kind, DialogRequest::Kind::folder);
        EXPECT_EQ(first.asked[0].acceptLabel, QStringLiteral("Choose"));
        // Nothing has been chosen yet, so the request starts in Documents.
        EXPECT_EQ(first.asked[0].folder, home / "Documents");

        // A chosen folder is where the next choice starts; for a book, its folder. Saving keeps its
        // own last place.
        fs::create_directories(home / "Books" / "Poems");
        // From here the ends come at once. Request 1 chooses the folder Poems, request 2 therefore
        // starts in Poems and chooses Books/Novel.epub, and request 3 starts in Books, the folder
        // that holds that book.
        first.later = false;
        first.ends = { { DialogEnd::How::chosen, home / "Books" / "Poems" } };
        ASSERT_TRUE(choose(FileDialogs::Folder));
        first.ends = { { DialogEnd::How::chosen, home / "Books" / "Novel.epub" } };
        ASSERT_TRUE(choose(FileDialogs::Book));
        // The third choice is there to record where it starts, so it can simply be cancelled.
        first.ends = { { DialogEnd::How::cancelled, {} } };
        ASSERT_TRUE(choose(FileDialogs::Book));
        ASSERT_EQ(first.asked.size(), 4U);
        EXPECT_EQ(first.asked[2].folder, home / "Books" / "Poems");
        EXPECT_EQ(first.asked[2].kind, DialogRequest::Kind::book);
        EXPECT_EQ(first.asked[3].folder, home / "Books");
        bool saved = false;
        // No ends are scripted any more, so both backends answer unavailable. The save's callback
        // runs all the same, and the first backend has recorded the request at index 4.
        ASSERT_TRUE(dialogs.save(
            QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), [&](auto) { saved = true; }));
        ASSERT_TRUE(saved);
        EXPECT_EQ(first.asked[4].kind, DialogRequest::Kind::save);
        // Choices have moved to Books by now, but the save still starts in Documents.
        EXPECT_EQ(first.asked[4].folder, home / "Documents");
        EXPECT_EQ(first.asked[4].suggestedName, QStringLiteral("Books.vellistotransfer"));

        // A last folder that has gone since is not offered.
        fs::remove_all(home / "Books");
        // Books was the last folder chosen from. With it removed, the next choice falls back to
        // Documents instead of naming a folder that is not there.
        ASSERT_TRUE(choose(FileDialogs::Book));
        EXPECT_EQ(first.asked.back().folder, home / "Documents");
    }

    // Plays the window's part towards the host: it answers requested with opened(), then reports
    // accepted() or rejected(), and checks which end comes out.
    TEST(NativeDialogHost, UnavailableUntilTheWindowHasDialogsAndWhereQtDrawsItsOwn)
    {
        NativeDialogHost host;
        std::optional<DialogEnd> end;
        const auto done = [&](DialogEnd e) { end = e; };
        // Before attach() there is nobody to open a dialog, so the end must come within this call.
        // No event loop runs between it and the check.
        host.show(request(DialogRequest::Kind::book), done);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::unavailable) << "no window dialogs loaded";

        // The window opens the desktop's dialog (a plain object here) or Qt's stand-in, whose
        // helper is its child.
        host.attach();
        // The host gets a bare object with a visible property in place of a real dialog, so the
        // test needs no window.
        QObject native;
        native.setProperty("visible", true);
        QObject standIn;
        standIn.setProperty("visible", true);
        QObject helper(&standIn);
        (void)helper;
        bool dismissed = false;
        QObject::connect(&host, &NativeDialogHost::dismiss, [&] { dismissed = true; });
        // The slot below captures this variable by reference. Setting it to null later changes
        // what the window reports as opened without a new connection.
        QObject* opened = &native;
        // The connection is direct, so opened() runs inside show(). By the time show() returns,
        // the host knows whether a dialog is up, which is why the checks can follow without a
        // wait.
        QObject::connect(&host, &NativeDialogHost::requested, [&] { host.opened(opened); });

        // The end of the step before is cleared first, so a value found afterwards comes from the
        // dialog under test.
        end.reset();
        host.show(request(DialogRequest::Kind::folder, "/srv/books"), done);
        EXPECT_FALSE(end) << "the desktop's dialog is up";
        EXPECT_EQ(host.kind(), NativeDialogHost::OpenFolder);
        EXPECT_EQ(host.folder(), QUrl::fromLocalFile(QStringLiteral("/srv/books")));
        host.accepted(QUrl::fromLocalFile(QStringLiteral("/srv/books/Poems")));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::chosen);
        EXPECT_EQ(end->path, fs::path("/srv/books/Poems"));

        end.reset();
        host.show(request(DialogRequest::Kind::save, "/srv", QStringLiteral("B.x")), done);
        EXPECT_EQ(host.suggestedFile(), QUrl::fromLocalFile(QStringLiteral("/srv/B.x")));
        host.rejected();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::cancelled);
        host.accepted(QUrl::fromLocalFile(QStringLiteral("/late"))); // ended already: nothing

        // Neither of the two dialogs so far has been told to go away: they ended by an answer of
        // their own.
        EXPECT_FALSE(dismissed);
        end.reset();
        opened = nullptr;
        // The window reports that it opened nothing. The end must be unavailable and not
        // cancelled, since FileDialogs moves on to the next dialog only after unavailable.
        host.show(request(DialogRequest::Kind::book), done);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::unavailable) << "nothing opened";
    }

    // A message bus of the test's own, with no services to start: nothing of the desktop's answers
    // on it unless a test puts it there.
    class PrivateBus {
    public:
        // Starts a dbus-daemon with a configuration of its own and reads the address it prints.
        // That first line also tells that the bus is up. If the daemon can't be started or prints
        // nothing in time, the address stays empty and running() is false.
        PrivateBus()
        {
            config_.open();
            config_.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
            // The daemon opens the file by its name, so the text has to be on disk before the
            // process starts.
            config_.flush();
            // With --nofork the daemon stays the process that QProcess started, so terminate() in
            // the destructor reaches it. The address goes to descriptor 1, the output that is read
            // below.
            daemon_.start(QStringLiteral("dbus-daemon"),
                { QStringLiteral("--config-file=") + config_.fileName(), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1"), QStringLiteral("--nopidfile") });
            if (daemon_.waitForStarted() && daemon_.waitForReadyRead(hungAfterMs))
                address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
        ~PrivateBus()
        {
            // Qt keeps a named connection until it is told to drop it, and a second PrivateBus
            // counts its names from private-0 again. Without this, it would be handed the
            // connection to the bus that has ended.
            for (const auto& name : names_)
                QDBusConnection::disconnectFromBus(name);
            daemon_.terminate();
            // Waits for the daemon to exit, so the QProcess member is not destroyed while its
            // process still runs.
            daemon_.waitForFinished();
        }
        bool running() const { return !address_.isEmpty(); }
        QDBusConnection connect()
        {
            names_ << QStringLiteral("private-%1").arg(names_.size());
            return QDBusConnection::connectToBus(address_, names_.back());
        }

    private:
        QTemporaryFile config_;
        QProcess daemon_;
        QString address_;
        QStringList names_;
    };

    // The portal's file chooser, as far as the sender uses it: its version, and each request
    // answered with `response` and `uris` once the call has returned.
    class FakePortal final : public QDBusVirtualObject {
    public:
        // The code sent with the Response signal: 0 for an answer, 1 for cancelled, 2 for ended
        // otherwise. It is read when a call arrives, so a test sets it before asking.
        uint response = 0;
        bool answers = true; // false: the dialog stays open
        QStringList uris;
        QStringList closed; // the requests closed by the application
        QString lastRequest;
        QString method;
        QString parentWindow;
        QString title;
        QVariantMap options;

        QString introspect(const QString&) const override { return {}; }
        // Handles three kinds of message: the version property, Close on a request, and the dialog
        // calls themselves. Returning false leaves any other message to Qt, which then answers
        // with an error.
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
        {
            const auto arguments = message.arguments();
            if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")
                && message.member() == QLatin1String("Get")
                && arguments.value(0).toString() == QLatin1String("org.freedesktop.portal.FileChooser")) {
                // Properties.Get returns its value inside a variant, so the unsigned version is
                // wrapped in a QDBusVariant before it becomes the reply's argument.
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(3)))));
                return true;
            }
            if (message.interface() == QLatin1String("org.freedesktop.portal.Request")
                && message.member() == QLatin1String("Close")) {
                // Close is called on the request's own object path, so the path tells which dialog
                // was closed and can be compared with lastRequest.
                closed << message.path();
                connection.send(message.createReply());
                return true;
            }
            // The chooser's calls have three arguments: parent window, title and options. Checking
            // the number here also keeps the indexing below within the list.
            if (message.interface() != QLatin1String("org.freedesktop.portal.FileChooser") || arguments.size() != 3)
                return false;
            method = message.member();
            parentWindow = arguments[0].toString();
            title = arguments[1].toString();
            // A map inside a message arrives still marshalled, so it needs qdbus_cast to become a
            // QVariantMap.
            options = qdbus_cast<QVariantMap>(arguments[2]);
            // Builds the request path in the portal's way from the caller's bus name and its
            // token. A caller :1.5 with the token t gives
            // /org/freedesktop/portal/desktop/request/1_5/t. The caller can work out the same path
            // beforehand and listen there before the answer comes.
            QString sender = message.service().mid(1);
            sender.replace(QLatin1Char('.'), QLatin1Char('_'));
            const auto path = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/')
                + options.value(QStringLiteral("handle_token")).toString();
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
            // Noted before the return for an unanswered dialog, so a test can wait for the call to
            // arrive even though no Response will follow.
            lastRequest = path;
            if (!answers)
                return true;
            auto signal = QDBusMessage::createSignal(
                path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            // The URIs are sent along whatever the response code is. It is up to the receiver to
            // look at the code first.
            signal << response << QVariantMap { { QStringLiteral("uris"), uris } };
            connection.send(signal);
            return true;
        }
    };

    // The file manager's ShowItems.
    class FakeFileManager final : public QDBusVirtualObject {
    public:
        // Collects the URIs of all calls, so its size also shows whether a later call reached the
        // file manager.
        QStringList shown;
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
        {
            if (message.interface() != QLatin1String("org.freedesktop.FileManager1")
                || message.member() != QLatin1String("ShowItems"))
                return false;
            // The first argument of ShowItems is the list of URIs. The rest of the call is
            // ignored.
            shown += message.arguments().value(0).toStringList();
            connection.send(message.createReply());
            return true;
        }
    };

    // Shows one request and waits for its end. An empty result means that the chooser called
    // nothing back in time, which the callers assert against before they look at the end.
    std::optional<DialogEnd> ask(PortalFileChooser& chooser, const DialogRequest& request)
    {
        std::optional<DialogEnd> end;
        chooser.show(request, [&](DialogEnd e) { end = e; });
        waitFor([&] { return end.has_value(); });
        return end;
    }

    // Goes through opening a book, a folder and a save against FakePortal, checking both what was
    // sent and what was made of the answer, then the answers that choose nothing, and last a
    // chooser destroyed with its dialog open.
    TEST(Portal, OpensAndSavesThroughThePortalsFileChooser)
    {
        PrivateBus bus;
        ASSERT_TRUE(bus.running());
        auto service = bus.connect();
        FakePortal portal;
        ASSERT_TRUE(service.registerVirtualObject(
            QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::SubPath));

        // The chooser has a connection of its own, and the function gives it the handle of the
        // parent window that the portal is to receive.
        PortalFileChooser chooser(bus.connect(), [] { return QStringLiteral("x11:2a"); });
        // No portal on the bus yet: nothing is shown, and the next way is tried.
        auto end = ask(chooser, request(DialogRequest::Kind::book, "/srv"));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::unavailable);

        // The object has been registered since the start, but a caller reaches it by this name.
        // Claiming the name only now is what made the first request unavailable.
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        portal.uris = { QStringLiteral("file:///srv/My%20Books/Novel.epub") };
        end = ask(chooser, request(DialogRequest::Kind::book, "/srv/My Books", {}, QStringLiteral("Choose")));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::chosen);
        // The URI had %20 for the space, so the path shows that it was decoded.
        EXPECT_EQ(end->path, fs::path("/srv/My Books/Novel.epub"));
        EXPECT_EQ(portal.method, QStringLiteral("OpenFile"));
        EXPECT_EQ(portal.parentWindow, QStringLiteral("x11:2a"));
        EXPECT_EQ(portal.title, QStringLiteral("Choose"));
        EXPECT_EQ(portal.options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("Choose"));
        // A missing option reads as false here too, so both checks accept an option that was left
        // out as well as one sent as false.
        EXPECT_FALSE(portal.options.value(QStringLiteral("directory")).toBool());
        EXPECT_FALSE(portal.options.value(QStringLiteral("multiple")).toBool());
        EXPECT_TRUE(portal.options.contains(QStringLiteral("filters")));
        // The folder is sent as bytes with a closing null. sizeof counts that null: 14 bytes for
        // the 13 characters of /srv/My Books.
        EXPECT_EQ(portal.options.value(QStringLiteral("current_folder")).toByteArray(),
            QByteArray("/srv/My Books", sizeof "/srv/My Books"));

        portal.uris = { QStringLiteral("file:///srv/Poems") };
        end = ask(chooser, request(DialogRequest::Kind::folder, "/srv"));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::chosen);
        EXPECT_EQ(end->path, fs::path("/srv/Poems"));
        // A folder is asked for by the directory option, and the file filters are left out.
        EXPECT_TRUE(portal.options.value(QStringLiteral("directory")).toBool());
        EXPECT_FALSE(portal.options.contains(QStringLiteral("filters")));

        portal.uris = { QStringLiteral("file:///srv/Books.vellistotransfer") };
        end = ask(chooser, request(DialogRequest::Kind::save, "/srv", QStringLiteral("Books.vellistotransfer")));
        ASSERT_TRUE(end);
        EXPECT_EQ(end->how, DialogEnd::How::chosen);
        EXPECT_EQ(portal.method, QStringLiteral("SaveFile"));
        // The suggested name travels apart from the folder, as current_name.
        EXPECT_EQ(
            portal.options.value(QStringLiteral("current_name")).toString(), QStringLiteral("Books.vellistotransfer"));

        // Cancelled, ended otherwise, or an answer that is no single local file: nothing chosen.
        struct Case {
            std::string_view name;
            uint response;
            QStringList uris;
        };
        // The last three have response 0, so the portal reports success, but the answer can't be
        // used. They must still end as cancelled: the user has seen a dialog, and unavailable
        // would open a second one.
        const Case cancels[] = {
            { "cancelled", 1, {} },
            { "ended otherwise", 2, {} },
            { "not a local file", 0, { QStringLiteral("sftp://host/srv/Novel.epub") } },
            { "two files", 0, { QStringLiteral("file:///a.epub"), QStringLiteral("file:///b.epub") } },
            { "none", 0, {} },
        };
        for (const auto& c : cancels) {
            SCOPED_TRACE(c.name);
            portal.response = c.response;
            portal.uris = c.uris;
            end = ask(chooser, request(DialogRequest::Kind::book, "/srv"));
            ASSERT_TRUE(end);
            EXPECT_EQ(end->how, DialogEnd::How::cancelled);
        }

        // A dialog still open when the application goes is closed, and nothing ends.
        portal.answers = false;
        // Still holds the path of the request before. It is cleared so that the wait below ends
        // with the new request and not at once.
        portal.lastRequest.clear();
        bool ended = false;
        {
            // The inner scope ends this chooser while its dialog is open. The destructor is what
            // has to send Close.
            PortalFileChooser leaving(bus.connect());
            leaving.show(request(DialogRequest::Kind::book, "/srv"), [&](DialogEnd) { ended = true; });
            ASSERT_TRUE(waitFor([&] { return !portal.lastRequest.isEmpty(); }));
            QTest::qWait(50); // the call's answer has arrived
        }
        ASSERT_TRUE(waitFor([&] { return !portal.closed.isEmpty(); }));
        EXPECT_EQ(portal.closed, QStringList { portal.lastRequest });
        EXPECT_FALSE(ended);
    }

    // Uses one report for the whole way: before the save has ended, with no file manager on the
    // bus, with one, and after a failed save.
    TEST(FileManager, ShowsTheSavedFileThroughFileManager1OrOpensItsFolder)
    {
        PrivateBus bus;
        ASSERT_TRUE(bus.running());
        std::vector<QUrl> opened;
        // Stands in for opening a folder on the desktop: it records the URL and reports success.
        DesktopFileManager files(bus.connect(), [&](const QUrl& folder) {
            opened.push_back(folder);
            return true;
        });
        SaveReport report(&files);
        report.began("/srv/My Books/Books.vellistotransfer", 10);
        report.showInFileManager(); // not saved yet: nothing to show
        report.ended(true);
        EXPECT_EQ(report.fileName(), QStringLiteral("Books.vellistotransfer"));
        EXPECT_EQ(report.folder(), QStringLiteral("/srv/My Books"));

        // No file manager on the bus: the folder is opened.
        report.showInFileManager();
        ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
        // Exactly one folder was opened, so the call made before the save had ended left no trace
        // here either.
        EXPECT_EQ(opened, std::vector<QUrl> { QUrl::fromLocalFile(QStringLiteral("/srv/My Books")) });

        auto service = bus.connect();
        FakeFileManager manager;
        ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
        // The object is registered before the name is claimed, so a call that finds the name also
        // finds something to answer it.
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        report.showInFileManager();
        ASSERT_TRUE(waitFor([&] { return !manager.shown.isEmpty(); }));
        EXPECT_EQ(manager.shown, QStringList { QStringLiteral("file:///srv/My%20Books/Books.vellistotransfer") });
        // Gives a folder opened by mistake the time to show up before the count is checked.
        QTest::qWait(50);
        EXPECT_EQ(opened.size(), 1U) << "the folder is not opened as well";

        // A failed save shows nothing.
        report.began("/srv/x", 1);
        report.ended(false);
        EXPECT_FALSE(report.saved());
        report.showInFileManager();
        // There is no event to wait for when nothing is to happen, so the event loop runs for a
        // fixed time before the count is compared.
        QTest::qWait(50);
        EXPECT_EQ(manager.shown.size(), 1);
    }

    // Covers savePackage by its two ways, a move and a copy, with a stop during the copy, then a
    // SaveReport that is fed from another thread.
    TEST(SaveProgress, MovesWithinAFileSystemCopiesAcrossStopsOnRequestAndTheReportFollows)
    {
        QTemporaryDir dir;
        const fs::path from = dir.filePath(QStringLiteral("package")).toStdString();
        const fs::path to = dir.filePath(QStringLiteral("Books.vellistotransfer")).toStdString();
        // 3145745 bytes, 17 more than 3 MiB, so a copy in blocks of a round size ends with a
        // partial block.
        const std::string bytes(3 * 1024 * 1024 + 17, 'x');
        write(from, bytes);
        struct stat before { };
        // The inode has to be read before the save, since the file is gone from this path
        // afterwards.
        ASSERT_EQ(::stat(from.c_str(), &before), 0);
        std::vector<std::pair<std::int64_t, std::int64_t>> heard;
        const auto hear = [&](std::int64_t copied, std::int64_t total) { heard.emplace_back(copied, total); };
        savePackage(from, to, hear);
        ASSERT_GE(heard.size(), 2U);
        EXPECT_EQ(heard.front(), std::make_pair(std::int64_t(0), std::int64_t(bytes.size())));
        EXPECT_EQ(heard.back(), std::make_pair(std::int64_t(bytes.size()), std::int64_t(bytes.size())));
        // Pairs compare by the copied bytes first and then by the total, so a sorted list means
        // that the progress did not go back.
        EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
        EXPECT_EQ(fs::file_size(to), bytes.size());
        // Within one file system the package itself moved: the same file, no copy.
        struct stat after { };
        ASSERT_EQ(::stat(to.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(fs::exists(from));

        // From another file system (memory) the bytes are copied, and a stop leaves nothing.
        QTemporaryDir memory(QStringLiteral("/dev/shm/save-test-XXXXXX"));
        struct stat there { };
        // The part below makes sense only across file systems, so it is skipped where /dev/shm
        // can't be used or has the same device number as the temporary folder.
        if (memory.isValid() && ::stat(memory.path().toLocal8Bit().constData(), &there) == 0
            && there.st_dev != after.st_dev) {
            const fs::path elsewhere = memory.filePath(QStringLiteral("package")).toStdString();
            write(elsewhere, bytes);
            const fs::path stoppedAt = dir.filePath(QStringLiteral("Stopped.vellistotransfer")).toStdString();
            // The fourth argument is called during the copy and stops it by throwing. The
            // exception has to come through to the caller, and the empty third argument shows that
            // progress is optional.
            EXPECT_THROW(savePackage(elsewhere, stoppedAt, {}, [] { throw CancellationError(); }), CancellationError);
            EXPECT_FALSE(fs::exists(stoppedAt));
            // The one entry left is Books.vellistotransfer. The package it came from was moved, so
            // a second entry could only be a remnant of the stopped copy.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path().toStdString()), fs::directory_iterator()), 1)
                << "no part is left beside the saved file";
            heard.clear();
            savePackage(elsewhere, stoppedAt, hear);
            EXPECT_EQ(fs::file_size(stoppedAt), bytes.size());
            EXPECT_TRUE(fs::exists(elsewhere)) << "a copy leaves the package to its owner";
            // The start and the end make two reports, so more than two means that at least one
            // came while the bytes were being copied.
            EXPECT_GT(heard.size(), 2U);
        }

        // The report on the GUI thread, posted from elsewhere, in order.
        SaveReport report;
        int changes = 0;
        QObject::connect(&report, &SaveReport::changed, [&] { ++changes; });
        std::thread copier([&] {
            report.postBegan(to, 100);
            report.postProgressed(40);
            report.postProgressed(100);
            report.postEnded(true);
        });
        // After the join all four posts have been made. Since this thread has not run its event
        // loop in between, the report must still be unchanged.
        copier.join();
        EXPECT_FALSE(report.saving()) << "nothing arrives before the event loop runs";
        ASSERT_TRUE(waitFor([&] { return report.saved(); }));
        EXPECT_EQ(report.copiedBytes(), 100);
        // One change for each post: the start, two steps of progress and the end. None is merged
        // with another or lost.
        EXPECT_EQ(changes, 4);
        report.clear();
        EXPECT_FALSE(report.saved());
        EXPECT_TRUE(report.fileName().isEmpty());
    }

} // namespace
} // namespace vellisto::testing
