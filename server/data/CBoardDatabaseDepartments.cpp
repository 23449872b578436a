// The department operations of the data layer: a department is a record of the user table
// (the marker in fname, its name in message, its id in deptid) and a CDepartment in memory.
#include <memory>
#include <string>
#include <vector>

#include "server/data/BoardTableOps.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/CUserRecord.h"

int32_t CBoardDatabase::AddDepartment(const std::string& strName, int32_t& nId) {
    CSingleLock lock(m_csTables);
    if (strName.size() > MESSAGE_FIELD_WIDTH) {
        return RESULT_TOO_LONG;
    }
    // The name as given is compared with the trimmed names in memory; the table is not read.
    if (m_Departments.FindByName(strName) != nullptr) {
        return RESULT_ALREADY_EXISTS;
    }
    const int32_t n = m_Departments.NextFreeId();
    const bool bAppended = AppendUserRecord([&](const CUserRecord& r) {
        r.fname->assign(DEPARTMENT_MARKER);
        r.message->assign(strName);
        r.deptid->assignLong(n);
    });
    if (!bAppended) {
        return RESULT_ERROR;
    }

    auto pDepartment = std::make_unique<CDepartment>();
    pDepartment->SetId(n);
    pDepartment->SetName(strName);
    m_Departments.AddTail(std::move(pDepartment));
    nId = n;
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::DeleteDepartment(int32_t nId) {
    CSingleLock lock(m_csTables);
    // The users' changes and the department's removal stay in the handle and reach the file
    // together, in the packed copy whose rename commits them: a kill at any moment leaves the
    // department with all its users or neither. The users lose their department whether or not
    // the department record was there; the table is packed only when a record changes, so an id
    // that neither a department nor a user has (or 0, which the users without one keep) writes
    // nothing.
    bool bFound = false;
    std::vector<std::string> members;
    const int32_t result =
        RewriteRecords<CUserRecord>(this, m_strUserTable, PackWhen::Asked,
                                    [&](const CBoardTable<CUserRecord>& table, bool& bPack) {
                                        const CUserRecord& r = table.Fields();
                                        if (f4long(r.deptid) != nId) {
                                            return ScanStep::Next;
                                        }
                                        if (IsDepartmentName(r.fname->view())) {
                                            bFound = true;
                                            bPack = true;
                                            d4delete(table.Get());
                                        } else {
                                            if (nId != 0) {
                                                r.deptid->assignLong(0);
                                                bPack = true;
                                            }
                                            members.push_back(TrimmedField(r.email));
                                        }
                                        return ScanStep::Next;
                                    });
    // The pack moved the records after the department's.
    m_UserRecords.Forget();
    if (result != RESULT_SUCCESS) {
        return result;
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
    m_UserRecords.CheckFile(m_strUserTable);
    const int32_t result = ChangeRecords<CUserRecord>(
        this, m_strUserTable, false,
        [&](const CUserRecord& r) {
            return f4long(r.deptid) == nId && IsDepartmentName(r.fname->view());
        },
        [&](const CUserRecord& r) {
            r.message->assign(strName);
            return RESULT_SUCCESS;
        });
    UserTableLeft(result != RESULT_ERROR);
    if (result == RESULT_SUCCESS) {
        if (CDepartment* pDepartment = m_Departments.FindById(nId, 0)) {
            pDepartment->SetName(strName);
        }
    }
    return result;
}
