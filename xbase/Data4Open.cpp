// An open table: opening (afresh, or with the descriptors kept from the last close), closing,
// and finding and following a file that a pack replaced under the name.
#include "xbase/Data4.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/Endian.h"
#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/MemoSwitch.h"
#include "xbase/ParkedTables.h"
#include "xbase/TableFormat.h"

using namespace xb;

namespace {

// The first read of a table's header takes this many bytes, enough for the header of a table of
// up to 126 fields in one read; a longer header is read in a second one.
constexpr size_t kFirstHeaderRead = 4096;

// True when path names a file other than fd's; a name that names nothing, or a descriptor that
// cannot be asked, is taken for no replacement.
bool NamedElsewhere(const std::string& path, int fd) {
    struct stat mine {};
    struct stat named {};
    if (xbFileOps().fstat(fd, &mine) != 0 || xbFileOps().stat(path.c_str(), &named) != 0)
        return false;
    return named.st_dev != mine.st_dev || named.st_ino != mine.st_ino;
}

bool HasMemo(const TableLayout& layout) {
    return std::any_of(layout.fields.begin(), layout.fields.end(),
                       [](const FieldInfo4& f) { return f.type == 'M'; });
}

}  // namespace

// ---- opening ------------------------------------------------------------------------------------

int Data4::OpenFile(CFileHandle& file, bool& bReadOnly) {
    bReadOnly = false;
    int fd = xbFileOps().open(m_strPath.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && !m_bExclusive && (errno == EACCES || errno == EROFS)) {
        // A table that may only be read opens for reading; a write to it is a write error.
        fd = xbFileOps().open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
        bReadOnly = fd >= 0;
    }
    if (fd < 0)
        return error4(m_c4, OpenErrorCode(errno), loc::kTableOpen, m_strPath.c_str());
    file = CFileHandle(fd);
    // The open guard: shared opens share it, an exclusive open excludes all others.
    const LockResult guard = TryLockRange(fd, m_bExclusive, kOpenGuard, 1);
    if (guard == LockResult::Busy)
        return error4(m_c4, XB_ERR_PERMISSION, loc::kTableOpenGuardBusy, m_strPath.c_str());
    if (guard == LockResult::Failed)
        return error4(m_c4, XB_ERR_LOCK, loc::kTableOpenGuardFailed, m_strPath.c_str());
    return 0;
}

int Data4::ReadLayout(int fd, TableLayout& layout, long location, off_t fileSize,
                      std::vector<uint8_t>* header) {
    if (fileSize < 0) {
        struct stat st {};
        if (xbFileOps().fstat(fd, &st) != 0)
            return error4(m_c4, XB_ERR_READ, location, m_strPath.c_str());
        fileSize = st.st_size;
    }
    std::vector<uint8_t> bytes;
    if (int rc = ReadHeaderStart(fd, bytes, location, fileSize); rc < 0)
        return rc;
    if (int rc = ParseLayout(fd, bytes, layout, location, fileSize); rc < 0)
        return rc;
    if (header != nullptr)
        *header = std::move(bytes);
    return 0;
}

int Data4::ReadHeaderStart(int fd, std::vector<uint8_t>& bytes, long location, off_t fileSize,
                           size_t nWant) {
    if (fileSize < static_cast<off_t>(kHeaderPrefixSize))
        return error4(m_c4, XB_ERR_NOT_DATA, location, m_strPath.c_str());
    // The prefix and, most often, every field descriptor in one read.
    if (nWant == 0)
        nWant = kFirstHeaderRead;
    bytes.resize(
        std::min<size_t>(std::max(nWant, kHeaderPrefixSize), static_cast<size_t>(fileSize)));
    const ssize_t got = ReadAt(fd, bytes.data(), bytes.size(), 0);
    if (got < static_cast<ssize_t>(kHeaderPrefixSize))
        return error4(m_c4, XB_ERR_NOT_DATA, location, m_strPath.c_str());
    bytes.resize(static_cast<size_t>(got));
    return 0;
}

