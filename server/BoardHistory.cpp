// The status-history operations of the data layer: reading a period into a reply and purging
// the records older than a cutoff. Both run inside m_csTables and g_csHistory, in that order.
#include "core/CPacket.h"
#include "server/BoardTable.h"
#include "server/CBoardDatabase.h"

CCriticalSection g_csHistory;

int32_t CBoardDatabase::GetStatusHistory(const std::string& strEmail, int32_t tFrom, int32_t tTo,
                                         CPacket& reply) {
    CSingleLock lock(m_csTables);
    CSingleLock historyLock(g_csHistory);
    int32_t n = 0;
    CBoardTable table(this, m_strHistoryTable);
    Field4* fEmail = table.Field("email");
    Field4* fStatus = table.Field("status");
    Field4* fMessage = table.Field("message");
    Field4* fDateTime = table.Field("datetime");
    Field4* fChange = table.Field("change");
    if (table.IsOpen()) {
        Data4* pData = table.Get();
        // Records stand in the order of the changes, so the scan ends at the first later one.
        for (int rc = d4top(pData); rc == 0; rc = d4skip(pData, 1)) {
            const auto t = static_cast<int32_t>(f4long(fDateTime));
            if (t > tTo) {
                break;
            }
            if (t < tFrom) {
                continue;
            }
            const std::string strRecordEmail = TrimmedField(fEmail);
            if (!strEmail.empty() && !EqualsNoCase(strRecordEmail, strEmail)) {
                continue;
            }
            ++n;
            reply.WriteString(strRecordEmail);
            reply.WriteInt(static_cast<char>(*fStatus) == 'T' ? 1 : 0);
            reply.WriteString(TrimmedField(fMessage));
            reply.WriteInt(t);
            reply.WriteString(TrimmedField(fChange));
        }
    }
    table.Close();
    return n;
}

void CBoardDatabase::PurgeHistory(int32_t tCutoff) {
    CSingleLock lock(m_csTables);
    CSingleLock historyLock(g_csHistory);
    CBoardTable table(this, m_strHistoryTable);
    Field4* fDateTime = table.Field("datetime");
    if (!table.IsOpen()) {
        return;
    }
    Data4* pData = table.Get();
    // The deletions reach the file only in the packed copy: a purge killed before its rename
    // leaves the table whole, as it was.
    if (d4deferChanges(pData) != 0) {
        return;
    }
    for (int rc = d4top(pData); rc == 0; rc = d4skip(pData, 1)) {
        if (static_cast<int32_t>(f4long(fDateTime)) < tCutoff) {
            d4delete(pData);
        }
    }
    d4pack(pData);
    table.Close();
}
