// The in-memory departments in table order, the newest at the tail. The list owns its
// departments: emptying the list or destroying it destroys them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "server/data/CDepartment.h"

// Departments that the server creates get ids from here upward.
constexpr int32_t FIRST_DEPARTMENT_ID = 34000;

class CDepartmentList {
public:
    using Container = std::list<std::unique_ptr<CDepartment>>;

    CDepartmentList() = default;
    CDepartmentList(const CDepartmentList&) = delete;
    CDepartmentList& operator=(const CDepartmentList&) = delete;

    // Adds the department at the tail and returns it (the list keeps the ownership).
    CDepartment* AddTail(std::unique_ptr<CDepartment> pDepartment);
    // The first department from the head with that id: only those not marked deleted, or, when
    // bIncludeDeleted is non-zero, marked ones as well. Null when there is none.
    CDepartment* FindById(int32_t nId, int32_t bIncludeDeleted) const;
    // The first department from the head, not marked deleted, whose name equals the text
    // without regard to letter case; null when there is none. The text is compared as given.
    CDepartment* FindByName(const std::string& strName) const;
    // The smallest id from 34000 upward that no department in the list has, marked or not.
    int32_t NextFreeId() const;
    // Takes every department out, from the head on, and destroys it.
    void RemoveAll();

    size_t GetCount() const { return m_Departments.size(); }
    bool IsEmpty() const { return m_Departments.empty(); }
    Container::const_iterator begin() const { return m_Departments.begin(); }
    Container::const_iterator end() const { return m_Departments.end(); }

private:
    Container m_Departments;
};
