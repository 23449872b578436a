// Lookup and ownership of the in-memory users.
#include "server/data/CUserInfoList.h"

#include <algorithm>

#include "server/data/BoardText.h"

// The index entry is made from the e-mail as it is now; each new user goes at the end of its key's
// vector, keeping list order.
CUserInfo* CUserInfoList::AddTail(std::unique_ptr<CUserInfo> pUser) {
    CUserInfo* pAdded = pUser.get();
    m_byEmail[pAdded->GetEmail()].push_back(pAdded);
    m_Users.push_back(std::move(pUser));
    return pAdded;
}

// front() is the earliest-added user still present, the first from the head.
CUserInfo* CUserInfoList::FindByEmail(const std::string& strEmail) const {
    const auto found = m_byEmail.find(strEmail);
    return found != m_byEmail.end() ? found->second.front() : nullptr;
}

// The user's key is taken to be in the index because AddTail made it from the same e-mail; an
// emptied vector is erased so FindByEmail never calls front() on one.
bool CUserInfoList::Remove(const CUserInfo* pUser) {
    for (auto it = m_Users.begin(); it != m_Users.end(); ++it) {
        if (it->get() == pUser) {
            const auto key = m_byEmail.find(pUser->GetEmail());
            std::vector<CUserInfo*>& same = key->second;
            same.erase(std::find(same.begin(), same.end(), pUser));
            if (same.empty()) {
                m_byEmail.erase(key);
            }
            m_Users.erase(it);
            return true;
        }
    }
    return false;
}

// The index goes first, so no pointer in it outlives its user.
void CUserInfoList::RemoveAll() {
    m_byEmail.clear();
    while (!m_Users.empty()) {
        m_Users.pop_front();
    }
}
