// The live bytes of the user table's memo file as memory knows them, and when the engine's
// compaction check is worth its scan.
#include "server/data/CMemoUse.h"

#include "server/data/CUserInfoList.h"
#include "xbase/MemoCompact.h"
#include "xbase/MemoFormat.h"

uint64_t CMemoUse::BytesOf(const std::string& strText) {
    if (strText.empty()) {
        return 0;
    }
    const uint64_t nBlock = xb::kMemoBlockSize;
    return (xb::kMemoBlockHeaderSize + strText.size() + nBlock - 1) / nBlock * nBlock;
}

uint64_t CMemoUse::Slack() {
    return xb::kMemoSlackBytes;
}

void CMemoUse::Count(const CUserInfoList& users) {
    if (m_bCounted) {
        return;
    }
    m_nLiveBytes = 0;
    for (const auto& pUser : users) {
        if (pUser->IsDeleted() == 0) {
            m_nLiveBytes += BytesOf(pUser->GetUserInfo());
        }
    }
    m_bCounted = true;
}

void CMemoUse::Replaced(const CUserInfoList& users, const std::string& strOld,
                        const std::string& strNew) {
    Count(users);
    m_nLiveBytes = m_nLiveBytes - BytesOf(strOld) + BytesOf(strNew);
}

bool CMemoUse::CompactionDue(const CUserInfoList& users, uint64_t nFileBytes) {
    // The engine's own rule, with the live bytes from memory: the memo file's header counts as
    // live, and a small file is never worth a pack.
    if (nFileBytes <= Slack() || nFileBytes < m_nNextCheck) {
        return false;
    }
    Count(users);
    return nFileBytes > 2 * (xb::kMemoHeaderSize + m_nLiveBytes) + Slack();
}
