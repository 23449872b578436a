// An open table: its file, layout, memo file, locks, the current record with its dirty flag and
// the read-ahead block of records that scans are served from. The d4 functions of Code4.h are
// thin calls into this class.
//
// Record life cycle: the current record lives in one buffer. Assignments change the buffer and
// set the dirty flag; a changed memo is kept aside as text. The buffer is written (memos first,
// then the record) before the table moves, refreshes from the file, changes locks or closes.
// A new record (d4appendStart .. d4append) is written only by d4append, at the end of the file,
// under the append lock: record and end-of-file byte first, then the header's record count.
//
// Deferred changes (d4deferChanges): under the table lock a changed record goes, instead of to
// its place in the file, into m_deferred (a deletion only into m_deferredDeleted), and every
// read of it is served from there. The pack writes its copy from the file and those records,
// so that its rename commits them all at once; an unlock or close without a pack drops them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "xbase/Code4.h"
#include "xbase/FileHandle.h"
#include "xbase/FileIdentity.h"
#include "xbase/Memo4.h"
#include "xbase/MemoCompact.h"
#include "xbase/ReadAhead.h"
#include "xbase/TableLayout.h"

namespace xb {
struct ParkedTable;
}

class Data4 {
public:
    Data4(Code4* c4, std::string path, bool bExclusive);
    ~Data4();
    Data4(const Data4&) = delete;
    Data4& operator=(const Data4&) = delete;

    // Opens the table; with firstLock >= 0 also takes the lock of that record (0: the append
    // lock), when it is free, before the names are looked at, so that the open's check is the
    // lock's check too.
    int Open(long firstLock = kNoFirstLock);
    static constexpr long kNoFirstLock = -1;
    int Create(const Field4info* fields);
    // Writes a changed record (unless an error is recorded), releases every lock and closes the
    // files; 0 or the first error. With pLeft, also gives the file as the close left it, looked
    // at before the locks go (*pbLeft false when it could not be had).
    int Close(FileStamp4* pLeft = nullptr, bool* pbLeft = nullptr);

    int Top();
    int Skip(long n);
    long RecNo() const { return m_recNo; }
    long RecCount();
    int RefreshRecord();
    int Lock(long recNo, int releaseOthers);
    int LockAll();
    int Unlock();
    int AppendStart(int useMemoEntries);
    int Blank();
    int Append();
    int Delete();
    bool Deleted() const;
    int DeferChanges();
    int Pack();
    // Packs the table when its memo file holds more than twice the bytes of its live memos plus
    // kMemoSlackBytes, if the table can be had at once; 1 packed, 0 not, or the error.
    int CompactMemo();
    // What the name showed of the file last; false when it was not looked at.
    bool NamedStamp(FileStamp4& stamp) const;
    // Gives back the append lock that the last append kept (see Append), if it is still kept,
    // and with bAlsoTakenAtOpen also one that the open took for the append to come.
    void ReleaseKeptAppend(bool bAlsoTakenAtOpen = false);
    Field4* FieldByName(const char* name);
    int FieldCount() const { return static_cast<int>(m_fieldHandles.size()); }
    Field4* FieldAt(int j) {
        return j >= 1 && j <= FieldCount() ? m_fieldHandles[static_cast<size_t>(j - 1)].get()
                                           : nullptr;
    }

    // Field access for Field4.
    const xb::FieldInfo4& Info(int index) const {
        return m_layout.fields[static_cast<size_t>(index)];
    }
    char* FieldData(int index) {
        return m_record.data() + m_layout.fields[static_cast<size_t>(index)].offset;
    }
    const char* FieldData(int index) const {
        return m_record.data() + m_layout.fields[static_cast<size_t>(index)].offset;
    }
    // True when the current record may be changed now; otherwise raises the error (lock
    // enforcement, or an error already recorded) and gives false.
    bool CanChange(long location);
    void MarkDirty() { m_bDirty = true; }
    int MemoText(int index, std::string& text);
    void SetMemoText(int index, std::string text);

