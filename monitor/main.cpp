// Entry point of PresendoServerMonitor, the desktop monitor of the presence server, and the
// program's version block.
#include <QApplication>

#include "monitor/CPresendoServerMonitorApp.h"
#include "platform/FileSizeSignal.h"
#include "platform/VersionBlock.h"

PRESENDO_VERSION_BLOCK_WITH_BUILD(
    "Presendo Server Monitor", "3.2.0.0",
    "Copyright (C) 2026 The Presendo developers. All rights reserved.", "Presendo Server Monitor",
    "The Presendo developers", "32000");

namespace {
CPresendoServerMonitorApp theApp;
}

int main(int argc, char** argv) {
    IgnoreFileSizeSignal();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PresendoServerMonitor"));
    // The desktop entry the installation writes, so that docks and task bars match the window
    // to its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("presendo-server-monitor"));
    theApp.InitInstance();
    return 0;
}
