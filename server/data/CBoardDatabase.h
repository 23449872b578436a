// The server's data layer: the table engine's context, the user table (users and departments,
// with its memo file) and the status-history table, the in-memory lists that mirror the user
// table, and the lock that lets one table operation run at a time.
//
// Every table operation holds m_csTables from its start to its return, in-memory update
// included: the command and maintenance threads share the one engine context. The history
// operations also take g_csHistory, always inside m_csTables. Every engine error goes to the
// database error hook, which ends the process; should the hook let the operation go on (during
// the process's end, or under a test's hook), the table sequences of BoardTableOps.h stop at the
// failed call and the operation returns RESULT_ERROR without changing memory; a status change or
// an Update User Info that failed after one of its writes first puts the tables back as they
// were (see PutUserBack).
//
// Table layouts (FoxPro 2.5, no index; field names stored in capitals):
//
//   presendo.wdb  email C100  fname C20  lname C20  password N8  deptid N10  status L
//                 message C80  datetime N10  settings N10  infover N10  userinfo M (presendo.wdm)
//                 -> 280-byte records with the deletion flag
//   presendo.wdh  email C100  status L  message C80  datetime N10  change C1
//                 -> 193-byte records with the deletion flag
//
// A department is a record of the user table whose fname, trimmed, is "*~*DEPARTMENT*~*" in
// any letter case; its name is the message field and its id the deptid field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Sync.h"
#include "server/data/BoardText.h"
#include "server/data/CDepartmentList.h"
#include "server/data/CMemoUse.h"
#include "server/data/CRecordNumbers.h"
#include "server/data/CUserInfoList.h"
#include "server/data/FieldWidths.h"
#include "server/data/ResultCodes.h"
#include "xbase/Code4.h"

class CPacket;
class CUserRecord;
template <typename Record>
class CBoardTable;

// The fname text that marks a department record.
inline constexpr const char* DEPARTMENT_MARKER = "*~*DEPARTMENT*~*";

// The longest user information (the memo field has no width of its own): every poll that sends
// all users carries every text, so each is kept to what a board's client shows of a user.
inline constexpr size_t USER_INFO_LIMIT = 64 * 1024;

// The one rule that makes a record of the user table a department: its fname as the field holds
// it (the first NAME_FIELD_WIDTH characters of the text assigned to it), trimmed, is the marker
// in any letter case. The load asks it of the field; the operations that write a first name ask
// it of the name they are given, which the field would cut the same way.
inline bool IsDepartmentName(std::string_view fname) {
    return EqualsNoCase(TrimView(fname.substr(0, NAME_FIELD_WIDTH)), DEPARTMENT_MARKER);
}

// Whether the deptid field (10 characters) keeps the id: a number it cannot hold would be
// stored as stars, which read back as 0. Every 32-bit number above the smallest it holds fits.
inline constexpr int32_t DEPTID_FIELD_MIN = -999'999'999;
inline bool FitsDeptIdField(int32_t nId) {
    return nId >= DEPTID_FIELD_MIN;
}

// The change code of a status-history record for a status change made from strSource on the
// user strEmail: "" (the user), "C" (calendar), "A" (automatic), "M" (remote), "R" (other).
std::string GetStatusChangeCode(const std::string& strSource, const std::string& strEmail);

class CBoardDatabase : public Code4 {
public:
    // Initialises the engine context (its I/O threads start) and turns lock enforcement on.
    CBoardDatabase();
    // Turns the engine's error output off, then tears the context down (closing every table).
    ~CBoardDatabase();
    CBoardDatabase(const CBoardDatabase&) = delete;
    CBoardDatabase& operator=(const CBoardDatabase&) = delete;

    // Sets the two table paths "<folder>/presendo.wdb" and "<folder>/presendo.wdh" (and the user
    // table's memo file "<folder>/presendo.wdm"); touches no
    // table. Called before any other operation and before the worker threads start.
    void SetDataPath(const std::string& strFolder);
    // The files the server serves from: the user table, its memo file and the history table.
    std::vector<std::string> TableFiles() const;
    // Reads the digest key and the password reset value. 0 on success, else the registry
    // store's error; the server must not serve requests without its key. When the store holds
    // no key, or an empty one, a random key is made and stored only for new tables (bForNewTables)
    // or when the user table holds no password digest, which a new key could not check; else
    // the result is REG_ERROR_NOT_FOUND and the store is left as it is.
    long LoadSecrets(bool bForNewTables = false);

    // Creates the status-history table when no file of its path exists.
    void CreateHistoryTable();
    // Packs each table that holds records marked deleted (left by another xBase program or an
    // older build, which marked records in place), so that none of them is loaded, served or
    // changed: the scans of the operations do not look at the deletion flag. Finishes or
    // removes what a killed pack left, and packs a table whose memo file has grown far beyond
    // its live memos.
    void SettleTables();
    // Rebuilds m_Users and m_Departments from the user table and sets m_tLastLoad: the current
    // time, or one second after the last load when that is later, so that every load of the
    // process has a load time of its own and every client's next poll gets everything again.
    void LoadAll();
    // SettleTables, then LoadAll, as one table operation: the start and the settings-changed
    // notice load the board through it, so that a record another program marked deleted while
    // the server ran is dropped from the table before the load, as it is at the start.
    void SettleAndLoadAll();

