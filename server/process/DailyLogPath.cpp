// Daily request log file names.
#include "server/process/DailyLogPath.h"

std::string FormatDailyLogPath(const std::string& strAppFolder, std::time_t t) {
    std::tm local{};
    // Fails when t has no local date; the empty result makes PerformMaintenance stop removing
    // logs.
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char date[16];
    // MMDDYYYY needs nine bytes with its terminator; strftime returns 0 only when that does not
    // fit.
    if (std::strftime(date, sizeof(date), "%m%d%Y", &local) == 0) {
        return {};
    }
    return strAppFolder + "/logs/pr_" + date + ".log";
}
