// An open table: the pack (the table written anew without its deleted records, its memo file
// compacted with it) and the check that decides when the memo file is worth one.
#include "xbase/Data4.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Endian.h"
#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/MemoFormat.h"
#include "xbase/MemoSwitch.h"
#include "xbase/TableFormat.h"

using namespace xb;

namespace {

// Gives the new file at fd what the file it replaces (st) has: its owner and group where this
// process may give them (one that may not keeps its own owner, and its own group unless it is a
// member of the old one), and its mode whatever the umask took from the open's. false (errno
// set) when the mode cannot be given.
bool TakeAccessOf(int fd, const struct stat& st) {
    if (xbFileOps().fchown(fd, st.st_uid, st.st_gid) != 0)
        xbFileOps().fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    return xbFileOps().fchmod(fd, st.st_mode & 0777) == 0;
}

}  // namespace

// ---- pack ---------------------------------------------------------------------------------------

int Data4::Pack() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (m_bReadOnly)
        return error4(m_c4, XB_ERR_WRITE, loc::kTablePackReadOnly, m_strPath.c_str());
    if (int rc = Flush(); rc < 0)
        return rc;
    m_bAppending = false;
    if (int rc = LockAll(); rc < 0)
        return rc;
    if (m_memo) {
        if (int rc = m_memo->EnsureHeader(); rc < 0)
            return rc;
    }
    uint32_t count = 0;
    if (int rc = ReadHeaderCount(count, loc::kTablePackCount); rc < 0)
        return rc;
    struct stat st {};
    if (xbFileOps().fstat(m_file.Get(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < m_layout.RecordStart(uint64_t{count} + 1))
        return error4(m_c4, XB_ERR_READ, loc::kTablePackSize, m_strPath.c_str());

    // The packed table is built whole in a file of its own and then renamed over the table, so
    // that the name always stands for a complete table: the old one or the packed one. A table
    // with a memo file gets a compacted memo file beside it, and the two switch at once
    // (MemoSwitch.h).
    const std::string tempPath = PackedPath(m_strPath);
    const std::string memoPath = MemoPath();
    const std::string memoTempPath = PackedPath(memoPath);
    const int tempFd = xbFileOps().open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                                        st.st_mode & 0777);
    if (tempFd < 0)
        return error4(m_c4, CreateErrorCode(errno), loc::kTablePackCreate, tempPath.c_str());
    CFileHandle temp(tempFd);
    CFileHandle memoTemp;
    // The copies go before the error reaches the hook, which may end the process.
    auto fail = [&](int code, long location, const std::string& path) {
        temp.Close();
        xbFileOps().unlink(tempPath.c_str());
        if (memoTemp.IsOpen()) {
            memoTemp.Close();
            xbFileOps().unlink(memoTempPath.c_str());
        }
        return error4(m_c4, code, location, path.c_str());
    };
    if (!TakeAccessOf(tempFd, st))
        return fail(WriteErrorCode(errno), loc::kTablePackMode, tempPath);
    std::unique_ptr<CMemoCompactor> compactor;
    if (m_memo) {
        struct stat memoSt {};
        if (xbFileOps().fstat(m_memo->Fd(), &memoSt) != 0)
            return fail(XB_ERR_READ, loc::kTablePackMemoIdentify, memoPath);
        const int memoFd = xbFileOps().open(
            memoTempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, memoSt.st_mode & 0777);
        if (memoFd < 0)
            return fail(CreateErrorCode(errno), loc::kTablePackMemoCreate, memoTempPath);
        memoTemp = CFileHandle(memoFd);
        if (!TakeAccessOf(memoFd, memoSt))
            return fail(WriteErrorCode(errno), loc::kTablePackMemoMode, memoTempPath);
        compactor = std::make_unique<CMemoCompactor>(m_memo->Fd(), memoSt.st_size,
                                                     m_memo->BlockSize(), memoFd);
    }
    uint32_t kept = 0;
    uint32_t newHeaderLength = 0;
    if (IoFailure failure;
        !WritePackedCopy(tempFd, tempPath, count, kept, newHeaderLength, compactor.get(), failure))
        return fail(failure.code, failure.location, failure.path);
    if (compactor) {
        if (int rc = compactor->Finish(); rc < 0)
            return fail(rc, loc::kTablePackMemoFinish, memoTempPath);
    }
    // The new file is locked like the old one before it gets the name, so that whoever opens it
    // from then on waits for this pack to unlock.
    if (TryLockRange(tempFd, m_bExclusive, kOpenGuard, 1) != LockResult::Taken ||
        TryLockRange(tempFd, true, kLockBase, kTableLockLength) != LockResult::Taken)
        return fail(XB_ERR_LOCK, loc::kTablePackLock, tempPath);
    if (m_memo) {
        // The new names stay given before the marker counts on them; the marker is the
        // commit. Once it is there the switch is finished, here or by the next one to hold the
        // table: a rename refused now is tried once more before the error goes out.
        SyncFolderOf(m_strPath);
        if (CommitSwitch(m_strPath) != 0)
            return fail(WriteErrorCode(errno), loc::kTablePackCommitSwitch,
                        SwitchMarkerPath(m_strPath));
        if (CompleteSwitch(m_strPath, memoPath) != 0 && CompleteSwitch(m_strPath, memoPath) != 0) {
            const int code = WriteErrorCode(errno);
            AdoptPacked(std::move(temp), std::move(memoTemp), kept, newHeaderLength);
            return error4(m_c4, code, loc::kTablePackCompleteSwitch, m_strPath.c_str());
        }
    } else {
        // The commit: from here on the name stands for the packed table.
        if (xbFileOps().rename(tempPath.c_str(), m_strPath.c_str()) != 0)
            return fail(WriteErrorCode(errno), loc::kTablePackRename, m_strPath);
        SyncFolderOf(m_strPath);
    }
    AdoptPacked(std::move(temp), std::move(memoTemp), kept, newHeaderLength);
    return 0;
}