int Data4::ParseLayout(int fd, std::vector<uint8_t>& bytes, TableLayout& layout, long location,
                       off_t fileSize) {
    const TableHeader header = DecodeTableHeader(bytes.data());
    layout = TableLayout{};
    layout.version = header.version;
    layout.headerLength = header.headerLength;
    layout.recordLength = header.recordLength;
    layout.recordCount = header.recordCount;
    if ((header.version != kVersionPlain && header.version != kVersionWithMemo) ||
        header.headerLength < kHeaderPrefixSize + kFieldDescriptorSize + 1 ||
        header.recordLength < 2 || fileSize < static_cast<off_t>(header.headerLength))
        return error4(m_c4, XB_ERR_NOT_DATA, location, m_strPath.c_str());
    if (bytes.size() < header.headerLength) {
        const size_t have = bytes.size();
        bytes.resize(header.headerLength);
        if (ReadAt(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have)) !=
            static_cast<ssize_t>(bytes.size() - have))
            return error4(m_c4, XB_ERR_READ, location, m_strPath.c_str());
    }
    bytes.resize(header.headerLength);
    int offset = 1;
    size_t pos = kHeaderPrefixSize;
    for (; pos + kFieldDescriptorSize <= bytes.size(); pos += kFieldDescriptorSize) {
        if (bytes[pos] == kHeaderTerminator)
            break;
        const FieldDescriptor d = DecodeFieldDescriptor(bytes.data() + pos);
        if (d.width == 0)
            return error4(m_c4, XB_ERR_NOT_DATA, location, m_strPath.c_str());
        // Other writers leave the displacement 0; the widths alone place the fields.
        layout.fields.push_back(FieldInfo4{d.name, d.type, offset, d.width, d.decimals});
        offset += d.width;
    }
    if (layout.fields.empty() || static_cast<uint32_t>(offset) > header.recordLength)
        return error4(m_c4, XB_ERR_NOT_DATA, location, m_strPath.c_str());
    const bool bTerminated = pos < bytes.size() && bytes[pos] == kHeaderTerminator;
    if (!HeaderLengthsAgree(header, layout.fields.size(), static_cast<uint32_t>(offset - 1),
                            bTerminated))
        return error4(m_c4, XB_ERR_HEADER_FIELDS, location, m_strPath.c_str());
    return 0;
}

void Data4::Adopt(TableLayout layout) {
    m_layout = std::move(layout);
    m_record.assign(m_layout.recordLength, ' ');
    m_memos.assign(m_layout.fields.size(), PendingMemo{});
    m_fieldHandles.clear();
    for (size_t i = 0; i < m_layout.fields.size(); ++i)
        m_fieldHandles.push_back(std::make_unique<Field4>(this, static_cast<int>(i)));
    m_ahead.Reset(m_layout.recordLength);
}

int Data4::Open(long firstLock) {
    if (firstLock != kNoFirstLock && (firstLock < 0 || firstLock > static_cast<long>(UINT32_MAX)))
        return error4(m_c4, XB_ERR_LOCK, loc::kTableOpenFirstLock, m_strPath.c_str());
    // An exclusive open holds every lock already.
    m_firstLock = m_bExclusive ? kNoFirstLock : firstLock;
    const int rc = OpenTable();
    if (rc == 0 && m_bFirstLockTaken && m_firstLock == 0) {
        m_append = AppendLock::TakenAtOpen;
        m_c4->m_impl->m_appendLock.Keep(this);
    } else if (rc == 0 && m_bFirstLockTaken) {
        m_lockedRecords.insert(static_cast<uint32_t>(m_firstLock));
    }
    m_firstLock = kNoFirstLock;
    m_bFirstLockTaken = false;
    return rc;
}

void Data4::TakeFirstLock(int fd, bool bWrite) {
    m_bFirstLockTaken = false;
    if (m_firstLock == kNoFirstLock)
        return;
    const int64_t start =
        m_firstLock == 0 ? kAppendLock : RecordLockOffset(static_cast<uint32_t>(m_firstLock));
    m_c4->m_impl->m_appendLock.Yield(this);
    // Only a lock that is free now: one held elsewhere is waited for by the lock request that
    // comes after the open, once the caller knows it still wants it.
    m_bFirstLockTaken = TryLockRange(fd, bWrite, start, 1) == LockResult::Taken;
}

