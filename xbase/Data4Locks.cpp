// An open table: record and table locks, and the append lock that an append or an open keeps.
#include "xbase/Data4.h"

#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/MemoSwitch.h"

using namespace xb;

// ---- locks --------------------------------------------------------------------------------------

int Data4::LockChecked(int64_t start, int64_t length, long location) {
    m_c4->m_impl->m_appendLock.Yield(this);
    for (int attempt = 0;; ++attempt) {
        if (int rc =
                LockWithRetry(m_c4, m_file.Get(), !m_bReadOnly, start, length, m_strPath, location);
            rc < 0)
            return rc;
        bool bReplaced = false;
        if (int rc = CheckReplaced(bReplaced); rc < 0)
            return rc;
        if (!bReplaced)
            return 0;
        // A pack replaced the file while this handle waited on the old one: the lock is worth
        // nothing there. Take it again on the file that now has the name.
        UnlockRange(m_file.Get(), start, length);
        if (start <= kAppendLock && kAppendLock < start + length)
            ForgetKeptAppend();
        if (attempt >= kMaxReopens)
            return error4(m_c4, XB_ERR_LOCK, location, m_strPath.c_str());
        if (int rc = Reopen(); rc < 0)
            return rc;
    }
}

int Data4::ReleaseLocks() {
    DropDeferred();
    m_ahead.Invalidate();
    if (!m_bTableLocked && m_lockedRecords.empty() && m_append == AppendLock::None)
        return 0;
    m_bTableLocked = false;
    m_lockedRecords.clear();
    ForgetKeptAppend();
    if (UnlockRange(m_file.Get(), kLockBase, kTableLockLength) != 0)
        return error4(m_c4, XB_ERR_UNLOCK, loc::kTableUnlock, m_strPath.c_str());
    return 0;
}

int Data4::Lock(long recNo, int releaseOthers) {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (recNo < 1 || recNo > static_cast<long>(UINT32_MAX))
        return error4(m_c4, XB_ERR_LOCK, loc::kTableLockRecordNumber, m_strPath.c_str());
    if (m_bExclusive || (m_bDeferring && m_bTableLocked))
        return 0;  // every record is locked already; a release would drop deferred changes
    const uint32_t rec = static_cast<uint32_t>(recNo);
    if (releaseOthers) {
        if (int rc = Flush(); rc < 0)
            return rc;
        // The one lock held is this record's (taken by the open, say), held since the check
        // that followed it: there is nothing to release and nothing to take again.
        if (!m_bTableLocked && m_append == AppendLock::None && m_lockedRecords.size() == 1 &&
            *m_lockedRecords.begin() == rec) {
            m_ahead.Invalidate();
            return 0;
        }
        if (int rc = ReleaseLocks(); rc < 0)
            return rc;
    }
    if (m_bTableLocked || m_lockedRecords.count(rec))
        return 0;
    if (int rc = LockChecked(RecordLockOffset(rec), 1, loc::kTableLockRecord); rc < 0)
        return rc;
    m_lockedRecords.insert(rec);
    return 0;
}

int Data4::LockAll() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (m_bExclusive || m_bTableLocked)
        return 0;
    if (int rc = LockChecked(kLockBase, kTableLockLength, loc::kTableLockAll); rc < 0)
        return rc;
    // A pack killed after its commit leaves its switch to whoever holds the table next; the
    // name then stands for the packed table, which is locked anew.
    if (m_memo && SwitchPending(m_strPath)) {
        if (int rc = SettleSwitch(m_file.Get(), true, loc::kTableLockAllSettleSwitch); rc < 0)
            return rc;
        if (int rc = LockChecked(kLockBase, kTableLockLength, loc::kTableLockAllRelock); rc < 0)
            return rc;
    }
    m_bTableLocked = true;
    // Records read before the lock may have changed since; from now on nobody else writes.
    m_ahead.Invalidate();
    uint32_t count = 0;
    return ReadHeaderCount(count, loc::kTableLockAllCount);
}

int Data4::Unlock() {
    int rc = 0;
    if (m_c4->errorCode >= 0)
        rc = Flush();
    const int released = ReleaseLocks();
    return rc < 0 ? rc : released;
}

// ---- the kept append lock -----------------------------------------------------------------------

void Data4::ReleaseKeptAppend(bool bAlsoTakenAtOpen) {
    if (m_append == AppendLock::None || (m_append == AppendLock::TakenAtOpen && !bAlsoTakenAtOpen))
        return;
    ForgetKeptAppend();
    if (m_file.IsOpen() && UnlockRange(m_file.Get(), kAppendLock, 1) != 0)
        error4(m_c4, XB_ERR_UNLOCK, loc::kTableAppendUnlock, m_strPath.c_str());
}

void Data4::UnlockAll() {
    UnlockRange(m_file.Get(), 0, 0);
    ForgetKeptAppend();
}

void Data4::ForgetKeptAppend() {
    if (m_append != AppendLock::None && m_c4->m_impl)
        m_c4->m_impl->m_appendLock.Forget(this);
    m_append = AppendLock::None;
}
