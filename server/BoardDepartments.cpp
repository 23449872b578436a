// The department operations of the data layer: a department is a record of the user table
// (the marker in fname, its name in message, its id in deptid) and a CDepartment in memory.
#include <memory>
#include <string>
#include <vector>

#include "server/BoardTable.h"
#include "server/CBoardDatabase.h"

int32_t CBoardDatabase::AddDepartment(const std::string& strName, int32_t& nId) {
    CSingleLock lock(m_csTables);
    if (strName.size() > MESSAGE_FIELD_WIDTH) {
        return RESULT_TOO_LONG;
    }
    // The name as given is compared with the trimmed names in memory; the table is not read.
    if (m_Departments.FindByName(strName) != nullptr) {
        return RESULT_ALREADY_EXISTS;
    }
    CBoardTable table(this, m_strUserTable);
    Field4* fFName = table.Field("fname");
    Field4* fMessage = table.Field("message");
    Field4* fDeptId = table.Field("deptid");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    d4appendStart(pData, 0);
    d4blank(pData);
    fFName->assign(DEPARTMENT_MARKER);
    fMessage->assign(strName);
    const int32_t n = m_Departments.NextFreeId();
    fDeptId->assignLong(n);
    d4append(pData);
    table.Close();

    auto pDepartment = std::make_unique<CDepartment>();
    pDepartment->SetId(n);
    pDepartment->SetName(strName);
    m_Departments.AddTail(std::move(pDepartment));
    nId = n;
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::DeleteDepartment(int32_t nId) {
    CSingleLock lock(m_csTables);
    CBoardTable table(this, m_strUserTable);
    Field4* fEmail = table.Field("email");
    Field4* fFName = table.Field("fname");
    Field4* fDeptId = table.Field("deptid");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    // The users' changes and the department's removal stay in the handle and reach the file
    // together, in the packed copy whose rename commits them: a kill at any moment leaves the
    // department with all its users or neither.
    if (d4deferChanges(pData) != 0) {
        return RESULT_ERROR;
    }
    bool bFound = false;
    std::vector<std::string> members;
    for (int rc = d4top(pData); rc == 0; rc = d4skip(pData, 1)) {
        if (f4long(fDeptId) != nId) {
            continue;
        }
        if (IsDepartmentRecord(fFName, DEPARTMENT_MARKER)) {
            bFound = true;
            d4delete(pData);
        } else {
            fDeptId->assignLong(0);
            members.push_back(TrimmedField(fEmail));
        }
    }
    // The users lose their department and the table is packed whether or not the department
    // record was there.
    const bool bPacked = d4pack(pData) == 0;
    table.Close();
    if (!bPacked) {
        return RESULT_ERROR;
    }
    if (bFound) {
        if (CDepartment* pDepartment = m_Departments.FindById(nId, 0)) {
            pDepartment->SetDeleted();
        }
    }
    for (const std::string& strEmail : members) {
        if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
            pUser->SetDeptId(0);
        }
    }
    return bFound ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

int32_t CBoardDatabase::RenameDepartment(int32_t nId, const std::string& strName) {
    CSingleLock lock(m_csTables);
    if (strName.size() > MESSAGE_FIELD_WIDTH) {
        return RESULT_TOO_LONG;
    }
    // A department may take its own name in other letter case.
    if (const CDepartment* pSame = m_Departments.FindByName(strName)) {
        if (pSame->GetId() != nId) {
            return RESULT_ALREADY_EXISTS;
        }
    }
    CBoardTable table(this, m_strUserTable);
    Field4* fFName = table.Field("fname");
    Field4* fMessage = table.Field("message");
    Field4* fDeptId = table.Field("deptid");
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    bool bFound = false;
    for (int rc = d4top(pData); rc == 0; rc = d4skip(pData, 1)) {
        if (f4long(fDeptId) == nId && IsDepartmentRecord(fFName, DEPARTMENT_MARKER)) {
            bFound = true;
            d4lock(pData, d4recNo(pData), 1);
            d4refreshRecord(pData);
            fMessage->assign(strName);
            if (CDepartment* pDepartment = m_Departments.FindById(nId, 0)) {
                pDepartment->SetName(strName);
            }
            break;
        }
    }
    table.Close();
    return bFound ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}
