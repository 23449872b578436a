// The logs' local time stamp, independent of the locale.
#include "core/TimeStamp.h"

#include <cstdio>

std::string FormatLocalTimeStamp(std::time_t t) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1,
                  local.tm_mday, ((local.tm_year + 1900) % 100 + 100) % 100, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return buf;
}
