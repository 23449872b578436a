// An open table: the record life cycle (reading, changing and writing the current record),
// moving, the header's record count, appends and deferred changes.
#include "xbase/Data4.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Endian.h"
#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/RangeLockGuard.h"
#include "xbase/TableFormat.h"

using namespace xb;

// ---- the current record -------------------------------------------------------------------------

bool Data4::ReadsFresh(uint32_t recNo) const {
    // Under the table lock or exclusive access nobody else writes, so blocks read then stay
    // true; a record lock alone guards only its record, which is read from the file each time.
    return !m_bExclusive && !m_bTableLocked && m_lockedRecords.count(recNo) != 0;
}

void Data4::SetNoRecord(bool bEof) {
    m_recNo = 0;
    m_bEof = bEof;
    m_bDirty = false;
    std::fill(m_record.begin(), m_record.end(), ' ');
    DropPendingMemos();
}

void Data4::DropPendingMemos() {
    for (PendingMemo& memo : m_memos) {
        memo.bPending = false;
        memo.text.clear();
    }
}

int Data4::ReadRecord(uint32_t recNo) {
    const size_t len = m_layout.recordLength;
    const auto pos = static_cast<off_t>(m_layout.RecordStart(recNo));
    if (ReadsFresh(recNo)) {
        if (ReadAt(m_file.Get(), m_record.data(), len, pos) != static_cast<ssize_t>(len)) {
            SetNoRecord(false);
            return error4(m_c4, XB_ERR_READ, loc::kTableReadLocked, m_strPath.c_str());
        }
        m_ahead.Update(recNo, m_record.data());
    } else {
        const char* held = m_ahead.Find(recNo);
        if (held == nullptr) {
            if (!m_ahead.Load(m_file.Get(), pos, recNo, m_layout.recordCount - recNo + 1,
                              *m_c4->m_impl)) {
                // The header counts records that the file does not hold.
                SetNoRecord(false);
                return error4(m_c4, XB_ERR_READ, loc::kTableReadBlock, m_strPath.c_str());
            }
            held = m_ahead.Find(recNo);
        }
        std::memcpy(m_record.data(), held, len);
    }
    ApplyDeferred(recNo);
    m_recNo = recNo;
    m_bEof = false;
    m_bDirty = false;
    DropPendingMemos();
    return 0;
}

int Data4::WritePendingMemos() {
    for (size_t i = 0; i < m_memos.size(); ++i) {
        PendingMemo& memo = m_memos[i];
        if (!memo.bPending)
            continue;
        uint32_t block = 0;
        if (int rc = m_memo->Write(memo.text, block); rc < 0)
            return rc;
        WriteMemoPointer(FieldData(static_cast<int>(i)), m_layout.fields[i].width, block);
        memo.bPending = false;
        memo.text.clear();
    }
    return 0;
}

int Data4::Flush() {
    if (!m_bDirty)
        return 0;
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (m_bAppending || m_recNo == 0)
        return 0;  // a new record is written by d4append; without a record there is nothing
    if (int rc = WritePendingMemos(); rc < 0)
        return rc;
    if (m_bDeferring) {
        DeferRecord();
        return 0;
    }
    const size_t len = m_layout.recordLength;
    const auto pos = static_cast<off_t>(m_layout.RecordStart(static_cast<uint64_t>(m_recNo)));
    m_bWrittenSinceNamed = true;
    if (WriteAt(m_file.Get(), m_record.data(), len, pos) != 0)
        return error4(m_c4, WriteErrorCode(errno), loc::kTableWriteRecord, m_strPath.c_str());
    m_ahead.Update(static_cast<uint32_t>(m_recNo), m_record.data());
    m_bDirty = false;
    PostSync();
    return 0;
}

void Data4::PostSync() {
    if (m_bIdentified)
        m_c4->m_impl->PostSync(m_file.Get(), m_identity.dev, m_identity.ino);
    else
        m_c4->m_impl->PostSync(m_file.Get());
}

bool Data4::CanChange(long location) {
    if (m_c4->errorCode < 0)
        return false;
    if (!m_c4->lockEnforce || m_bExclusive || m_bAppending || m_recNo == 0 || m_bTableLocked ||
        m_lockedRecords.count(static_cast<uint32_t>(m_recNo)))
        return true;
    error4(m_c4, XB_ERR_LOCK_ENFORCE, location, m_strPath.c_str());
    return false;
}

