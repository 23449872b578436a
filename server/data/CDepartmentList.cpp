// Lookup, id allocation and ownership of the in-memory departments.
#include "server/data/CDepartmentList.h"

#include "server/data/BoardText.h"

CDepartment* CDepartmentList::AddTail(std::unique_ptr<CDepartment> pDepartment) {
    m_Departments.push_back(std::move(pDepartment));
    return m_Departments.back().get();
}

CDepartment* CDepartmentList::FindById(int32_t nId, int32_t bIncludeDeleted) const {
    for (const auto& pDepartment : m_Departments) {
        if (pDepartment->GetId() == nId && (bIncludeDeleted != 0 || !pDepartment->IsDeleted())) {
            return pDepartment.get();
        }
    }
    return nullptr;
}

CDepartment* CDepartmentList::FindByName(const std::string& strName) const {
    for (const auto& pDepartment : m_Departments) {
        if (!pDepartment->IsDeleted() && EqualsNoCase(pDepartment->GetName(), strName)) {
            return pDepartment.get();
        }
    }
    return nullptr;
}

int32_t CDepartmentList::NextFreeId() const {
    // Walks the list again from the head whenever the candidate is taken, so the order of the
    // list does not matter.
    int32_t nCandidate = FIRST_DEPARTMENT_ID;
    bool bTaken = true;
    while (bTaken) {
        bTaken = false;
        for (const auto& pDepartment : m_Departments) {
            if (pDepartment->GetId() == nCandidate) {
                ++nCandidate;
                bTaken = true;
                break;
            }
        }
    }
    return nCandidate;
}

void CDepartmentList::RemoveAll() {
    while (!m_Departments.empty()) {
        m_Departments.pop_front();
    }
}
