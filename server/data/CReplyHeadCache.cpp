// The kept reply head of one user, valid for the change it was written after.
#include "server/data/CReplyHeadCache.h"

std::string& CReplyHeadCache::For(uint64_t nChange) {
    if (nChange != m_nChange) {
        m_strBytes.clear();
        m_nChange = nChange;
    }
    return m_strBytes;
}