int Data4::MemoText(int index, std::string& text) {
    text.clear();
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    const PendingMemo& memo = m_memos[static_cast<size_t>(index)];
    if (memo.bPending) {
        text = memo.text;
        return 0;
    }
    uint32_t block = 0;
    if (!ParseMemoPointer(FieldData(index), Info(index).width, block))
        return error4(m_c4, XB_ERR_READ, loc::kTableMemoPointer,
                      m_memo ? m_memo->Path().c_str() : m_strPath.c_str(),
                      MemoRecordText(m_recNo).c_str());
    if (block == 0)
        return 0;
    if (!m_memo)
        return error4(m_c4, XB_ERR_READ, loc::kTableMemoFileMissing, m_strPath.c_str());
    return m_memo->Read(block, text, m_recNo);
}

void Data4::SetMemoText(int index, std::string text) {
    m_memos[static_cast<size_t>(index)].bPending = true;
    m_memos[static_cast<size_t>(index)].text = std::move(text);
    m_bDirty = true;
}

// ---- moving -------------------------------------------------------------------------------------

int Data4::Top() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (int rc = Flush(); rc < 0)
        return rc;
    m_bAppending = false;
    if (!m_bExclusive && !m_bTableLocked && m_lockedRecords.empty()) {
        bool bReplaced = false;
        if (int rc = CheckReplaced(bReplaced); rc < 0)
            return rc;
        if (bReplaced) {
            if (int rc = Reopen(); rc < 0)
                return rc;
        }
    }
    if (!m_bExclusive && !m_bTableLocked)
        m_ahead.Invalidate();
    m_ahead.RestartHints();  // a new scan asks for its blocks again
    uint32_t count = 0;
    if (int rc = ReadHeaderCount(count, loc::kTableTopCount); rc < 0)
        return rc;
    if (count == 0) {
        SetNoRecord(true);
        return XB_EOF;
    }
    return ReadRecord(1);
}

int Data4::Skip(long n) {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (int rc = Flush(); rc < 0)
        return rc;
    m_bAppending = false;
    const int64_t base = m_bEof ? int64_t{m_layout.recordCount} + 1 : m_recNo;
    const int64_t target = base + n;
    if (target > int64_t{m_layout.recordCount}) {
        // Other handles may have appended since the count was read.
        uint32_t count = 0;
        if (int rc = ReadHeaderCount(count, loc::kTableSkipCount); rc < 0)
            return rc;
    }
    if (target > int64_t{m_layout.recordCount}) {
        SetNoRecord(true);
        return XB_EOF;
    }
    if (target < 1) {
        if (m_layout.recordCount == 0) {
            SetNoRecord(true);
            return XB_EOF;
        }
        const int rc = ReadRecord(1);
        return rc < 0 ? rc : XB_BOF;
    }
    return ReadRecord(static_cast<uint32_t>(target));
}

long Data4::RecCount() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    uint32_t count = 0;
    if (int rc = ReadHeaderCount(count, loc::kTableRecCount); rc < 0)
        return rc;
    return static_cast<long>(count);
}

int Data4::RefreshRecord() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (m_recNo == 0 || m_bAppending)
        return 0;
    const size_t len = m_layout.recordLength;
    const auto pos = static_cast<off_t>(m_layout.RecordStart(static_cast<uint64_t>(m_recNo)));
    if (ReadAt(m_file.Get(), m_record.data(), len, pos) != static_cast<ssize_t>(len)) {
        SetNoRecord(false);
        return error4(m_c4, XB_ERR_READ, loc::kTableRefresh, m_strPath.c_str());
    }
    m_ahead.Update(static_cast<uint32_t>(m_recNo), m_record.data());
    ApplyDeferred(static_cast<uint32_t>(m_recNo));
    m_bDirty = false;
    DropPendingMemos();
    return 0;
}

// ---- the header's record count ------------------------------------------------------------------

int Data4::ReadHeaderCount(uint32_t& count, long location) {
    uint8_t bytes[4];
    if (ReadAt(m_file.Get(), bytes, sizeof bytes, kOffsetRecordCount) !=
        static_cast<ssize_t>(sizeof bytes))
        return error4(m_c4, XB_ERR_READ, location, m_strPath.c_str());
    count = DecodeLE32(bytes);
    m_layout.recordCount = count;
    return 0;
}

int Data4::WriteHeaderCount(uint32_t count, long location) {
    if (StoreHeaderCount(count) != 0)
        return error4(m_c4, WriteErrorCode(errno), location, m_strPath.c_str());
    return 0;
}

