// The QtTest suites of the monitor; each returns its number of failed tests.
#pragma once

#include <vector>

using SuiteRunner = int (*)(int argc, char** argv);

int RunSmallControlsTests(int argc, char** argv);
int RunSystemTrayTests(int argc, char** argv);
int RunMonitorDialogTests(int argc, char** argv);
int RunSingleInstanceTests(int argc, char** argv);
int RunServiceMonitorTests(int argc, char** argv);

inline std::vector<SuiteRunner> GetMonitorTestSuites() {
    return {RunSmallControlsTests, RunSystemTrayTests, RunMonitorDialogTests,
            RunSingleInstanceTests, RunServiceMonitorTests};
}