    Code4* Context() const { return m_c4; }
    const std::string& Path() const { return m_strPath; }
    uint32_t RecordLength() const { return m_layout.recordLength; }

private:
    struct PendingMemo {
        bool bPending = false;
        std::string text;
    };

    int OpenFile(xb::CFileHandle& file, bool& bReadOnly);
    // fileSize < 0: the size is asked of the file. header receives the bytes the layout was
    // read from.
    int ReadLayout(int fd, xb::TableLayout& layout, long location, off_t fileSize = -1,
                   std::vector<uint8_t>* header = nullptr);
    // Reads the header's first nWant bytes (by default all of a header of up to 126 fields).
    int ReadHeaderStart(int fd, std::vector<uint8_t>& bytes, long location, off_t fileSize,
                        size_t nWant = 0);
    // The layout from the header's bytes; reads the rest of a longer header.
    int ParseLayout(int fd, std::vector<uint8_t>& bytes, xb::TableLayout& layout, long location,
                    off_t fileSize);
    // Opens with the descriptors kept from the last close of the same file; 0 or the error4
    // code, or kNotResumed (the kept descriptors closed) when the file must be opened afresh.
    int Resume(xb::ParkedTable& parked);
    static constexpr int kNotResumed = 1;
    // Reopens after finding the file replaced, before the engine gives up (something keeps
    // swapping the file faster than it can be opened).
    static constexpr int kMaxReopens = 50;
    int OpenMemo();
    // Create's steps (Data4Create.cpp): the fields checked and described, the names checked
    // free, the files made and named (or, failing, removed), and the new table taken on.
    struct NewTable;
    int DescribeFields(const Field4info* fields, NewTable& table);
    int CheckNamesFree(const NewTable& table);
    int MakeNewFiles(NewTable& table);
    // Removes the files the create made, then raises the error.
    int FailCreate(NewTable& table, int code, long location, const std::string& path);
    void AdoptNew(NewTable& table);
    // Keeps the descriptors of a table closed without error for its next open.
    void Park();
    void Adopt(xb::TableLayout layout);
    int ReadHeaderCount(uint32_t& count, long location);
    int WriteHeaderCount(uint32_t count, long location);
    // The count (and today's date) written into the header without raising an error: 0, or -1
    // with errno set.
    int StoreHeaderCount(uint32_t count);
    // The append's writes under the append lock (held, or not needed); bSizeNoted: the size of
    // the file is the one the lock's check of the name saw.
    int AppendRecord(bool bSizeNoted);
    // Undoes a failed append's writes after the counted records at pos: the end-of-file byte
    // there and nothing after it. Silent; errno stays as it was.
    void TakeBackAppend(uint64_t pos);
    int Flush();
    int WritePendingMemos();
    int ReadRecord(uint32_t recNo);
    void SetNoRecord(bool bEof);
    void DropPendingMemos();
    bool ReadsFresh(uint32_t recNo) const;
    int CheckReplaced(bool& bReplaced);
    // Forgets the identity of m_file; called whenever m_file changes.
    void ForgetIdentity() {
        m_bIdentified = false;
        m_bNamed = false;
    }
    // Notes what the name showed of m_file: a stat of the name that gave m_file's own inode.
    void NoteNamed(const struct stat& named);
    // Open's work: the kept descriptors, else the file opened afresh.
    int OpenTable();
    // Takes the lock that the open was asked for (m_firstLock), if any and free, on fd.
    void TakeFirstLock(int fd, bool bWrite);
    // The file as it is now: what the name showed, unless this handle wrote since, else asked of
    // the descriptor; false when that failed.
    bool LeftStamp(FileStamp4& stamp);
    // The append lock is no longer kept (released, or gone with the others).
    void ForgetKeptAppend();
    // Releases every lock of m_file (open guard, records, append position); silent.
    void UnlockAll();
    int Reopen();
    // The marker of a switch to a packed pair is there (MemoSwitch.h): waits for the table (fd)
    // and, when the name still stands for fd's file, finishes the switch of the killed pack
    // that left it. Releases the table lock of fd; the caller opens again.
    int SettleSwitch(int fd, bool bWrite, long location);
    // Finishes a killed pack's switch while this handle holds the table that has the name.
    int FinishSwitch(long location);
    // Whether the memo file holds much more than its live memos (false when one of them is
    // not whole: the pack would fail on it).
    int MemoWasteful(bool& bWasteful);
    // CompactMemo's work once the table is held: 1 when the memo file was compacted, else 0
    // or the error.
    int CompactMemoHeld();
    int LockChecked(int64_t start, int64_t length, long location);
    // Keeps the changed current record in the handle instead of the file.
    void DeferRecord();
    // Puts the deferred version of record recNo, if there is one, into the record buffer.
    void ApplyDeferred(uint32_t recNo);
    bool IsDeferredDeleted(uint32_t recNo) const {
        return recNo < m_deferredDeleted.size() && m_deferredDeleted[recNo];
    }
    void DropDeferred();
    // What failed, for an error that is raised once the files made on the way are gone.
    struct IoFailure {
        int code = 0;
        long location = 0;
        std::string path;
    };
    // The pack's new file: the header (with the engine's header length) and the kept records,
    // synced; false (with what failed) when it could not be written.
    // With a compactor, the memos of the kept records are copied into the compacted memo file
    // and the copies' pointers refer to them there.
    bool WritePackedCopy(int tempFd, const std::string& tempPath, uint32_t count, uint32_t& kept,
                         uint32_t& newHeaderLength, xb::CMemoCompactor* compactor,
                         IoFailure& failure);
    // Copies the memos of a kept record (in the new table's bytes at rec) into the compacted
    // memo file and points its memo fields at the copies.
    bool CompactRecordMemos(char* rec, xb::CMemoCompactor& compactor, IoFailure& failure);