int Data4::OpenTable() {
    if (std::optional<ParkedTable> parked = m_c4->m_impl->m_parked.Take(m_strPath)) {
        if (int rc = Resume(*parked); rc != kNotResumed)
            return rc;
    }
    for (int attempt = 0;; ++attempt) {
        ForgetIdentity();
        m_memo.reset();
        if (int rc = OpenFile(m_file, m_bReadOnly); rc < 0)
            return rc;
        // The lock asked for with the open comes before the names are looked at, so that their
        // check covers it as a lock's own check would.
        TakeFirstLock(m_file.Get(), !m_bReadOnly);
        bool bReplaced = false;
        if (int rc = CheckReplaced(bReplaced); rc < 0)
            return rc;
        if (!bReplaced) {
            TableLayout layout;
            // The size comes from the check of the name just made (else from the descriptor).
            if (int rc = ReadLayout(m_file.Get(), layout, loc::kTableOpenLayout,
                                    m_bNamed ? m_named.size : -1, &m_header);
                rc < 0)
                return rc;
            const bool hasMemo = HasMemo(layout);
            Adopt(std::move(layout));
            if (!hasMemo)
                return 0;
            if (int rc = OpenMemo(); rc < 0)
                return rc;
            // The memo file goes with the table only when no switch to a packed pair came in
            // between: the marker is asked first, then the name (MemoSwitch.h).
            if (SwitchPending(m_strPath)) {
                if (int rc = SettleSwitch(m_file.Get(), !m_bReadOnly, loc::kTableOpenSettleSwitch);
                    rc < 0)
                    return rc;
            } else {
                if (int rc = CheckReplaced(bReplaced); rc < 0)
                    return rc;
                if (!bReplaced)
                    return 0;
            }
        }
        // Opened the file that a pack just replaced: open the new one.
        m_memo.reset();
        UnlockAll();
        m_file.Close();
        if (attempt >= kMaxReopens)
            return error4(m_c4, XB_ERR_OPEN, loc::kTableOpenReplacedTooOften, m_strPath.c_str());
    }
}

int Data4::Resume(ParkedTable& parked) {
    // An exclusive open never settles for reading only.
    if (m_bExclusive && parked.bReadOnly)
        return kNotResumed;
    // The guard first, as a fresh open takes it, so that the names are checked while it is
    // held; then, as in a fresh open, the memo file, the marker and the table's name last
    // (MemoSwitch.h). A memo file replaced, a switch to a packed pair under way (left to the
    // fresh open, which settles it), or a table replaced, removed, or given another mode or
    // owner: opened afresh.
    const int fd = parked.file.Get();
    const LockResult guard = TryLockRange(fd, m_bExclusive, kOpenGuard, 1);
    if (guard == LockResult::Taken)
        TakeFirstLock(fd, !parked.bReadOnly);
    struct stat named {};
    const bool bMemoKept = [&] {
        if (!parked.memo)
            return true;
        struct stat memoNamed {};
        return xbFileOps().stat(MemoPath().c_str(), &memoNamed) == 0 &&
               FileIdentity::Of(memoNamed) == parked.memo->Identity() && !SwitchPending(m_strPath);
    }();
    if (guard == LockResult::Failed || !bMemoKept ||
        xbFileOps().stat(m_strPath.c_str(), &named) != 0 ||
        FileIdentity::Of(named) != parked.identity) {
        UnlockRange(fd, 0, 0);
        return kNotResumed;
    }
    if (guard == LockResult::Busy)
        return error4(m_c4, XB_ERR_PERMISSION, loc::kTableOpenGuardBusy, m_strPath.c_str());
    m_file = std::move(parked.file);
    m_bReadOnly = parked.bReadOnly;
    m_identity = parked.identity;
    m_bIdentified = true;
    NoteNamed(named);
    // Another program may have changed the file in place: the header is read each time (the
    // file's times cannot tell, since a change within the clock tick of the last one leaves
    // them as they were), and parsed again unless it has the bytes it had. The date and the
    // record count (bytes 1 to 7) change with every append and say nothing about the layout.
    // As many bytes as the header had: a longer one is read on by ParseLayout.
    const std::vector<uint8_t>& had = parked.header;
    std::vector<uint8_t> bytes;
    if (int rc = ReadHeaderStart(fd, bytes, loc::kTableOpenLayout, named.st_size, had.size());
        rc < 0)
        return rc;
    TableLayout layout;
    if (had.size() > kOffsetRecordCount + 4 && bytes.size() >= had.size() &&
        static_cast<off_t>(had.size()) <= named.st_size && bytes[0] == had[0] &&
        std::equal(had.begin() + kOffsetRecordCount + 4, had.end(),
                   bytes.begin() + kOffsetRecordCount + 4)) {
        layout = std::move(parked.layout);
        layout.recordCount = DecodeLE32(bytes.data() + kOffsetRecordCount);
        bytes.resize(had.size());
    } else if (int rc = ParseLayout(fd, bytes, layout, loc::kTableOpenLayout, named.st_size);
               rc < 0) {
        return rc;
    }
    m_header = std::move(bytes);
    const bool hasMemo = HasMemo(layout);
    Adopt(std::move(layout));
    if (!hasMemo)
        return 0;
    // A header changed in place to have a memo field that the kept table did not have: the
    // memo file was not checked with the table, so it is all opened afresh.
    if (!parked.memo) {
        UnlockAll();
        m_file.Close();
        ForgetIdentity();
        return kNotResumed;
    }
    // The memo file's header is read when a memo is first read or written.
    m_memo = std::move(parked.memo);
    m_memo->HeaderUnread();
    return 0;
}