int Data4::StoreHeaderCount(uint32_t count) {
    TableHeader header;
    TodayForHeader(header);
    uint8_t bytes[7];
    bytes[0] = header.year;
    bytes[1] = header.month;
    bytes[2] = header.day;
    EncodeLE32(bytes + 3, count);
    m_bWrittenSinceNamed = true;
    if (WriteAt(m_file.Get(), bytes, sizeof bytes, kOffsetDate) != 0)
        return -1;
    m_layout.recordCount = count;
    return 0;
}

// ---- new and removed records --------------------------------------------------------------------

int Data4::AppendStart(int useMemoEntries) {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (int rc = Flush(); rc < 0)
        return rc;
    for (size_t i = 0; i < m_layout.fields.size(); ++i) {
        if (m_layout.fields[i].type != 'M')
            continue;
        const int index = static_cast<int>(i);
        if (useMemoEntries && !m_memos[i].bPending) {
            // The new record gets a copy of the memo of its own, never a shared block.
            std::string text;
            if (int rc = MemoText(index, text); rc < 0)
                return rc;
            SetMemoText(index, std::move(text));
        } else if (!useMemoEntries) {
            m_memos[i] = PendingMemo{};
            WriteMemoPointer(FieldData(index), m_layout.fields[i].width, 0);
        }
    }
    m_record[0] = kRecordKept;
    m_bAppending = true;
    m_recNo = 0;
    m_bEof = false;
    m_bDirty = true;
    return 0;
}

int Data4::Blank() {
    if (!CanChange(loc::kTableBlank))
        return m_c4->errorCode < 0 ? m_c4->errorCode : XB_ERR_LOCK_ENFORCE;
    std::fill(m_record.begin() + 1, m_record.end(), ' ');
    DropPendingMemos();
    m_bDirty = true;
    return 0;
}

int Data4::Append() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (!m_bAppending) {
        // Without d4appendStart the current record is appended as a copy.
        if (int rc = AppendStart(1); rc < 0)
            return rc;
    }
    const bool bTakeLock = !m_bExclusive && !m_bTableLocked;
    // The open that took the append lock looked at the name after it; nothing was written since.
    const bool bHeldChecked =
        m_append == AppendLock::TakenAtOpen && m_bNamed && !m_bWrittenSinceNamed;
    if (bTakeLock && !bHeldChecked) {
        // Whatever the name shows now is noted anew by the lock's check.
        m_bNamed = false;
        if (int rc = LockChecked(kAppendLock, 1, loc::kTableAppendLock); rc < 0)
            return rc;
    }
    // The size the lock's check of the name just saw (nobody else appends while the lock is
    // held), or else the descriptor's.
    const bool bSizeNoted = bTakeLock && m_bNamed;
    int rc = 0;
    {
        // A failed append gives its lock back at once (reporting a failed unlock after the
        // append's own error); one that worked keeps it until the handle's next call or close,
        // or until another handle of the context asks for a lock, so that the close releases it
        // together with the others.
        CRangeLockGuard appendLock;
        if (bTakeLock)
            appendLock = CRangeLockGuard(m_file.Get(), kAppendLock, 1, [this] {
                error4(m_c4, XB_ERR_UNLOCK, loc::kTableAppendUnlock, m_strPath.c_str());
            });
        rc = AppendRecord(bSizeNoted);
        if (rc >= 0)
            appendLock.Keep();
    }
    if (!bTakeLock)
        return rc;
    // More than the unlock: the context's note of the kept append lock follows the lock.
    if (rc < 0) {
        ForgetKeptAppend();
    } else if (m_append != AppendLock::Kept) {
        m_append = AppendLock::Kept;
        m_c4->m_impl->m_appendLock.Keep(this);
    }
    return rc;
}

