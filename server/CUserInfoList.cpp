// Lookup and ownership of the in-memory users.
#include "server/CUserInfoList.h"

#include "server/BoardText.h"

// The list keeps ownership; the returned pointer stays valid until Remove or RemoveAll destroys
// that user.
CUserInfo* CUserInfoList::AddTail(std::unique_ptr<CUserInfo> pUser) {
    m_Users.push_back(std::move(pUser));
    return m_Users.back().get();
}

// Scans in order, comparing letter case aside without trimming; of several matching users the one
// added earliest is returned, and null when none matches.
CUserInfo* CUserInfoList::FindByEmail(const std::string& strEmail) const {
    for (const auto& pUser : m_Users) {
        if (EqualsNoCase(pUser->GetEmail(), strEmail)) {
            return pUser.get();
        }
    }
    return nullptr;
}

// Matches by identity, not by e-mail; false when the pointer is not in the list.
bool CUserInfoList::Remove(const CUserInfo* pUser) {
    for (auto it = m_Users.begin(); it != m_Users.end(); ++it) {
        if (it->get() == pUser) {
            m_Users.erase(it);
            return true;
        }
    }
    return false;
}

void CUserInfoList::RemoveAll() {
    while (!m_Users.empty()) {
        m_Users.pop_front();
    }
}
