// The user operations of the data layer: each changes the user table first and then the
// matching user in memory; a status change also appends a status-history record.
#include <sys/stat.h>

#include <memory>

#include "core/CServerSettings.h"
#include "server/data/BoardTableOps.h"
#include "server/data/CBoardDatabase.h"
#include "server/data/CHistoryRecord.h"
#include "server/data/CUserRecord.h"
#include "server/data/CUserRecordTable.h"
#include "server/data/PasswordDigest.h"
#include "server/data/RecordClock.h"

namespace {

// The counter of the user information runs from 1 to 32768 and then starts again at 1.
constexpr long kMaxInfoVer = 32768;

std::string LeftOf(const std::string& text, size_t width) {
    return text.substr(0, width);
}

}  // namespace

std::string GetStatusChangeCode(const std::string& strSource, const std::string& strEmail) {
    if (EqualsNoCase(strSource, strEmail)) {
        return "";
    }
    if (EqualsNoCase(strSource, "Calendar Event")) {
        return "C";
    }
    if (EqualsNoCase(strSource, "Auto Check IN") || EqualsNoCase(strSource, "Auto Check OUT")) {
        return "A";
    }
    if (strSource.starts_with("(Remote)")) {
        return "M";
    }
    return "R";
}

int32_t CBoardDatabase::BuildDatabase(const std::string& strEmail, const std::string& strFName,
                                      const std::string& strLName, const std::string& strPassword) {
    CSingleLock lock(m_csTables);
    // Every digest of the new table depends on the key: without one (the store refused it)
    // nothing is built.
    if (m_strDigestKey.empty() && (LoadSecrets(true) != 0 || m_strDigestKey.empty())) {
        return 1;
    }
    // The error hook ends the process when the user table exists; should it return, nothing is
    // added to a table that this call did not create.
    if (!CreateTable(m_strUserTable, CUserRecord::Layout().data())) {
        return 1;
    }
    AddUser(strEmail, strFName, strLName, strPassword, 1, 0, 0);
    CreateHistoryTable();
    return 1;
}

int32_t CBoardDatabase::AddUser(const std::string& strGivenEmail, const std::string& strFName,
                                const std::string& strLName, const std::string& strPassword,
                                int32_t bAdministrator, int32_t bReceptionist, int32_t nDeptId) {
    CSingleLock lock(m_csTables);
    // The blank-padded field cannot keep white space at the end, and the scans compare trimmed
    // texts: an address with white space around it is the same user as without.
    const std::string strEmail = TrimText(strGivenEmail);
    if (strEmail.size() > EMAIL_FIELD_WIDTH) {
        return RESULT_TOO_LONG;
    }
    // No request could find a user without an e-mail again; a user whose first name the table
    // keeps as the marker would load as a department (and share a real one's id); a department
    // id the field cannot hold would read back as another.
    if (strEmail.empty() || IsDepartmentName(strFName) || !FitsDeptIdField(nDeptId)) {
        return RESULT_ERROR;
    }
    // Only memory is asked whether the user exists; a user deleted since the last load gives
    // way to the new one.
    if (CUserInfo* pOld = m_Users.FindByEmail(strEmail)) {
        if (!pOld->IsDeleted()) {
            return RESULT_ALREADY_EXISTS;
        }
        m_Users.Remove(pOld);
    }
    int32_t nSettings = 0;
    if (bAdministrator != 0) {
        nSettings |= USER_ADMINISTRATOR;
    }
    if (bReceptionist != 0) {
        nSettings |= USER_RECEPTIONIST;
    }
    const int32_t nDigest = GetPasswordDigest(m_strDigestKey, UpperCasePassword(strPassword));

    const bool bAppended = AppendUserRecord([&](const CUserRecord& r) {
        r.email->assign(strEmail);
        r.fname->assign(strFName);
        r.lname->assign(strLName);
        r.password->assignLong(nDigest);
        r.status->assign("F");
        r.deptid->assignLong(nDeptId);
        r.message->assign("");
        r.datetime->assignLong(GetRecordTime());
        r.settings->assignLong(nSettings);
        r.infover->assignLong(0);
        r.userinfo->assign("");
    });
    if (!bAppended) {
        return RESULT_ERROR;
    }

    // Memory holds what the table holds: the names cut to their fields.
    auto pUser = std::make_unique<CUserInfo>();
    pUser->SetEmail(strEmail);
    pUser->SetFName(LeftOf(strFName, NAME_FIELD_WIDTH));
    pUser->SetLName(LeftOf(strLName, NAME_FIELD_WIDTH));
    pUser->SetPassword(nDigest);
    pUser->SetDeptId(nDeptId);
    pUser->SetDateTime(GetRecordTime());
    pUser->SetSettings(nSettings);
    m_Users.AddTail(std::move(pUser));
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::DeleteUser(const std::string& strEmail) {
    CSingleLock lock(m_csTables);
    // The deletion stays in the handle and reaches the file only in the packed copy, whose
    // rename is the one moment the user goes: a kill before it leaves the user as it was.
    bool bFound = false;
    const int32_t result =
        RewriteRecords<CUserRecord>(this, m_strUserTable, PackWhen::Asked,
                                    [&](const CBoardTable<CUserRecord>& table, bool& bPack) {
                                        if (!EmailMatches(table.Fields().email, strEmail)) {
                                            return ScanStep::Next;
                                        }
                                        bFound = true;
                                        bPack = true;
                                        d4delete(table.Get());
                                        return ScanStep::Stop;
                                    });
    // The pack moved the records after the user's.
    m_UserRecords.Forget();
    if (result != RESULT_SUCCESS) {
        return result;
    }
    if (!bFound) {
        return RESULT_NOT_FOUND;
    }
    // The user's text is no longer live.
    m_MemoUse.Forget();

    if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
        pUser->SetDeleted();
    }
    return RESULT_SUCCESS;
}

