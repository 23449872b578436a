// Runs every QtTest suite of the monitor in one program on the offscreen platform. The program
// carries the monitor's version block, so the settings record reads the texts the monitor shows.
#include <QApplication>
#include <QTextStream>

#include "MonitorTestSuites.h"
#include "monitor/CSystemTray.h"
#include "platform/VersionBlock.h"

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
    qInstallMessageHandler(FilterPlatformNoise);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PresendoServerMonitor"));
    QApplication::setQuitOnLastWindowClosed(false);
    // The offscreen platform has no tray host; the suites play a desktop that has one, unless a
    // test says otherwise.
    CSystemTray::SetTrayAvailableForTest(1);
    int failures = 0;
    for (const SuiteRunner run : GetMonitorTestSuites()) {
        failures += run(argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
