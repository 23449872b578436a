// An open table: opening and creating, moving, the record life cycle, locks, appends and packs.
#include "xbase/Data4.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/Endian.h"
#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/MemoFormat.h"
#include "xbase/MemoSwitch.h"
#include "xbase/ParkedTables.h"
#include "xbase/TableFormat.h"

using namespace xb;

namespace {

// The first read of a table's header takes this many bytes, enough for the header of a table of
// up to 126 fields in one read; a longer header is read in a second one.
constexpr size_t kFirstHeaderRead = 4096;
// Reopens after finding the file replaced, before the engine gives up (something keeps swapping
// the file faster than it can be opened).
constexpr int kMaxReopens = 50;

bool IsBlankPointer(const char* p, int width) {
    return std::all_of(p, p + width, [](char c) { return c == ' ' || c == '\0'; });
}

// The block number in a memo field: right-aligned decimal, blank (or NUL) for none. false for
// anything else.
bool ParseMemoPointer(const char* p, int width, uint32_t& block) {
    block = 0;
    if (IsBlankPointer(p, width))
        return true;
    int i = 0;
    while (i < width && (p[i] == ' ' || p[i] == '\0'))
        ++i;
    uint64_t value = 0;
    int digits = 0;
    for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<uint64_t>(p[i] - '0');
        if (value > UINT32_MAX)
            return false;
    }
    for (; i < width; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return false;
    }
    block = static_cast<uint32_t>(value);
    return digits > 0;
}

void WriteMemoPointer(char* p, int width, uint32_t block) {
    std::memset(p, ' ', static_cast<size_t>(width));
    if (block == 0)
        return;
    const std::string digits = std::to_string(block);
    if (digits.size() <= static_cast<size_t>(width))
        std::memcpy(p + width - static_cast<int>(digits.size()), digits.data(), digits.size());
}

// Gives the new file at fd what the file it replaces (st) has: its owner and group where this
// process may give them (one that may not keeps its own owner, and its own group unless it is a
// member of the old one), and its mode whatever the umask took from the open's. false (errno
// set) when the mode cannot be given.
bool TakeAccessOf(int fd, const struct stat& st) {
    if (xbFileOps().fchown(fd, st.st_uid, st.st_gid) != 0)
        xbFileOps().fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    return xbFileOps().fchmod(fd, st.st_mode & 0777) == 0;
}

bool ValidFieldName(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0 || n > kMaxFieldNameLength || !(std::isalpha(static_cast<unsigned char>(name[0]))))
        return false;
    return std::all_of(name, name + n, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// True when path names a file other than fd's; a name that names nothing, or a descriptor that
// cannot be asked, is taken for no replacement.
bool NamedElsewhere(const std::string& path, int fd) {
    struct stat mine {};
    struct stat named {};
    if (xbFileOps().fstat(fd, &mine) != 0 || xbFileOps().stat(path.c_str(), &named) != 0)
        return false;
    return named.st_dev != mine.st_dev || named.st_ino != mine.st_ino;
}

std::string UpperCase(const char* text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool HasMemo(const TableLayout& layout) {
    return std::any_of(layout.fields.begin(), layout.fields.end(),
                       [](const FieldInfo4& f) { return f.type == 'M'; });
}

}  // namespace

bool TableLayout::SameShape(const TableLayout& other) const {
    // The header length may differ: a pack writes a table of the older layout anew without its
    // backlink area, and the records keep their shape.
    if (recordLength != other.recordLength || fields.size() != other.fields.size())
        return false;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldInfo4& a = fields[i];
        const FieldInfo4& b = other.fields[i];
        if (a.name != b.name || a.type != b.type || a.offset != b.offset || a.width != b.width)
            return false;
    }
    return true;
}

Data4::Data4(Code4* c4, std::string path, bool bExclusive)
    : m_c4(c4), m_strPath(std::move(path)), m_bExclusive(bExclusive) {}

Data4::~Data4() {
    // An open that failed half-way: background jobs may hold duplicates of the descriptor, which
    // would keep its locks alive.
    if (m_file.IsOpen())
        UnlockAll();
}

bool Data4::Deleted() const {
    return m_record[0] == kRecordDeleted;
}

