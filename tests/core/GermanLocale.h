// Test helper: switches the process to the de_DE.UTF-8 locale, compiling it into a private
// folder (LOCPATH) when the system has not generated it, so that a test can show what a program
// writes under a locale whose date and time forms differ from the C locale's.
#pragma once

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

// The locale's own date and time of 1 March 2026 13:04:05 ("%c"), for telling it from the C
// locale's.
inline std::string LocaleDateTimeSample() {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 13;
    t.tm_min = 4;
    t.tm_sec = 5;
    t.tm_wday = 0;
    char buf[128];
    return std::string(buf, std::strftime(buf, sizeof(buf), "%c", &t));
}

// True when the process now runs in de_DE.UTF-8; false (nothing changed) when the locale cannot
// be had: no locale sources on this machine.
inline bool UseGermanLocale() {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        return true;
    }
    const char* pszTmp = std::getenv("TMPDIR");
    const std::string strFolder =
        std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/test-locales";
    std::filesystem::create_directories(strFolder);
    if (!std::filesystem::exists(strFolder + "/de_DE.UTF-8")) {
        const std::string strCommand =
            "localedef -i de_DE -f UTF-8 '" + strFolder + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(strCommand.c_str()) != 0) {
            return false;
        }
    }
    setenv("LOCPATH", strFolder.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

// Puts the process back into the C locale.
inline void UseCLocale() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
}