int32_t CBoardDatabase::ChangeUserName(const std::string& strEmail, const std::string& strFName,
                                       const std::string& strLName) {
    CSingleLock lock(m_csTables);
    // A first name that the table keeps as the marker would make the user a department.
    if (IsDepartmentName(strFName)) {
        return RESULT_ERROR;
    }
    return ChangeUser(
        strEmail, false,
        [&](const CUserRecord& r) {
            r.fname->assign(strFName);
            r.lname->assign(strLName);
            return RESULT_SUCCESS;
        },
        [&](CUserInfo& user) {
            user.SetFName(LeftOf(strFName, NAME_FIELD_WIDTH));
            user.SetLName(LeftOf(strLName, NAME_FIELD_WIDTH));
        });
}

int32_t CBoardDatabase::SetUserStatus(const std::string& strEmail, int32_t nStatus,
                                      const std::string& strMessage, const std::string& strSource,
                                      int32_t tDateTime) {
    CSingleLock lock(m_csTables);
    const int32_t dt = tDateTime > 0 ? tDateTime : GetRecordTime();
    const char* status = nStatus != 0 ? "T" : "F";
    const auto changeInMemory = [&](CUserInfo& user) {
        user.SetStatus(nStatus);
        user.SetMessage(LeftOf(strMessage, MESSAGE_FIELD_WIDTH));
        user.SetDateTime(dt);
    };
    // The setting is read now: the settings-changed notice may have switched it since the start.
    if (g_Settings.m_bStatusHistory == 0) {
        return ChangeUser(
            strEmail, false,
            [&](const CUserRecord& r) {
                r.status->assign(status);
                r.message->assign(strMessage);
                r.datetime->assignLong(dt);
                return RESULT_SUCCESS;
            },
            changeInMemory);
    }

    // The user's record is locked and read first, then the history record is appended, and
    // only then is the user's record written (in place, where a full disk or a size limit does
    // not stop it): a lock held elsewhere past the retries or an append the file system refuses
    // leaves both tables as they were.
    CSingleLock historyLock(g_csHistory);
    std::string strOldStatus;
    std::string strOldMessage;
    long tOldDateTime = 0;
    long nAppended = 0;
    const int32_t result = ChangeUser(
        strEmail, false,
        [&](const CUserRecord& r) {
            strOldStatus = r.status->str();
            strOldMessage = r.message->str();
            tOldDateTime = f4long(r.datetime);
            const bool bAppended = AppendRecord<CHistoryRecord>(
                this, m_strHistoryTable,
                [&](const CHistoryRecord& h) {
                    h.email->assign(strEmail);
                    h.status->assign(status);
                    h.message->assign(strMessage);
                    h.datetime->assignLong(dt);
                    h.change->assign(GetStatusChangeCode(strSource, strEmail));
                },
                &nAppended);
            if (!bAppended) {
                return RESULT_ERROR;
            }
            r.status->assign(status);
            r.message->assign(strMessage);
            r.datetime->assignLong(dt);
            return RESULT_SUCCESS;
        },
        changeInMemory);
    if (result == RESULT_ERROR && nAppended > 0) {
        TakeBackStatusChange(strEmail, strOldStatus, strOldMessage, tOldDateTime, nAppended);
    }
    return result;
}