    // Moves the handle to the packed table and memo file once they have been switched in.
    void AdoptPacked(xb::CFileHandle table, xb::CFileHandle memo, uint32_t kept,
                     uint32_t newHeaderLength);

    int ReleaseLocks();
    void PostSync();
    std::string MemoPath() const;

    Code4* m_c4;
    std::string m_strPath;
    const bool m_bExclusive;
    bool m_bReadOnly = false;
    xb::CFileHandle m_file;
    // The identity of m_file, valid while m_bIdentified: a descriptor's file never changes, so
    // it is asked of the file once per descriptor.
    xb::FileIdentity m_identity;
    bool m_bIdentified = false;
    // The file as its name showed it last (NoteNamed), valid while m_bNamed.
    FileStamp4 m_named;
    bool m_bNamed = false;
    // This handle wrote to m_file after the name was last looked at.
    bool m_bWrittenSinceNamed = false;
    xb::TableLayout m_layout;
    // The header bytes that m_layout was read from (up to the header length).
    std::vector<uint8_t> m_header;
    std::unique_ptr<xb::CMemo4> m_memo;
    std::vector<std::unique_ptr<Field4>> m_fieldHandles;

    std::vector<char> m_record;
    long m_recNo = 0;  // 0: no current record
    bool m_bEof = false;
    bool m_bDirty = false;
    bool m_bAppending = false;
    std::vector<PendingMemo> m_memos;
    // The appended record and the end-of-file byte, as they go to the file.
    std::vector<char> m_appendBytes;
    // The append lock: taken by the open (held for the append to come), or kept after an
    // append that worked (Code4::Impl::m_appendLock) until the handle's next call.
    enum class AppendLock { None, TakenAtOpen, Kept };
    AppendLock m_append = AppendLock::None;
    // The lock the open under way takes first (kNoFirstLock: none), and whether it got it.
    long m_firstLock = kNoFirstLock;
    bool m_bFirstLockTaken = false;

    bool m_bTableLocked = false;
    std::set<uint32_t> m_lockedRecords;

    bool m_bDeferring = false;
    std::map<uint32_t, std::vector<char>> m_deferred;
    std::vector<bool> m_deferredDeleted;  // by record number

    xb::CReadAhead m_ahead;
};