void Data4::AdoptPacked(CFileHandle table, CFileHandle memo, uint32_t kept,
                        uint32_t newHeaderLength) {
    DropDeferred();
    // Waiters on the old file get their locks now, find the name moved on and reopen.
    UnlockAll();
    m_file = std::move(table);
    if (memo.IsOpen())
        m_memo->Replace(std::move(memo));
    ForgetIdentity();
    bool bReplaced = false;
    CheckReplaced(bReplaced);
    m_layout.recordCount = kept;
    m_layout.headerLength = newHeaderLength;
    m_lockedRecords.clear();
    m_bTableLocked = true;
    m_ahead.Invalidate();
    SetNoRecord(false);
}

bool Data4::WritePackedCopy(int tempFd, const std::string& tempPath, uint32_t count, uint32_t& kept,
                            uint32_t& newHeaderLength, CMemoCompactor* compactor,
                            IoFailure& failure) {
    auto failed = [&](int code, long location, const std::string& path) {
        failure = IoFailure{code, location, path};
        return false;
    };
    const size_t len = m_layout.recordLength;
    const size_t headerLength = m_layout.headerLength;
    // The header as the engine writes it: the old one's prefix and descriptors (as other
    // writers left them), the terminator, and no backlink area.
    const size_t descriptorsEnd = kHeaderPrefixSize + kFieldDescriptorSize * m_layout.fields.size();
    newHeaderLength = static_cast<uint32_t>(descriptorsEnd + 1);
    std::vector<char> header(std::max<size_t>(headerLength, newHeaderLength), 0);
    if (ReadAt(m_file.Get(), header.data(), headerLength, 0) != static_cast<ssize_t>(headerLength))
        return failed(XB_ERR_READ, loc::kTablePackReadHeader, m_strPath);
    header.resize(newHeaderLength);
    header[descriptorsEnd] = static_cast<char>(kHeaderTerminator);
    EncodeLE16(reinterpret_cast<uint8_t*>(header.data()) + kOffsetHeaderLength,
               static_cast<uint16_t>(newHeaderLength));
    if (WriteAt(tempFd, header.data(), header.size(), 0) != 0)
        return failed(WriteErrorCode(errno), loc::kTablePackWriteHeader, tempPath);

    std::vector<char> in(m_ahead.BlockBytes());
    std::vector<char> out;
    out.reserve(in.size() + 1);
    kept = 0;
    uint64_t outPos = newHeaderLength;
    for (uint32_t first = 1; first <= count;) {
        const uint32_t n =
            std::min<uint32_t>(static_cast<uint32_t>(in.size() / len), count - first + 1);
        const auto pos = static_cast<off_t>(m_layout.RecordStart(first));
        if (ReadAt(m_file.Get(), in.data(), n * len, pos) != static_cast<ssize_t>(n * len))
            return failed(XB_ERR_READ, loc::kTablePackReadRecords, m_strPath);
        out.clear();
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t recNo = first + i;
            if (IsDeferredDeleted(recNo))
                continue;
            const auto deferred = m_deferred.find(recNo);
            const char* rec = deferred != m_deferred.end() ? deferred->second.data()
                                                           : in.data() + size_t{i} * len;
            if (rec[0] == kRecordDeleted)
                continue;
            out.insert(out.end(), rec, rec + len);
            if (compactor &&
                !CompactRecordMemos(out.data() + out.size() - len, *compactor, failure))
                return false;
            ++kept;
        }
        if (first + n > count)
            out.push_back(static_cast<char>(kEndOfFile));
        if (!out.empty() &&
            WriteAt(tempFd, out.data(), out.size(), static_cast<off_t>(outPos)) != 0)
            return failed(WriteErrorCode(errno), loc::kTablePackWriteRecords, tempPath);
        outPos += out.size();
        first += n;
    }
    if (count == 0) {
        const char eof = static_cast<char>(kEndOfFile);
        if (WriteAt(tempFd, &eof, 1, static_cast<off_t>(outPos)) != 0)
            return failed(WriteErrorCode(errno), loc::kTablePackWriteEnd, tempPath);
    }
    TableHeader today;
    TodayForHeader(today);
    uint8_t countBytes[7] = {today.year, today.month, today.day};
    EncodeLE32(countBytes + 3, kept);
    if (WriteAt(tempFd, countBytes, sizeof countBytes, kOffsetDate) != 0)
        return failed(WriteErrorCode(errno), loc::kTablePackWriteCount, tempPath);
    if (xbFileOps().fsync(tempFd) != 0)
        return failed(WriteErrorCode(errno), loc::kTablePackSync, tempPath);
    return true;
}

