// The status-history operations of the data layer: reading a period into a reply and purging
// the records older than a cutoff. Both run inside m_csTables and g_csHistory, in that order.
#include "core/CPacket.h"
#include "server/data/BoardTableOps.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/CHistoryRecord.h"

CCriticalSection g_csHistory;

int32_t CBoardDatabase::GetStatusHistory(const std::string& strEmail, int32_t tFrom, int32_t tTo,
                                         CPacket& reply) {
    CSingleLock lock(m_csTables);
    CSingleLock historyLock(g_csHistory);
    int32_t n = 0;
    CBoardTable<CHistoryRecord> table(this, m_strHistoryTable);
    if (table.IsOpen()) {
        const CHistoryRecord& r = table.Fields();
        // Records stand in the order of the changes, so the scan ends at the first later one.
        ScanRecords(table, [&] {
            const auto t = static_cast<int32_t>(f4long(r.datetime));
            if (t > tTo) {
                return ScanStep::Stop;
            }
            if (t < tFrom) {
                return ScanStep::Next;
            }
            const std::string strRecordEmail = TrimmedField(r.email);
            if (!strEmail.empty() && !EqualsNoCase(strRecordEmail, strEmail)) {
                return ScanStep::Next;
            }
            ++n;
            reply.WriteString(strRecordEmail);
            reply.WriteInt(static_cast<char>(*r.status) == 'T' ? 1 : 0);
            reply.WriteString(TrimmedField(r.message));
            reply.WriteInt(t);
            reply.WriteString(TrimmedField(r.change));
            return ScanStep::Next;
        });
    }
    table.Close();
    return n;
}

void CBoardDatabase::PurgeHistory(int32_t tCutoff) {
    CSingleLock lock(m_csTables);
    CSingleLock historyLock(g_csHistory);
    // The deletions reach the file only in the packed copy: a purge killed before its rename
    // leaves the table whole, as it was. A purge that removes nothing writes nothing.
    RewriteRecords<CHistoryRecord>(
        this, m_strHistoryTable, PackWhen::Asked,
        [&](const CBoardTable<CHistoryRecord>& table, bool& bPack) {
            if (static_cast<int32_t>(f4long(table.Fields().datetime)) < tCutoff) {
                bPack = true;
                d4delete(table.Get());
            }
            return ScanStep::Next;
        });
}
