// The table sequences of the data layer's operations: scan, change records in place, append a
// record, and change or delete records in one pack. They are the one place that looks at the
// engine's results: an engine error reaches the error hook (which ends the server), and should
// the hook return, the sequence stops there, writes nothing more and reports RESULT_ERROR.
// Internal to the data layer's sources.
#pragma once

#include <cstdint>
#include <string>

#include "server/data/BoardTable.h"
#include "server/data/ResultCodes.h"

// What a scan's visitor wants next.
enum class ScanStep { Next, Stop };

// Calls visit() on each record of the open table from the first until it says Stop or the table
// ends; false when a move failed.
template <typename Visit>
bool ScanRecords(const CTableHandle& table, Visit visit) {
    Data4* pData = table.Get();
    int rc = d4top(pData);
    for (; rc == 0; rc = d4skip(pData, 1)) {
        if (visit() == ScanStep::Stop) {
            return table.EngineOk(0);
        }
    }
    return table.EngineOk(rc);
}

// Locks the current record and reads it again, so that a change starts from what the file
// holds now; false when either failed.
inline bool LockCurrentRecord(const CTableHandle& table) {
    Data4* pData = table.Get();
    return table.EngineOk(d4lock(pData, d4recNo(pData), 1)) &&
           table.EngineOk(d4refreshRecord(pData));
}

// Finds the records of the open table for which match(fields) holds (the first only, or every
// one), locks each, reads it again and hands it to change(fields). change returns
// RESULT_SUCCESS, or another result to stop with that result (having assigned nothing).
// RESULT_NOT_FOUND when no record matched. The last record changed is written when the table
// moves on or closes.
template <typename Record, typename Match, typename Change>
int32_t ChangeMatchingRecords(const CBoardTable<Record>& table, bool bEvery, Match match,
                              Change change) {
    int32_t result = RESULT_NOT_FOUND;
    const bool bScanned = ScanRecords(table, [&] {
        if (!match(table.Fields())) {
            return ScanStep::Next;
        }
        if (!LockCurrentRecord(table)) {
            result = RESULT_ERROR;
            return ScanStep::Stop;
        }
        result = change(table.Fields());
        return bEvery && result == RESULT_SUCCESS ? ScanStep::Next : ScanStep::Stop;
    });
    return bScanned ? result : RESULT_ERROR;
}

// ChangeMatchingRecords on the table at strPath, opened for it and closed after it.
template <typename Record, typename Match, typename Change>
int32_t ChangeRecords(Code4* pCode, const std::string& strPath, bool bEvery, Match match,
                      Change change) {
    CBoardTable<Record> table(pCode, strPath);
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    const int32_t result = ChangeMatchingRecords(table, bEvery, match, change);
    const bool bClosed = table.Close();
    return bClosed ? result : RESULT_ERROR;
}

// Locks record nRecNo of a table that has not moved since it was opened (nothing more to do
// when the open locked it already) and reads it from the file. False when an engine call
// failed; bThere tells whether the table has that record.
inline bool LockAndReadRecord(const CTableHandle& table, long nRecNo, bool& bThere) {
    Data4* pData = table.Get();
    bThere = false;
    if (!table.EngineOk(d4lock(pData, nRecNo, 1))) {
        return false;
    }
    // A table just opened stands before its first record, so a move by n lands on record n;
    // the record number is looked at all the same, so that nothing else is taken for it.
    const int rc = d4skip(pData, nRecNo);
    if (!table.EngineOk(rc)) {
        return false;
    }
    bThere = rc == 0 && d4recNo(pData) == nRecNo;
    return true;
}

// Appends one record whose fields fill(fields) assigns (the others blank); false when the
// table could not be opened or an engine call failed. *pAppended, when given, receives the new
// record's number once it is in the file.
template <typename Record, typename Fill>
bool AppendRecord(Code4* pCode, const std::string& strPath, Fill fill, long* pAppended = nullptr) {
    // The append position is locked by the open, whose check of the file serves the append.
    CBoardTable<Record> table(pCode, strPath, CTableHandle::kAppendPosition);
    if (!table.IsOpen()) {
        return false;
    }
    Data4* pData = table.Get();
    if (!table.EngineOk(d4appendStart(pData, 0)) || !table.EngineOk(d4blank(pData))) {
        return false;
    }
    fill(table.Fields());
    // The record is in the file once d4append returns: what the close meets after it cannot
    // take the record back.
    if (d4append(pData) != 0) {
        return false;
    }
    if (pAppended != nullptr) {
        *pAppended = d4recNo(pData);
    }
    return true;
}

// Whether a rewrite packs the table: always, or only when a visit asked for it.
enum class PackWhen { Always, Asked };

// Changes and deletes records in one step that reaches the file at the pack's rename, so that a
// process ending at any moment leaves the table as it was or with every change:
// visit(table, bPack) runs on each record (it may assign fields or delete the record, and stop
// the scan) and sets bPack when the table must be packed for what it did; after the scan the
// table is packed when a visit asked for it or `when` is Always. RESULT_SUCCESS (packed or not),
// or RESULT_ERROR with the table left as it was.
template <typename Record, typename Visit>
int32_t RewriteRecords(Code4* pCode, const std::string& strPath, PackWhen when, Visit visit) {
    CBoardTable<Record> table(pCode, strPath);
    if (!table.IsOpen()) {
        return RESULT_ERROR;
    }
    Data4* pData = table.Get();
    bool bPack = when == PackWhen::Always;
    if (!table.EngineOk(d4deferChanges(pData)) ||
        !ScanRecords(table, [&] { return visit(table, bPack); })) {
        return RESULT_ERROR;
    }
    if (!bPack) {
        return table.Close() ? RESULT_SUCCESS : RESULT_ERROR;
    }
    // The pack's rename is the change: what the close meets after it cannot take it back. The
    // call's own result decides: an error it passed over after the rename (the folder's
    // sync) is reported to the hook but does not undo the change.
    return d4pack(pData) == 0 ? RESULT_SUCCESS : RESULT_ERROR;
}
