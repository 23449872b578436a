// The in-memory users in table order, the newest at the tail, with an index by e-mail. The list
// owns its users: taking one out, emptying the list or destroying it destroys the users. A
// user's e-mail is set before it is added and never changed while it is in the list (the index
// is made from it).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/data/BoardText.h"
#include "server/data/CUserInfo.h"

class CUserInfoList {
public:
    using Container = std::list<std::unique_ptr<CUserInfo>>;

    CUserInfoList() = default;
    CUserInfoList(const CUserInfoList&) = delete;
    CUserInfoList& operator=(const CUserInfoList&) = delete;

    // Adds the user at the tail and returns it (the list keeps the ownership).
    CUserInfo* AddTail(std::unique_ptr<CUserInfo> pUser);
    // The first user from the head whose e-mail equals the text without regard to letter case,
    // users marked deleted included; null when there is none. The text is compared as given.
    CUserInfo* FindByEmail(const std::string& strEmail) const;
    // Takes the user out of the list and destroys it; false when it is not in the list.
    bool Remove(const CUserInfo* pUser);
    // Takes every user out, from the head on, and destroys it.
    void RemoveAll();

    size_t GetCount() const { return m_Users.size(); }
    bool IsEmpty() const { return m_Users.empty(); }
    Container::const_iterator begin() const { return m_Users.begin(); }
    Container::const_iterator end() const { return m_Users.end(); }

private:
    Container m_Users;
    // The users by their e-mail (keys equal when EqualsNoCase finds them equal), each key's
    // users in list order.
    std::unordered_map<std::string, std::vector<CUserInfo*>, NoCaseHash, NoCaseEqual> m_byEmail;
};
