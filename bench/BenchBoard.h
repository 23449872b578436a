// A board of many users for benchmarks: the users user0@example.test to user{N-1}@example.test,
// as the load generator names them, appended to the user table in one open of it.
#pragma once

#include <cstdint>
#include <string>

#include "server/data/CBoardDatabase.h"

namespace bench {

inline std::string BenchEmail(long i) {
    return "user" + std::to_string(i) + "@example.test";
}

// Appends the users nFrom to nTo - 1 (no rights, department 0, out, no message, the user
// information strUserInfo) with the password digest nDigest, under one table lock: the records
// that as many Add User requests would leave in the file. The in-memory lists are not touched;
// LoadAll reads the users in.
inline void AppendBenchUsers(CBoardDatabase& db, long nFrom, long nTo, int32_t nDigest,
                             int32_t tDateTime, const std::string& strUserInfo = "") {
    CSingleLock lock(db.m_csTables);
    db.accessMode = XB_ACCESS_SHARED;
    Data4* d4 = d4open(&db, db.m_strUserTable.c_str());
    if (d4 == nullptr) {
        return;
    }
    Field4* fEmail = d4field(d4, "email");
    Field4* fFName = d4field(d4, "fname");
    Field4* fLName = d4field(d4, "lname");
    Field4* fPassword = d4field(d4, "password");
    Field4* fDeptId = d4field(d4, "deptid");
    Field4* fStatus = d4field(d4, "status");
    Field4* fMessage = d4field(d4, "message");
    Field4* fDateTime = d4field(d4, "datetime");
    Field4* fSettings = d4field(d4, "settings");
    Field4* fInfoVer = d4field(d4, "infover");
    Field4* fUserInfo = d4field(d4, "userinfo");
    d4lockAll(d4);
    for (long i = nFrom; i < nTo; ++i) {
        d4appendStart(d4, 0);
        d4blank(d4);
        fEmail->assign(BenchEmail(i));
        fFName->assign("Bench");
        fLName->assign("User " + std::to_string(i));
        fPassword->assignLong(nDigest);
        fDeptId->assignLong(0);
        fStatus->assign("F");
        fMessage->assign("");
        fDateTime->assignLong(tDateTime);
        fSettings->assignLong(0);
        fInfoVer->assignLong(0);
        fUserInfo->assign(strUserInfo);
        d4append(d4);
    }
    d4unlock(d4);
    d4close(d4);
}

}  // namespace bench