void CBoardDatabase::TakeBackStatusChange(const std::string& strEmail,
                                          const std::string& strOldStatus,
                                          const std::string& strOldMessage, long tOldDateTime,
                                          long nAppended) {
    PutUserBack(strEmail, false, [&](const CUserRecord& r) {
        r.status->assign(strOldStatus);
        r.message->assign(strOldMessage);
        r.datetime->assignLong(tOldDateTime);
    });
    RewriteRecords<CHistoryRecord>(this, m_strHistoryTable, PackWhen::Always,
                                   [&](const CBoardTable<CHistoryRecord>& table, bool& /*bPack*/) {
                                       if (d4recNo(table.Get()) != nAppended) {
                                           return ScanStep::Next;
                                       }
                                       d4delete(table.Get());
                                       return ScanStep::Stop;
                                   });
}

void CBoardDatabase::PutUserBack(const std::string& strEmail, bool bEvery,
                                 const std::function<void(const CUserRecord&)>& restore) {
    // The error went to the hook, which ends the server; only a hook that returns gets here.
    // The failed call stopped where it was, which may be after the record reached the file: the
    // context forgets the error, and the record gets its old fields back, so that the table
    // holds what memory holds.
    errorCode = 0;
    ChangeUser(
        strEmail, bEvery,
        [&](const CUserRecord& r) {
            restore(r);
            return RESULT_SUCCESS;
        },
        [](CUserInfo&) {});
}

int32_t CBoardDatabase::ModifyRights(const std::string& strEmail, int32_t bAdministrator,
                                     int32_t bReceptionist) {
    CSingleLock lock(m_csTables);
    return ChangeUser(
        strEmail, false,
        [&](const CUserRecord& r) {
            long nSettings = f4long(r.settings);
            if (bAdministrator != 0) {
                nSettings |= USER_ADMINISTRATOR;
            } else {
                nSettings &= ~static_cast<long>(USER_ADMINISTRATOR);
            }
            if (bReceptionist != 0) {
                nSettings |= USER_RECEPTIONIST;
            } else {
                nSettings &= ~static_cast<long>(USER_RECEPTIONIST);
            }
            r.settings->assignLong(nSettings);
            return RESULT_SUCCESS;
        },
        [&](CUserInfo& user) {
            user.SetAdministrator(bAdministrator);
            user.SetReceptionist(bReceptionist);
        });
}

int32_t CBoardDatabase::UpdateUserInfo(const std::string& strEmail, int32_t nDeptId,
                                       const std::string& strUserInfo) {
    CSingleLock lock(m_csTables);
    if (strUserInfo.size() > USER_INFO_LIMIT) {
        return RESULT_TOO_LONG;
    }
    // A department id the field cannot hold would read back as another.
    if (!FitsDeptIdField(nDeptId)) {
        return RESULT_ERROR;
    }
    // The live bytes of the memo file as they are after the change, for its compaction check.
    const CUserInfo* pKnown = m_Users.FindByEmail(strEmail);
    const std::string strKnownInfo =
        pKnown != nullptr && pKnown->IsDeleted() == 0 ? pKnown->GetUserInfo() : std::string();
    if (pKnown != nullptr && pKnown->IsDeleted() == 0) {
        m_MemoUse.Replaced(m_Users, strKnownInfo, strUserInfo);
    }
    const uint64_t nNewMemoBytes = CMemoUse::BytesOf(strUserInfo);
    long nInfoVer = 0;
    bool bChanged = false;
    long nOldDeptId = 0;
    long nOldInfoVer = 0;
    std::string strOldInfo;
    // Every matching record is changed; each reaches the file when the scan moves on from it
    // or when the table is closed.
    const int32_t result = ChangeUser(
        strEmail, true,
        [&](const CUserRecord& r) {
            // What the first record held, for a change that fails on its way to the file.
            if (!bChanged) {
                strOldInfo = f4memoStr(r.userinfo);
                if (errorCode < 0) {
                    return RESULT_ERROR;
                }
                bChanged = true;
                nOldDeptId = f4long(r.deptid);
                nOldInfoVer = f4long(r.infover);
            }
            nInfoVer = f4long(r.infover) + 1;
            if (nInfoVer > kMaxInfoVer) {
                nInfoVer = 1;
            }
            r.deptid->assignLong(nDeptId);
            r.infover->assignLong(nInfoVer);
            r.userinfo->assign(strUserInfo);
            return RESULT_SUCCESS;
        },
        [&](CUserInfo& user) {
            user.SetDeptId(nDeptId);
            user.SetUserInfo(static_cast<int32_t>(nInfoVer), strUserInfo);
        },
        &nNewMemoBytes);
    if (result != RESULT_SUCCESS && pKnown != nullptr && pKnown->IsDeleted() == 0) {
        m_MemoUse.Replaced(m_Users, strUserInfo, strKnownInfo);
    }
    if (result == RESULT_ERROR && bChanged) {
        PutUserBack(strEmail, true, [&](const CUserRecord& r) {
            r.deptid->assignLong(nOldDeptId);
            r.infover->assignLong(nOldInfoVer);
            r.userinfo->assign(strOldInfo);
        });
    }
    return result;
}