bool Data4::CompactRecordMemos(char* rec, CMemoCompactor& compactor, IoFailure& failure) {
    for (const FieldInfo4& field : m_layout.fields) {
        if (field.type != 'M')
            continue;
        uint32_t block = 0;
        uint32_t newBlock = 0;
        if (!ParseMemoPointer(rec + field.offset, field.width, block)) {
            failure = IoFailure{XB_ERR_READ, loc::kTablePackMemoPointer, m_memo->Path()};
            return false;
        }
        if (const int rc = compactor.Copy(block, newBlock); rc < 0) {
            failure = rc == XB_ERR_READ
                          ? IoFailure{rc, loc::kTablePackMemoCopyRead, m_memo->Path()}
                          : IoFailure{rc, loc::kTablePackMemoCopyWrite, PackedPath(m_memo->Path())};
            return false;
        }
        WriteMemoPointer(rec + field.offset, field.width, newBlock);
    }
    return true;
}

// ---- memo compaction ----------------------------------------------------------------------------

int Data4::MemoWasteful(bool& bWasteful) {
    bWasteful = false;
    if (int rc = m_memo->EnsureHeader(); rc < 0)
        return rc;
    struct stat st {};
    if (xbFileOps().fstat(m_memo->Fd(), &st) != 0)
        return error4(m_c4, XB_ERR_READ, loc::kTableMemoWasteSize, m_memo->Path().c_str());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A small file is never worth a pack, whatever it holds.
    if (size <= kMemoSlackBytes)
        return 0;
    uint64_t live = kMemoHeaderSize;
    int rc = Top();
    for (; rc == 0; rc = Skip(1)) {
        if (Deleted())
            continue;
        for (int i = 0; i < FieldCount(); ++i) {
            uint32_t block = 0;
            uint64_t bytes = 0;
            if (Info(i).type != 'M')
                continue;
            if (!ParseMemoPointer(FieldData(i), Info(i).width, block) ||
                !CMemoCompactor::Span(m_memo->Fd(), st.st_size, m_memo->BlockSize(), block,
                                      bytes)) {
                SetNoRecord(false);
                return 0;
            }
            live += bytes;
        }
    }
    SetNoRecord(false);
    if (rc < 0)
        return rc;
    bWasteful = size > 2 * live + kMemoSlackBytes;
    return 0;
}

int Data4::CompactMemo() {
    if (m_c4->errorCode < 0)
        return m_c4->errorCode;
    if (!m_memo || m_bReadOnly)
        return 0;
    if (int rc = Flush(); rc < 0)
        return rc;
    m_bAppending = false;
    // The table is taken only when it is free now; whoever holds it, a later call tries again.
    const bool bHeld = m_bExclusive || m_bTableLocked;
    if (!bHeld) {
        m_c4->m_impl->m_appendLock.Yield(this);
        if (TryLockRange(m_file.Get(), true, kLockBase, kTableLockLength) != LockResult::Taken)
            return 0;
        m_bTableLocked = true;
        m_ahead.Invalidate();
    }
    const int rc = CompactMemoHeld();
    if (bHeld)
        return rc;
    // Not a plain unlock: the release also drops what the table lock covered (deferred changes,
    // the read-ahead, the record locks), and its failure is the call's result unless the
    // compaction failed first.
    const int released = ReleaseLocks();
    return rc < 0 ? rc : (released < 0 ? released : rc);
}

int Data4::CompactMemoHeld() {
    bool bReplaced = false;
    if (int rc = CheckReplaced(bReplaced); rc < 0 || bReplaced)
        return rc < 0 ? rc : 0;
    // The table that has the name is held: no pack runs, and a switch marker is a killed
    // pack's, which the next open finishes; packed files without it are a pack that never
    // committed.
    if (SwitchPending(m_strPath))
        return 0;
    DropUnfinished(m_strPath, MemoPath());
    bool bWasteful = false;
    if (int rc = MemoWasteful(bWasteful); rc < 0 || !bWasteful)
        return rc;
    const int rc = Pack();
    return rc < 0 ? rc : 1;
}
