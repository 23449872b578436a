// One monitor per user and display: a second start of the real program asks the first to come
// forward and ends; the server's socket is private to the user. SIGTERM ends the program as its
// Exit does.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MonitorTestSuites.h"
#include "monitor/CSingleInstance.h"
#include "monitor/CTerminationSignal.h"

class SingleInstanceTest : public QObject {
    Q_OBJECT

    // The monitor's socket path while DISPLAY names the given display.
    static QString PathOnDisplay(const QString& strDisplay) {
        const QByteArray saved = qgetenv("DISPLAY");
        qputenv("DISPLAY", strDisplay.toLatin1());
        const QString path = CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor"));
        qputenv("DISPLAY", saved);
        return path;
    }

private slots:
    void serverPathIsPerUserAndDisplay() {
        const QString path = PathOnDisplay(QStringLiteral(":7.0"));
        const QString other = PathOnDisplay(QStringLiteral(":8"));
        QVERIFY(QFileInfo(path).isAbsolute());
        QVERIFY2(path.endsWith(QStringLiteral("PresendoServerMonitor-%1-_7.0").arg(geteuid())),
                 qPrintable(path));
        QVERIFY(path != other);
    }

    // One path per X display and screen, however DISPLAY spells them.
    void serverPathIsOnePerDisplayAndScreen_data() {
        QTest::addColumn<QStringList>("displays");
        QTest::addColumn<bool>("same");
        QTest::newRow(":0 and :0.0") << QStringList{":0", ":0.0"} << true;
        QTest::newRow(":0 and unix:0") << QStringList{":0", "unix:0"} << true;
        QTest::newRow("unix:0.0 and :0") << QStringList{"unix:0.0", ":0"} << true;
        QTest::newRow(":0 and :0.1") << QStringList{":0", ":0.1"} << false;
        QTest::newRow(":0 and :1.0") << QStringList{":0", ":1.0"} << false;
        QTest::newRow(":0 and otherhost:0") << QStringList{":0", "otherhost:0"} << false;
    }
    void serverPathIsOnePerDisplayAndScreen() {
        QFETCH(QStringList, displays);
        QTEST(PathOnDisplay(displays.at(0)) == PathOnDisplay(displays.at(1)), "same");
    }

    // Also from temporary folders whose socket path is as long as a socket address holds, one
    // byte longer (the local server binds it with one byte more) and far longer; 0 is the
    // test's own folder.
    void secondStartOfTheProgramActivatesTheFirst_data() {
        QTest::addColumn<int>("pathLength");
        QTest::newRow("test folder") << 0;
        QTest::newRow("path of 106 bytes") << 106;
        QTest::newRow("path of 107 bytes") << 107;
        QTest::newRow("deep folder") << 180;
    }
    void secondStartOfTheProgramActivatesTheFirst() {
        QFETCH(int, pathLength);
        const QByteArray savedTmp = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", savedTmp); });
        QTemporaryDir top(QStringLiteral("/tmp/presendo-si-XXXXXX"));
        if (pathLength > 0) {
            // The socket's name and the folder's separator stay; the rest is the folder.
            const int nName = static_cast<int>(
                QFile::encodeName(
                    QFileInfo(CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor")))
                        .fileName())
                    .size());
            // A folder of its own at the top, so that even the shortest path can be made.
            QVERIFY(top.isValid());
            QString deep = top.path() + QStringLiteral("/");
            int nLeft = pathLength - nName - 1 - static_cast<int>(deep.size());
            QVERIFY(nLeft > 0);
            // Folder names of at most 61 bytes.
            for (; nLeft > 61; nLeft -= 61) {
                deep += QString(60, QLatin1Char('e')) + QStringLiteral("/");
            }
            deep += QString(nLeft, QLatin1Char('d'));
            QVERIFY(QDir().mkpath(deep));
            qputenv("TMPDIR", QFile::encodeName(deep));
            QCOMPARE(QFile::encodeName(
                         CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor")))
                         .size(),
                     pathLength);
        }
        CSingleInstance first(QStringLiteral("PresendoServerMonitor"));
        QVERIFY(first.Acquire());
        QSignalSpy activated(&first, &CSingleInstance::ActivateRequested);

        // The socket is the user's alone.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(
                            CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor"))),
                        &st),
                 0);
        QCOMPARE(st.st_mode & 077, 0u);

        QProcess second;
        second.setProgram(QStringLiteral(PRESENDO_BIN_DIR "/PresendoServerMonitor"));
        second.start();
        QVERIFY(second.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 10000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(activated.count(), 1);

        // In the same process a second claim fails too (the lock is held).
        CSingleInstance again(QStringLiteral("PresendoServerMonitor"));
        QVERIFY(!again.Acquire(300));
    }

    // A lock file planted by someone else, naming a live process, must not make the monitor end
    // as if one ran: the monitor starts (without the check).
    void plantedLockFileDoesNotStopTheMonitor_data() {
        QTest::addColumn<bool>("otherUser");
        QTest::newRow("writable by others") << false;
        QTest::newRow("another user's") << true;
    }
    void plantedLockFileDoesNotStopTheMonitor() {
        QFETCH(bool, otherUser);
        if (otherUser && geteuid() != 0) {
            QSKIP("only root can give a file to another user");
        }
        const QString strKey = QStringLiteral("PlantedLockTest");
        const QString strLock = CSingleInstance::ServerPath(strKey) + QStringLiteral(".lock");
        QFile planted(strLock);
        QVERIFY(planted.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // QLockFile's content: the holder's pid (1 lives always), its program and host names.
        planted.write("1\ninit\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        planted.close();
        const QByteArray path = QFile::encodeName(strLock);
        QCOMPARE(::chmod(path.constData(), otherUser ? 0644 : 0666), 0);
        if (otherUser) {
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        }
        CSingleInstance instance(strKey);
        QVERIFY(instance.Acquire(500));
        QFile::remove(strLock);
    }

    // SIGTERM, while the watch is there, becomes one signal on the window thread and leaves the
    // process running; afterwards the handler from before is back.
    void sigtermBecomesASignalOfTheWindowThread() {
        struct sigaction before {};
        sigaction(SIGTERM, nullptr, &before);
        {
            CTerminationSignal termination;
            QSignalSpy terminated(&termination, &CTerminationSignal::Terminated);
            QCOMPARE(::raise(SIGTERM), 0);
            QTRY_COMPARE(terminated.count(), 1);
            QCOMPARE(::raise(SIGTERM), 0);
            QTRY_COMPARE(terminated.count(), 2);
        }
        struct sigaction after {};
        sigaction(SIGTERM, nullptr, &after);
        QVERIFY(after.sa_handler == before.sa_handler);
    }
};

int RunSingleInstanceTests(int argc, char** argv) {
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SingleInstanceTest.moc"
