// Test helpers for the communication log: clear it, and read back its messages after checking
// that every line has the "<MM/DD/YY HH:MM:SS> - " prefix and the line end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/PRSocket.h"

inline void ClearCommLog() {
    unlink(PRSocket::GetCommLogPath().c_str());
}

inline std::string ReadCommLogFile() {
    std::ifstream in(PRSocket::GetCommLogPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when the text is a local time as "MM/DD/YY HH:MM:SS", digits and separators exactly there,
// and a real date and time: parsed back and written again, it is the same text.
inline bool IsCommLogTime(const std::string& strTime) {
    static const char kShape[] = "99/99/99 99:99:99";
    if (strTime.size() != sizeof(kShape) - 1) {
        return false;
    }
    for (size_t i = 0; i < strTime.size(); ++i) {
        const bool bDigit = strTime[i] >= '0' && strTime[i] <= '9';
        if (kShape[i] == '9' ? !bDigit : strTime[i] != kShape[i]) {
            return false;
        }
    }
    std::tm parsed{};
    const char* pEnd = strptime(strTime.c_str(), "%m/%d/%y %H:%M:%S", &parsed);
    if (pEnd == nullptr || *pEnd != '\0') {
        return false;
    }
    char szAgain[32];
    const size_t n = std::strftime(szAgain, sizeof(szAgain), "%m/%d/%y %H:%M:%S", &parsed);
    return std::string(szAgain, n) == strTime;
}

// The messages of log text, oldest first; a malformed line fails the calling test.
inline std::vector<std::string> ParseCommLogMessages(const std::string& strText) {
    std::vector<std::string> messages;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        const size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            ADD_FAILURE() << "unterminated log line: " << strText.substr(nStart);
            break;
        }
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        const size_t nSeparator = strLine.find(" - ");
        if (nSeparator == std::string::npos || !IsCommLogTime(strLine.substr(0, nSeparator))) {
            ADD_FAILURE() << "malformed log line: " << strLine;
        } else {
            messages.push_back(strLine.substr(nSeparator + 3));
        }
        nStart = nEnd + 1;
    }
    return messages;
}

// The messages of the log file.
inline std::vector<std::string> ReadCommLogMessages() {
    return ParseCommLogMessages(ReadCommLogFile());
}

using CommLogLines = std::vector<std::string>;