int Data4::AppendRecord(bool bSizeNoted) {
    off_t size = m_named.size;
    if (!bSizeNoted) {
        struct stat st {};
        if (xbFileOps().fstat(m_file.Get(), &st) != 0)
            return error4(m_c4, XB_ERR_READ, loc::kTableAppendSize, m_strPath.c_str());
        size = st.st_size;
    }
    // Under the append lock the file holds every record its count says and, as each append
    // leaves it, the end-of-file byte after them. A file of exactly the size of the count last
    // read or written, with that byte, still has that count; any other size (an append by
    // another handle since, bytes that a crash left after the counted records) has it read.
    uint32_t count = m_layout.recordCount;
    if (static_cast<uint64_t>(size) != m_layout.RecordStart(uint64_t{count} + 1) + 1) {
        if (int rc = ReadHeaderCount(count, loc::kTableAppendCount); rc < 0)
            return rc;
    }
    const uint64_t pos = m_layout.RecordStart(uint64_t{count} + 1);
    // A header that counts more records than the file holds must not grow a hole of zeros.
    if (static_cast<uint64_t>(size) < pos)
        return error4(m_c4, XB_ERR_READ, loc::kTableAppendShortFile, m_strPath.c_str());
    if (count == UINT32_MAX)
        return error4(m_c4, XB_ERR_WRITE, loc::kTableAppendFull, m_strPath.c_str());
    if (int rc = WritePendingMemos(); rc < 0)
        return rc;
    // Record and end-of-file byte first, then the count: a crash in between leaves the record
    // after the counted ones, where the next append writes over it; a reader that goes by the
    // count ignores it, one that reads up to the end-of-file byte sees it until then. A write
    // that fails is taken back before the error goes out (the hook may end the process), so a
    // failed append leaves the table as it was.
    m_appendBytes.assign(m_record.begin(), m_record.end());
    m_appendBytes.push_back(static_cast<char>(kEndOfFile));
    m_bWrittenSinceNamed = true;
    if (WriteAt(m_file.Get(), m_appendBytes.data(), m_appendBytes.size(),
                static_cast<off_t>(pos)) != 0) {
        TakeBackAppend(pos);
        return error4(m_c4, WriteErrorCode(errno), loc::kTableAppendWrite, m_strPath.c_str());
    }
    if (StoreHeaderCount(count + 1) != 0) {
        TakeBackAppend(pos);
        return error4(m_c4, WriteErrorCode(errno), loc::kTableAppendWriteCount, m_strPath.c_str());
    }
    m_bAppending = false;
    m_bDirty = false;
    m_recNo = static_cast<long>(count) + 1;
    m_bEof = false;
    m_ahead.Invalidate();
    PostSync();
    return 0;
}

void Data4::TakeBackAppend(uint64_t pos) {
    const int err = errno;
    // The failed writes went from pos on: an end-of-file byte still there means none of them
    // got through. Otherwise it goes back over the failed record's first byte, which needs no
    // new room; where even that fails, the file ends right after the counted records.
    const off_t at = static_cast<off_t>(pos);
    char first = 0;
    if (ReadAt(m_file.Get(), &first, 1, at) != 1 || first != static_cast<char>(kEndOfFile)) {
        const char eof = static_cast<char>(kEndOfFile);
        const bool bEnded = WriteAt(m_file.Get(), &eof, 1, at) == 0;
        xbFileOps().ftruncate(m_file.Get(), bEnded ? at + 1 : at);
    }
    errno = err;
}

int Data4::Delete() {
    if (!CanChange(loc::kTableDelete))
        return m_c4->errorCode < 0 ? m_c4->errorCode : XB_ERR_LOCK_ENFORCE;
    if (m_record[0] != kRecordDeleted) {
        m_record[0] = kRecordDeleted;
        m_bDirty = true;
    }
    return 0;
}

// ---- deferred changes ---------------------------------------------------------------------------

int Data4::DeferChanges() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (m_bReadOnly)
        return error4(m_c4, XB_ERR_WRITE, loc::kTableDeferReadOnly, m_strPath.c_str());
    if (int rc = Flush(); rc < 0)
        return rc;
    if (int rc = LockAll(); rc < 0)
        return rc;
    m_bDeferring = true;
    return 0;
}

void Data4::DeferRecord() {
    const auto recNo = static_cast<uint32_t>(m_recNo);
    if (m_record[0] == kRecordDeleted) {
        // The fields of a record that goes need not be kept.
        m_deferred.erase(recNo);
        if (m_deferredDeleted.size() <= recNo)
            m_deferredDeleted.resize(size_t{recNo} + 1, false);
        m_deferredDeleted[recNo] = true;
    } else {
        m_deferred[recNo] = m_record;
    }
    m_bDirty = false;
}

void Data4::ApplyDeferred(uint32_t recNo) {
    if (!m_bDeferring)
        return;
    if (IsDeferredDeleted(recNo)) {
        m_record[0] = kRecordDeleted;
        return;
    }
    const auto it = m_deferred.find(recNo);
    if (it != m_deferred.end())
        std::memcpy(m_record.data(), it->second.data(), m_record.size());
}

void Data4::DropDeferred() {
    m_bDeferring = false;
    m_deferred.clear();
    m_deferredDeleted.clear();
}
