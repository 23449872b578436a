// One monitor per user and display: a second start of the real program asks the first to come
// forward and ends; the server's socket is private to the user.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "MonitorTestSuites.h"
#include "monitor/CSingleInstance.h"

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void serverPathIsPerUserAndDisplay() {
        const QByteArray saved = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":7.0");
        const QString path = CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor"));
        qputenv("DISPLAY", ":8");
        const QString other = CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor"));
        qputenv("DISPLAY", saved);
        QVERIFY(QFileInfo(path).isAbsolute());
        QVERIFY2(path.endsWith(QStringLiteral("PresendoServerMonitor-%1-_7.0").arg(geteuid())),
                 qPrintable(path));
        QVERIFY(path != other);
    }

    // Also from a temporary folder whose socket path is longer than a socket address holds.
    void secondStartOfTheProgramActivatesTheFirst_data() {
        QTest::addColumn<bool>("deepFolder");
        QTest::newRow("test folder") << false;
        QTest::newRow("deep folder") << true;
    }
    void secondStartOfTheProgramActivatesTheFirst() {
        QFETCH(bool, deepFolder);
        const QByteArray savedTmp = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", savedTmp); });
        if (deepFolder) {
            const QString deep = QString::fromLocal8Bit(savedTmp) + QStringLiteral("/") +
                                 QString(60, QLatin1Char('d')) + QStringLiteral("/") +
                                 QString(60, QLatin1Char('e'));
            QVERIFY(QDir().mkpath(deep));
            qputenv("TMPDIR", QFile::encodeName(deep));
            QVERIFY(QFile::encodeName(
                        CSingleInstance::ServerPath(QStringLiteral("PresendoServerMonitor")))
                        .size() > 110);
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
};

int RunSingleInstanceTests(int argc, char** argv) {
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SingleInstanceTest.moc"
