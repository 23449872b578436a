// Moves queued status lines into the status list, a bounded batch at a time.
#include "monitor/StatusLineDrain.h"

#include <string>
#include <utility>

#include "monitor/CHorzListBox.h"
#include "monitor/MonitorGlobals.h"

QStringList TakeStatusLines(int nMax) {
    QStringList lines;
    CSingleLock lock(g_csStatusLines);
    // The lock is held for the whole batch. An nMax of zero or less takes nothing.
    while (lines.size() < nMax && !g_StatusLines.empty()) {
        const std::string strLine = std::move(g_StatusLines.front());
        g_StatusLines.pop_front();
        // The empty line is still removed from the queue, but it is not returned.
        if (strLine.empty()) {
            break;
        }
        lines << QString::fromLatin1(strLine.data(), static_cast<qsizetype>(strLine.size()));
    }
    return lines;
}

void AppendStatusLines(CHorzListBox& list, const QStringList& lines) {
    if (lines.isEmpty()) {
        return;
    }
    // The whole batch goes in through one AddStrings call.
    const int nLast = list.AddStrings(lines);
    list.SetTopIndex(nLast);
}