    // Creates the user table with its first administrator and the history table when missing.
    // An existing user table is an engine error (the process ends, the file stays). Loads the
    // secrets first when no digest key is set, and builds nothing when the store gives none.
    // Returns 1.
    int32_t BuildDatabase(const std::string& strEmail, const std::string& strFName,
                          const std::string& strLName, const std::string& strPassword);

    // User operations; each returns a result code of ResultCodes.h.
    int32_t AddUser(const std::string& strEmail, const std::string& strFName,
                    const std::string& strLName, const std::string& strPassword,
                    int32_t bAdministrator, int32_t bReceptionist, int32_t nDeptId);
    int32_t DeleteUser(const std::string& strEmail);
    int32_t ChangeUserName(const std::string& strEmail, const std::string& strFName,
                           const std::string& strLName);
    // tDateTime <= 0 stands for now. Appends a status-history record while "Status History" is
    // on.
    int32_t SetUserStatus(const std::string& strEmail, int32_t nStatus,
                          const std::string& strMessage, const std::string& strSource,
                          int32_t tDateTime);
    int32_t ModifyRights(const std::string& strEmail, int32_t bAdministrator,
                         int32_t bReceptionist);
    int32_t UpdateUserInfo(const std::string& strEmail, int32_t nDeptId,
                           const std::string& strUserInfo);
    int32_t ChangeUserPassword(const std::string& strEmail, const std::string& strNewPassword,
                               const std::string& strOldPassword, int32_t bResetAllowed);

    // Department operations. AddDepartment writes nId only on success.
    int32_t AddDepartment(const std::string& strName, int32_t& nId);
    int32_t DeleteDepartment(int32_t nId);
    int32_t RenameDepartment(int32_t nId, const std::string& strName);

    // Writes the history records of [tFrom, tTo] (of every user when strEmail is empty) into
    // the reply at its position: email, status 1/0, message, datetime, change code. The scan
    // stops at the first record later than tTo. Returns the number of records written.
    int32_t GetStatusHistory(const std::string& strEmail, int32_t tFrom, int32_t tTo,
                             CPacket& reply);
    // Removes the history records older than tCutoff (a record at tCutoff stays).
    void PurgeHistory(int32_t tCutoff);

    std::string m_strUserTable;
    std::string m_strHistoryTable;
    std::string m_strUserMemo;
    CUserInfoList m_Users;
    CDepartmentList m_Departments;
    int32_t m_tLastLoad = 0;
    CCriticalSection m_csTables;
    std::string m_strPasswordReset;
    // The key of every password digest; set by LoadSecrets, never logged.
    std::string m_strDigestKey;

private:
    // Whether a user record of the user table holds a password digest (a non-empty password);
    // false when there is no table.
    bool UserTableHoldsDigests();
    // Creates a table with the fields (exclusive access), then closes it; false when the engine
    // refused (an existing file), which the error hook has been told.
    bool CreateTable(const std::string& strPath, const Field4info* pFields);
    // Finds the user's record (the first whose e-mail matches, or every one), locks it, reads it
    // again and hands it to change, closes the table, and on success hands the user in memory to
    // changeInMemory. The result of change, RESULT_NOT_FOUND, or RESULT_ERROR when an engine call
    // failed (the sequence then stops and writes nothing more). pNewMemoBytes: the change
    // replaced memo texts with one of these bytes in the memo file (CMemoUse::BytesOf), still in
    // the handle; the old blocks the memo file's compaction check may reclaim before the close.
    int32_t ChangeUser(const std::string& strEmail, bool bEvery,
                       const std::function<int32_t(const CUserRecord&)>& change,
                       const std::function<void(CUserInfo&)>& changeInMemory,
                       const uint64_t* pNewMemoBytes = nullptr);
    // Puts the user's status, message and time back and removes history record nAppended, after
    // a status change failed past its append.
    void TakeBackStatusChange(const std::string& strEmail, const std::string& strOldStatus,
                              const std::string& strOldMessage, long tOldDateTime, long nAppended);
    // Gives the user's record (the first matching one, or every one) the fields that restore
    // assigns, after an engine error whose hook returned: a change that failed, possibly after
    // its record reached the file, is taken back.
    void PutUserBack(const std::string& strEmail, bool bEvery,
                     const std::function<void(const CUserRecord&)>& restore);
    // Compacts the memo file of the open user table when it holds far more than its live
    // memos (see CMemoUse); true when records may have moved (the pack dropped records marked
    // deleted, or an engine call failed).
    // nPendingBytes: what the change still in the handle adds to the memo file.
    bool ReclaimMemo(const CBoardTable<CUserRecord>& table, uint64_t nPendingBytes);
    // Appends a record to the user table (see AppendRecord), keeping the remembered numbers.
    bool AppendUserRecord(const std::function<void(const CUserRecord&)>& fill);
    // After an operation on the user table that began with CheckFile: the file is noted as
    // this server leaves it, or (bOk false: an engine call failed) every number is dropped.
    void UserTableLeft(bool bOk);

    bool m_bInitialised = false;
    // Where the users' records stood at the load and the last scans; see CRecordNumbers.h.
    CRecordNumbers m_UserRecords;
    // The live bytes of the memo file, from the texts in memory.
    CMemoUse m_MemoUse;
};

// Guards the status-history table; taken inside m_csTables, never the other way round.
extern CCriticalSection g_csHistory;

// The server's one instance; defined with the server's other globals.
extern CBoardDatabase g_Database;
