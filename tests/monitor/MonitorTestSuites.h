// The QtTest suites of the monitor; each returns its number of failed tests.
#pragma once

#include <vector>

using SuiteRunner = int (*)(int argc, char** argv);

int RunSmallControlsTests(int argc, char** argv);
int RunSystemTrayTests(int argc, char** argv);
int RunMonitorDialogTests(int argc, char** argv);
int RunSingleInstanceTests(int argc, char** argv);
int RunServiceMonitorTests(int argc, char** argv);

// Pairs a suite's name with the function that runs it; in the list below, pszName always points at
// a string literal.
struct MonitorTestSuite {
    const char* pszName;
    SuiteRunner run;
};

// Builds a new list on each call, always in the same order, from SmallControls to ServiceMonitor,
// so suites run in turn keep that order.
inline std::vector<MonitorTestSuite> GetMonitorTestSuites() {
    return {{"SmallControls", RunSmallControlsTests},
            {"SystemTray", RunSystemTrayTests},
            {"MonitorDialog", RunMonitorDialogTests},
            {"SingleInstance", RunSingleInstanceTests},
            {"ServiceMonitor", RunServiceMonitorTests}};
}