int Data4::OpenMemo() {
    m_memo = std::make_unique<CMemo4>(m_c4, MemoPath());
    return m_memo->Open(m_bExclusive);
}

// ---- closing ------------------------------------------------------------------------------------

int Data4::Close(FileStamp4* pLeft, bool* pbLeft) {
    int rc = 0;
    if (m_c4->errorCode >= 0)
        rc = Flush();
    // The file as this handle leaves it, while its locks still keep others from writing.
    FileStamp4 left;
    const bool bLeft =
        pLeft != nullptr && rc == 0 && m_c4->errorCode >= 0 && m_file.IsOpen() && LeftStamp(left);
    if (bLeft)
        *pLeft = left;
    if (pbLeft != nullptr)
        *pbLeft = bLeft;
    // Every lock of the descriptor goes explicitly: background jobs may still hold duplicates of
    // it, which would keep the locks of the open file description alive.
    if (m_file.IsOpen())
        UnlockAll();
    m_lockedRecords.clear();
    m_bTableLocked = false;
    DropDeferred();
    const bool report = m_c4->errorCode >= 0;
    if (rc == 0 && report && m_file.IsOpen() && m_bIdentified && !m_header.empty()) {
        Park();
        return 0;
    }
    if (m_memo && m_memo->Close() != 0 && report && rc == 0)
        rc = error4(m_c4, XB_ERR_CLOSE, loc::kTableCloseMemo, m_memo->Path().c_str());
    ForgetIdentity();
    if (m_file.Close() != 0 && report && rc == 0)
        rc = error4(m_c4, XB_ERR_CLOSE, loc::kTableClose, m_strPath.c_str());
    return rc;
}

void Data4::Park() {
    ParkedTable parked;
    parked.file = std::move(m_file);
    parked.bReadOnly = m_bReadOnly;
    parked.identity = m_identity;
    parked.header = std::move(m_header);
    parked.layout = m_layout;
    parked.memo = std::move(m_memo);
    ForgetIdentity();
    m_c4->m_impl->m_parked.Park(m_strPath, std::move(parked));
}

// ---- replacement --------------------------------------------------------------------------------

int Data4::CheckReplaced(bool& bReplaced) {
    bReplaced = false;
    if (!m_bIdentified) {
        struct stat mine {};
        if (xbFileOps().fstat(m_file.Get(), &mine) != 0)
            return error4(m_c4, XB_ERR_READ, loc::kTableIdentify, m_strPath.c_str());
        m_identity = FileIdentity::Of(mine);
        m_bIdentified = true;
    }
    struct stat named {};
    // A path that names nothing at the moment is no replacement: the table keeps its file.
    if (xbFileOps().stat(m_strPath.c_str(), &named) != 0)
        return 0;
    bReplaced = named.st_dev != m_identity.dev || named.st_ino != m_identity.ino;
    if (!bReplaced)
        NoteNamed(named);
    return 0;
}