std::string Data4::MemoPath() const {
    const size_t slash = m_strPath.rfind('/');
    const size_t dot = m_strPath.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (!hasExt)
        return m_strPath + ".fpt";
    const std::string ext = m_strPath.substr(dot + 1);
    if (ext == "WDB")
        return m_strPath.substr(0, dot) + ".WDM";
    if (strcasecmp(ext.c_str(), "wdb") == 0)
        return m_strPath.substr(0, dot) + ".wdm";
    return m_strPath.substr(0, dot) + ".fpt";
}

// ---- opening and creating ------------------------------------------------------------------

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
        m_c4->m_impl->KeepAppendLock(this);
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
    m_c4->m_impl->YieldAppendLock(this);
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

int Data4::Create(const Field4info* fields) {
    if (fields == nullptr || fields[0].name == nullptr)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateNoFields, m_strPath.c_str());
    std::vector<FieldDescriptor> descriptors;
    uint32_t recordLength = 1;
    bool hasMemo = false;
    for (const Field4info* f = fields; f->name != nullptr; ++f) {
        const std::string name = UpperCase(f->name);
        if (!ValidFieldName(f->name) ||
            std::any_of(descriptors.begin(), descriptors.end(),
                        [&](const FieldDescriptor& d) { return d.name == name; }))
            return error4(m_c4, XB_ERR_FIELD_NAME, loc::kTableCreateFieldName, m_strPath.c_str(),
                          f->name);
        FieldDescriptor d;
        d.name = name;
        d.type = static_cast<char>(std::toupper(static_cast<unsigned char>(f->type)));
        int width = f->len;
        int decimals = f->dec;
        bool ok = decimals >= 0;
        switch (d.type) {
            case 'C':
                ok = ok && width >= 1 && width <= kMaxCharacterWidth && decimals == 0;
                break;
            case 'N':
                ok = ok && width >= 1 && width <= kMaxNumericWidth &&
                     (decimals == 0 || decimals <= width - 2);
                break;
            case 'L':
                width = width == 0 ? kLogicalWidth : width;
                ok = ok && width == kLogicalWidth && decimals == 0;
                break;
            case 'M':
                width = width == 0 ? kMemoWidth : width;
                ok = ok && width == kMemoWidth && decimals == 0;
                hasMemo = true;
                break;
            default:
                ok = false;
        }
        if (!ok)
            return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateFieldType, m_strPath.c_str(),
                          f->name);
        d.offset = recordLength;
        d.width = static_cast<uint8_t>(width);
        d.decimals = static_cast<uint8_t>(decimals);
        recordLength += static_cast<uint32_t>(width);
        descriptors.push_back(d);
    }
    const size_t headerLength = TableHeaderLength(descriptors.size());
    if (recordLength > UINT16_MAX || headerLength > UINT16_MAX)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateTooLong, m_strPath.c_str());

    // Neither name may be taken. The files are then made whole under names of their own and
    // only then given their names, so that a create that fails or is killed leaves no table
    // behind; the clean-up runs before the error reaches the hook, which may end the process.
    const std::string memoPath = MemoPath();
    struct stat existing {};
    if (xbFileOps().stat(m_strPath.c_str(), &existing) == 0)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateTableExists, m_strPath.c_str());
    if (hasMemo && xbFileOps().stat(memoPath.c_str(), &existing) == 0)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateMemoExists, memoPath.c_str());
    const std::string tempPath = m_strPath + ".new";
    const std::string memoTempPath = memoPath + ".new";
    // Left by a create that was killed.
    xbFileOps().unlink(tempPath.c_str());
    std::unique_ptr<CMemo4> memo;
    if (hasMemo) {
        xbFileOps().unlink(memoTempPath.c_str());
        memo = std::make_unique<CMemo4>(m_c4, memoTempPath);
        if (int rc = memo->Create(); rc < 0)
            return rc;  // the memo file removed itself
    }
    bool bMemoNamed = false;
    auto fail = [&](int code, long location, const std::string& path) {
        m_file.Close();
        ForgetIdentity();
        xbFileOps().unlink(tempPath.c_str());
        if (memo)
            memo->Remove();
        if (bMemoNamed)
            xbFileOps().unlink(memoPath.c_str());
        return error4(m_c4, code, location, path.c_str());
    };
    const int fd = xbFileOps().open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(CreateErrorCode(errno), loc::kTableCreateTemporary, tempPath);
    m_file = CFileHandle(fd);
    ForgetIdentity();
    if (TryLockRange(fd, m_bExclusive, kOpenGuard, 1) != LockResult::Taken)
        return fail(XB_ERR_PERMISSION, loc::kTableCreateGuard, m_strPath);

    std::vector<uint8_t> bytes(headerLength + 1, 0);
    TableHeader header;
    header.version = hasMemo ? kVersionWithMemo : kVersionPlain;
    TodayForHeader(header);
    header.recordCount = 0;
    header.headerLength = static_cast<uint16_t>(headerLength);
    header.recordLength = static_cast<uint16_t>(recordLength);
    EncodeTableHeader(header, bytes.data());
    for (size_t i = 0; i < descriptors.size(); ++i)
        EncodeFieldDescriptor(descriptors[i], bytes.data() + kHeaderPrefixSize + 32 * i);
    bytes[kHeaderPrefixSize + kFieldDescriptorSize * descriptors.size()] = kHeaderTerminator;
    bytes[headerLength] = kEndOfFile;
    if (WriteAt(fd, bytes.data(), bytes.size(), 0) != 0)
        return fail(WriteErrorCode(errno), loc::kTableCreateWrite, tempPath);
    if (xbFileOps().fsync(fd) != 0)
        return fail(WriteErrorCode(errno), loc::kTableCreateSync, tempPath);
    if (memo && memo->Sync() != 0)
        return fail(WriteErrorCode(errno), loc::kTableCreateMemoSync, memoTempPath);
    // The memo file first: a table that has its name always has its memo file.
    if (memo) {
        if (xbFileOps().link(memoTempPath.c_str(), memoPath.c_str()) != 0)
            return fail(CreateErrorCode(errno), loc::kTableCreateMemoName, memoPath);
        bMemoNamed = true;
    }
    if (xbFileOps().link(tempPath.c_str(), m_strPath.c_str()) != 0)
        return fail(CreateErrorCode(errno), loc::kTableCreateName, m_strPath);
    xbFileOps().unlink(tempPath.c_str());
    if (memo) {
        xbFileOps().unlink(memoTempPath.c_str());
        memo->Renamed(memoPath);
    }
    SyncFolderOf(m_strPath);
    m_memo = std::move(memo);

    TableLayout layout;
    layout.version = header.version;
    layout.headerLength = header.headerLength;
    layout.recordLength = header.recordLength;
    for (const FieldDescriptor& d : descriptors)
        layout.fields.push_back(
            FieldInfo4{d.name, d.type, static_cast<int>(d.offset), d.width, d.decimals});
    Adopt(std::move(layout));
    m_header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(headerLength));
    struct stat st {};
    if (xbFileOps().fstat(fd, &st) == 0) {
        m_identity = FileIdentity::Of(st);
        m_bIdentified = true;
    }
    PostSync();
    return 0;
}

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

