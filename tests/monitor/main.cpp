// Runs the QtTest suites of the monitor on the offscreen platform: all of them, or with
// "--suite <name>" first the one named (the other arguments go to QtTest, e.g. one test
// function, or -functions to list them); "--list-suites" prints the names. Each process runs in
// folders of its own. The program carries the monitor's version block, so the settings record
// reads the texts the monitor shows.
#include <QApplication>
#include <QTextStream>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MonitorTestSuites.h"
#include "monitor/CSystemTray.h"
#include "platform/VersionBlock.h"
#include "support/PrivateTestEnvironment.h"

PRESENDO_VERSION_BLOCK_WITH_BUILD(
    "Presendo Server Monitor", "3.2.0.0",
    "Copyright (C) 2026 The Presendo developers. All rights reserved.", "Presendo Server Monitor",
    "The Presendo developers", "32000");

namespace {
// The offscreen platform has no tray, no keyboard grab and no window stacking; Qt says so for
// every window, which only buries the test output.
void FilterPlatformNoise(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (msg.startsWith(QLatin1String("This plugin does not support")) ||
        msg.contains(QLatin1String("systemTrayWindowChanged"))) {
        return;
    }
    QTextStream(stderr) << qFormatLogMessage(type, context, msg) << '\n';
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--list-suites") == 0) {
        for (const MonitorTestSuite& suite : GetMonitorTestSuites()) {
            std::printf("%s\n", suite.pszName);
        }
        return 0;
    }
    const char* pszOnly = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--suite") == 0) {
        pszOnly = argv[2];
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    CPrivateTestEnvironment environment(argv[0]);
    if (!environment.Root().empty()) {
        const std::string config = environment.Root() + "/config";
        mkdir(config.c_str(), 0700);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    qInstallMessageHandler(FilterPlatformNoise);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PresendoServerMonitor"));
    QApplication::setQuitOnLastWindowClosed(false);
    // The offscreen platform has no tray host; the suites play a desktop that has one, unless a
    // test says otherwise.
    CSystemTray::SetTrayAvailableForTest(1);
    int failures = 0;
    bool bFound = pszOnly == nullptr;
    for (const MonitorTestSuite& suite : GetMonitorTestSuites()) {
        if (pszOnly == nullptr || std::strcmp(pszOnly, suite.pszName) == 0) {
            bFound = true;
            failures += suite.run(argc, argv);
        }
    }
    if (!bFound) {
        std::fprintf(stderr, "no suite %s\n", pszOnly);
        return 1;
    }
    if (failures != 0) {
        environment.Keep();
    }
    return failures == 0 ? 0 : 1;
}