void Data4::NoteNamed(const struct stat& named) {
    m_named = FileStamp4::Of(named);
    m_bNamed = true;
    m_bWrittenSinceNamed = false;
}

bool Data4::LeftStamp(FileStamp4& stamp) {
    // Nothing written since the name was looked at: the file is as the name showed it.
    if (m_bNamed && !m_bWrittenSinceNamed) {
        stamp = m_named;
        return true;
    }
    struct stat mine {};
    if (xbFileOps().fstat(m_file.Get(), &mine) != 0)
        return false;
    stamp = FileStamp4::Of(mine);
    return true;
}

bool Data4::NamedStamp(FileStamp4& stamp) const {
    if (!m_bNamed)
        return false;
    stamp = m_named;
    return true;
}

int Data4::Reopen() {
    CFileHandle file;
    bool bReadOnly = false;
    std::unique_ptr<CMemo4> memo;
    for (int attempt = 0;; ++attempt) {
        memo.reset();
        if (int rc = OpenFile(file, bReadOnly); rc < 0)
            return rc;
        if (!NamedElsewhere(m_strPath, file.Get())) {
            if (!m_memo)
                break;
            // As in Open: the memo file, then the marker, then the name once more.
            memo = std::make_unique<CMemo4>(m_c4, MemoPath());
            if (int rc = memo->Open(m_bExclusive); rc < 0)
                return rc;
            if (SwitchPending(m_strPath)) {
                if (int rc = SettleSwitch(file.Get(), !bReadOnly, loc::kTableReopenSettleSwitch);
                    rc < 0)
                    return rc;
            } else if (!NamedElsewhere(m_strPath, file.Get())) {
                break;
            }
        }
        if (attempt >= kMaxReopens)
            return error4(m_c4, XB_ERR_OPEN, loc::kTableReopenReplacedTooOften, m_strPath.c_str());
    }
    TableLayout layout;
    if (int rc = ReadLayout(file.Get(), layout, loc::kTableReopenLayout); rc < 0)
        return rc;
    if (!layout.SameShape(m_layout))
        return error4(m_c4, XB_ERR_NOT_DATA, loc::kTableReopenShape, m_strPath.c_str());
    UnlockAll();
    m_file = std::move(file);
    if (memo)
        m_memo = std::move(memo);
    ForgetIdentity();
    m_bReadOnly = bReadOnly;
    m_layout.headerLength = layout.headerLength;
    m_layout.recordCount = layout.recordCount;
    m_lockedRecords.clear();
    m_bTableLocked = false;
    m_ahead.Invalidate();
    // The fields were not read from this file's header: its descriptors are not kept.
    m_header.clear();
    bool bReplaced = false;
    return CheckReplaced(bReplaced);
}

int Data4::SettleSwitch(int fd, bool bWrite, long location) {
    // A pack holds the table from before its commit until its switch is done, so the lock is
    // had once the switch is over, or at once when the pack was killed.
    m_c4->m_impl->m_appendLock.Yield(this);
    if (int rc = LockWithRetry(m_c4, fd, bWrite, kLockBase, kTableLockLength, m_strPath, location);
        rc < 0)
        return rc;
    int rc = 0;
    if (!NamedElsewhere(m_strPath, fd) && SwitchPending(m_strPath))
        rc = FinishSwitch(location);
    UnlockRange(fd, kLockBase, kTableLockLength);
    if (m_file.IsOpen() && fd == m_file.Get())
        ForgetKeptAppend();
    return rc;
}

int Data4::FinishSwitch(long location) {
    // The packed table is held like a pack holds it before it gets the name, so that whoever
    // opens it then waits until the switch is over.
    const std::string packed = PackedPath(m_strPath);
    CFileHandle table(xbFileOps().open(packed.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (table.IsOpen()) {
        if (int rc = LockWithRetry(m_c4, table.Get(), true, kLockBase, kTableLockLength, packed,
                                   location);
            rc < 0)
            return rc;
    }
    if (CompleteSwitch(m_strPath, MemoPath()) != 0)
        return error4(m_c4, WriteErrorCode(errno), location, m_strPath.c_str());
    return 0;
}