// ---- header and replacement ----------------------------------------------------------------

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
        m_c4->m_impl->ForgetAppendKeeper(this);
    m_append = AppendLock::None;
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
    m_c4->m_impl->YieldAppendLock(this);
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

// ---- locks ---------------------------------------------------------------------------------

int Data4::LockChecked(int64_t start, int64_t length, long location) {
    m_c4->m_impl->YieldAppendLock(this);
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

// ---- the current record --------------------------------------------------------------------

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
    const off_t pos = static_cast<off_t>(m_layout.headerLength + uint64_t{recNo - 1} * len);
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
    const off_t pos = static_cast<off_t>(m_layout.headerLength + uint64_t(m_recNo - 1) * len);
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
    const PendingMemo& memo = m_memos[index];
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
    m_memos[index].bPending = true;
    m_memos[index].text = std::move(text);
    m_bDirty = true;
}

// ---- moving --------------------------------------------------------------------------------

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
    const off_t pos = static_cast<off_t>(m_layout.headerLength + uint64_t(m_recNo - 1) * len);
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

// ---- new and removed records ---------------------------------------------------------------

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
    // A failed append gives its lock back at once; one that worked keeps it until the handle's
    // next call or close, or until another handle of the context asks for a lock, so that the
    // close releases it together with the others.
    auto finish = [&](int rc) {
        if (bTakeLock && rc < 0) {
            if (UnlockRange(m_file.Get(), kAppendLock, 1) != 0)
                error4(m_c4, XB_ERR_UNLOCK, loc::kTableAppendUnlock, m_strPath.c_str());
            ForgetKeptAppend();
        } else if (bTakeLock && m_append != AppendLock::Kept) {
            m_append = AppendLock::Kept;
            m_c4->m_impl->KeepAppendLock(this);
        }
        return rc;
    };
    const size_t len = m_layout.recordLength;
    off_t size = m_named.size;
    if (!bSizeNoted) {
        struct stat st {};
        if (xbFileOps().fstat(m_file.Get(), &st) != 0)
            return finish(error4(m_c4, XB_ERR_READ, loc::kTableAppendSize, m_strPath.c_str()));
        size = st.st_size;
    }
    // Under the append lock the file holds every record its count says and, as each append
    // leaves it, the end-of-file byte after them. A file of exactly the size of the count last
    // read or written, with that byte, still has that count; any other size (an append by
    // another handle since, bytes that a crash left after the counted records) has it read.
    uint32_t count = m_layout.recordCount;
    if (static_cast<uint64_t>(size) != m_layout.headerLength + uint64_t{count} * len + 1) {
        if (int rc = ReadHeaderCount(count, loc::kTableAppendCount); rc < 0)
            return finish(rc);
    }
    const uint64_t pos = m_layout.headerLength + uint64_t{count} * len;
    // A header that counts more records than the file holds must not grow a hole of zeros.
    if (static_cast<uint64_t>(size) < pos)
        return finish(error4(m_c4, XB_ERR_READ, loc::kTableAppendShortFile, m_strPath.c_str()));
    if (count == UINT32_MAX)
        return finish(error4(m_c4, XB_ERR_WRITE, loc::kTableAppendFull, m_strPath.c_str()));
    if (int rc = WritePendingMemos(); rc < 0)
        return finish(rc);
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
        return finish(
            error4(m_c4, WriteErrorCode(errno), loc::kTableAppendWrite, m_strPath.c_str()));
    }
    if (StoreHeaderCount(count + 1) != 0) {
        TakeBackAppend(pos);
        return finish(
            error4(m_c4, WriteErrorCode(errno), loc::kTableAppendWriteCount, m_strPath.c_str()));
    }
    m_bAppending = false;
    m_bDirty = false;
    m_recNo = static_cast<long>(count) + 1;
    m_bEof = false;
    m_ahead.Invalidate();
    PostSync();
    return finish(0);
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
    const size_t len = m_layout.recordLength;
    const size_t headerLength = m_layout.headerLength;
    struct stat st {};
    if (xbFileOps().fstat(m_file.Get(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < headerLength + uint64_t{count} * len)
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
        const off_t pos = static_cast<off_t>(headerLength + uint64_t{first - 1} * len);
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
        m_c4->m_impl->YieldAppendLock(this);
        if (TryLockRange(m_file.Get(), true, kLockBase, kTableLockLength) != LockResult::Taken)
            return 0;
        m_bTableLocked = true;
        m_ahead.Invalidate();
    }
    auto finish = [&](int rc) {
        if (!bHeld) {
            const int released = ReleaseLocks();
            rc = rc < 0 ? rc : (released < 0 ? released : rc);
        }
        return rc;
    };
    bool bReplaced = false;
    if (int rc = CheckReplaced(bReplaced); rc < 0 || bReplaced)
        return finish(rc < 0 ? rc : 0);
    // The table that has the name is held: no pack runs, and a switch marker is a killed
    // pack's, which the next open finishes; packed files without it are a pack that never
    // committed.
    if (SwitchPending(m_strPath))
        return finish(0);
    DropUnfinished(m_strPath, MemoPath());
    bool bWasteful = false;
    if (int rc = MemoWasteful(bWasteful); rc < 0 || !bWasteful)
        return finish(rc);
    const int rc = Pack();
    return finish(rc < 0 ? rc : 1);
}

Field4* Data4::FieldByName(const char* name) {
    if (name != nullptr) {
        for (size_t i = 0; i < m_layout.fields.size(); ++i) {
            if (strcasecmp(m_layout.fields[i].name.c_str(), name) == 0)
                return m_fieldHandles[i].get();
        }
    }
    error4(m_c4, XB_ERR_FIELD_NAME, loc::kTableFieldName, m_strPath.c_str(), name);
    return nullptr;
}