int32_t CBoardDatabase::ChangeUserPassword(const std::string& strEmail,
                                           const std::string& strNewPassword,
                                           const std::string& strOldPassword,
                                           int32_t bResetAllowed) {
    CSingleLock lock(m_csTables);
    const int32_t nNewDigest = GetPasswordDigest(m_strDigestKey, UpperCasePassword(strNewPassword));
    const int32_t nOldDigest = GetPasswordDigest(m_strDigestKey, UpperCasePassword(strOldPassword));

    return ChangeUser(
        strEmail, false,
        [&](const CUserRecord& r) {
            const bool bAccepted = f4long(r.password) == nOldDigest ||
                                   (bResetAllowed != 0 && !m_strPasswordReset.empty() &&
                                    EqualsNoCase(strOldPassword, m_strPasswordReset));
            if (!bAccepted) {
                return RESULT_WRONG_PASSWORD;
            }
            r.password->assignLong(nNewDigest);
            return RESULT_SUCCESS;
        },
        [&](CUserInfo& user) { user.SetPassword(nNewDigest); });
}

int32_t CBoardDatabase::ChangeUser(const std::string& strEmail, bool bEvery,
                                   const std::function<int32_t(const CUserRecord&)>& change,
                                   const std::function<void(CUserInfo&)>& changeInMemory,
                                   const uint64_t* pNewMemoBytes) {
    int32_t result = RESULT_ERROR;
    CUserRecordTable table(this, m_strUserTable, m_UserRecords, strEmail, bEvery);
    if (table.IsOpen()) {
        result = table.ChangeRecords(change);
    }
    // The texts a change replaced are reclaimed here, where they pile up. A compaction is a
    // pack, which drops records marked deleted: the places remembered may be gone.
    const bool bRecordsMayMove = table.IsOpen() && pNewMemoBytes != nullptr &&
                                 result == RESULT_SUCCESS &&
                                 ReclaimMemo(table.Table(), *pNewMemoBytes);
    if (!table.Close(result != RESULT_ERROR && !bRecordsMayMove)) {
        result = RESULT_ERROR;
    }
    // A record changed for a user that memory does not hold (added by another program since
    // the load) changes only the table.
    if (result == RESULT_SUCCESS) {
        if (CUserInfo* pUser = m_Users.FindByEmail(strEmail)) {
            changeInMemory(*pUser);
        }
    }
    return result;
}

bool CBoardDatabase::ReclaimMemo(const CBoardTable<CUserRecord>& table, uint64_t nPendingBytes) {
    // The size of the memo file and the live bytes memory knows say whether the engine's check,
    // which reads the length of every memo, is worth making.
    struct stat st {};
    if (::stat(m_strUserMemo.c_str(), &st) != 0) {
        return false;
    }
    // The file as it is once the change's text is written, which the engine's check does first.
    const uint64_t nFileBytes = static_cast<uint64_t>(st.st_size) + nPendingBytes;
    if (!m_MemoUse.CompactionDue(m_Users, nFileBytes)) {
        return false;
    }
    Data4* pData = table.Get();
    const long nBefore = d4recCount(pData);
    const int rc = d4compactMemo(pData);
    if (rc == 0) {
        m_MemoUse.NothingDone(nFileBytes);
        return false;
    }
    if (rc < 0 || nBefore < 0) {
        return true;
    }
    m_MemoUse.Compacted();
    // The pack keeps the records in their order and drops only those marked deleted: with as
    // many records as before, every number stays.
    return d4recCount(pData) != nBefore;
}

bool CBoardDatabase::AppendUserRecord(const std::function<void(const CUserRecord&)>& fill) {
    m_UserRecords.CheckFile(m_strUserTable);
    const bool bAppended = AppendRecord<CUserRecord>(this, m_strUserTable, fill);
    // An append moves no record: the numbers stay good.
    UserTableLeft(bAppended);
    return bAppended;
}

void CBoardDatabase::UserTableLeft(bool bOk) {
    m_UserRecords.Left(bOk, m_strUserTable);
}
