// One monitor per user and display: a second start of the real program asks the first to come
// forward and ends; the server's socket is private to the user.
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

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

    void secondStartOfTheProgramActivatesTheFirst() {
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
};

int RunSingleInstanceTests(int argc, char** argv) {
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SingleInstanceTest.moc"
