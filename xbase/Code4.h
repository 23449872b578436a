// The table engine's interface: FoxPro 2.5 tables (no index files) with FoxPro memo files,
// record and table locks between processes, and one error routine that hands every engine
// error to the program's error hook.
//
// Handles (Data4*, Field4*) are owned by their context and table: a Data4* lives until
// d4close (or code4closeAll / code4initUndo), a Field4* as long as its table.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Access modes of the context, looked at by d4open and d4create.
constexpr int XB_ACCESS_SHARED = 0;     // other processes may read, write and lock
constexpr int XB_ACCESS_EXCLUSIVE = 1;  // nobody else may open the file

// Results of moves and locks; errors are negative (the codes below).
constexpr int XB_SUCCESS = 0;
constexpr int XB_BOF = 2;  // d4skip moved before the first record
constexpr int XB_EOF = 3;  // d4top on an empty table, d4skip past the last record

// Engine error codes (negative), as the error hook receives them.
constexpr int XB_ERR_CLOSE = -10;
constexpr int XB_ERR_CREATE = -20;
constexpr int XB_ERR_LOCK = -50;
constexpr int XB_ERR_OPEN = -60;
constexpr int XB_ERR_PERMISSION = -61;
constexpr int XB_ERR_FILE_COUNT = -63;
constexpr int XB_ERR_FILE_FIND = -64;
constexpr int XB_ERR_READ = -70;
constexpr int XB_ERR_UNLOCK = -110;
constexpr int XB_ERR_WRITE = -120;
constexpr int XB_ERR_NOT_DATA = -200;
// A table header whose record length or header length disagrees with its field descriptors.
constexpr int XB_ERR_HEADER_FIELDS = -205;
constexpr int XB_ERR_FIELD_NAME = -210;
constexpr int XB_ERR_LOCK_ENFORCE = -250;  // a field assigned in a record that is not locked
constexpr int XB_ERR_MEMORY = -920;
constexpr int XB_ERR_NULL_HANDLE = -930;  // a null context, table or field passed to the engine

class Code4;
class Data4;
class Field4;

// The program's answer to engine errors. s1 names the file where one is concerned; s2 and s3
// may be null, but a memo that cannot be read gives in s2 the record whose memo it is
// ("Record 3"). Called by error4 after the code is recorded in the context.
using ErrorHook = void (*)(Code4* c4, int errCode, long location, const char* s1, const char* s2,
                           const char* s3);
void error4SetHook(ErrorHook hook);
// The engine's description of an error code ("File Find Error Opening File" for -64, ...;
// "Invalid or Unknown Error Code" for codes it does not know).
const char* error4text(int errCode);
// The engine's error routine: records the code in the context (when there is one), calls the
// hook, and returns the code so that the caller can hand it on.
int error4(Code4* c4, int errCode, long location, const char* s1 = nullptr,
           const char* s2 = nullptr, const char* s3 = nullptr);

// One field of a table to create: name (up to 10 characters), type C, N, L or M, width,
// decimals. Width 0 for L and M gives the format's widths 1 and 10.
struct Field4info {
    const char* name;
    char type;
    int len;
    int dec;
};

// The engine context: settings that the operations look at, the recorded error, the open
// tables, and the engine's I/O threads (started by init, stopped by code4initUndo).
class Code4 {
public:
    Code4();
    ~Code4();
    Code4(const Code4&) = delete;
    Code4& operator=(const Code4&) = delete;

    // Initialises the context and starts its I/O threads; 0 on success.
    int init();

    int accessMode = XB_ACCESS_SHARED;
    int lockEnforce = 0;    // non-zero: fields may be assigned only in locked or new records
    int errOff = 0;         // the error-output switch: non-zero, errors reach no hook
    int errorCode = 0;      // the last error recorded; operations refuse work while it is < 0
    int lockAttempts = 30;  // tries for a lock held by another process, one a second
    int lockDelayMs = 1000;

    // Implementation state (tables, threads); not for callers.
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Closes every open table of the context and stops its threads.
int code4initUndo(Code4* c4);
// Closes every open table of the context (writing changed records).
int code4closeAll(Code4* c4);

// Opens a table (and its memo file) with the context's access mode; null after an error.
Data4* d4open(Code4* c4, const char* path);
// d4open that also takes the lock of record recNo (recNo 0: the append position, for a
// d4append to come) when that lock is free at the open: the handle then holds it as if d4lock
// had taken it on the table the name stands for. A lock held elsewhere is not waited for: the
// d4lock (with releaseOthers, which keeps a lock of that record already held) or d4append that
// follows takes it as without this call. The append lock taken so is held until that append, a
// lock change or the close, and given up when another handle of the context asks for a lock.
Data4* d4openTryLock(Code4* c4, const char* path, long recNo);
// Creates a table (and, with a memo field, its memo file) and leaves it open; the field list
// ends with an entry whose name is null. An existing file is an error (XB_ERR_CREATE).
Data4* d4create(Code4* c4, const char* path, const Field4info* fields);
// Writes a changed current record, releases the table's locks, closes its files and frees it.
int d4close(Data4* d4);

// The table file as its name last showed it to this handle (at the open, or after taking a
// lock): device, inode, size, modification and change time, for a caller that keeps facts about
// the file between opens. 0, or negative when the handle has not looked at the name. (The
// change time catches a writer that puts the modification time back.)
struct FileStamp4 {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileStamp4& other) const {
        return dev == other.dev && ino == other.ino && size == other.size &&
               mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
               ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
    }
    static FileStamp4 Of(const struct stat& st) {
        return FileStamp4{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
};
int d4namedStamp(Data4* d4, FileStamp4& stamp);
// d4close, and the table file as the close left it (after its last write, before its locks
// went), for the same caller to compare with the next open's d4namedStamp: what changed in
// between was changed by someone else. An equal stamp proves nothing: a change within the
// clock tick of the last one leaves the times as they were. bLeft is false when the file could
// not be looked at.
int d4closeLeftStamp(Data4* d4, FileStamp4& left, bool& bLeft);

// A field of the table by name (any letter case); null (and an error) when there is none.
Field4* d4field(Data4* d4, const char* name);
// Number of fields, and a field by its position (1 = the first); null when out of range.
int d4numFields(Data4* d4);
Field4* d4fieldJ(Data4* d4, int j);

// Moves to the first record / by n records. 0 while on a record, XB_EOF / XB_BOF at the ends,
// negative on an error. A changed current record is written before the move.
int d4top(Data4* d4);
int d4skip(Data4* d4, long n);
// Current record number (1-based); 0 when there is none.
long d4recNo(Data4* d4);
// Number of records in the table (read again from the file's header).
long d4recCount(Data4* d4);
// Length of a record in bytes, the deletion flag included.
long d4recWidth(Data4* d4);
// Reads the current record again from the file (its own changes are dropped).
int d4refreshRecord(Data4* d4);

// Locks a record; with releaseOthers set, other locks of this table are released first.
// A lock held by another process is retried once a second, Code4::lockAttempts times, then
// fails with XB_ERR_LOCK.
int d4lock(Data4* d4, long recNo, int releaseOthers = 1);
// Locks the whole table (every record and the append position).
int d4lockAll(Data4* d4);
// Writes a changed current record and releases every lock of the table.
int d4unlock(Data4* d4);

// Starts a new record at the end: d4appendStart (memo entries of the current record carried
// over only when useMemoEntries is set), d4blank, assignments, then d4append.
int d4appendStart(Data4* d4, int useMemoEntries = 0);
int d4blank(Data4* d4);
// Writes the new record under the append lock. After an append that worked the lock stays held
// until the handle's next call or its close, or until another handle of the context asks for a
// lock: the usual close right after the append releases it together with the table's other
// locks, in one call.
int d4append(Data4* d4);
// Marks the current record deleted.
int d4delete(Data4* d4);
int d4deleted(Data4* d4);
// Locks the whole table and starts a change that reaches the file all at once: from now on the
// records this handle changes or deletes stay in the handle (the handle reads them back as
// changed) and are written only into the packed copy of the next d4pack, whose rename is the
// one moment the change takes effect. A d4unlock, d4close or a lock with releaseOthers set
// before the pack drops them, so a process that ends at any moment leaves the table as it was
// or as the pack made it. Appends and memo texts are written as always.
int d4deferChanges(Data4* d4);
// Removes the records marked deleted, writing the table anew with the engine's header (so a
// table of the older layout loses its backlink area) and its memo file anew with the kept
// records' memos only; the two switch at once, whatever moment the process ends at. Needs the
// whole table locked.
int d4pack(Data4* d4);
// Packs the table when its memo file holds more than twice the bytes of the memos that its
// records refer to, plus 1 MiB, so that replaced memos never pile up; the changed current
// record is written first, and the current record is gone afterwards. It needs the table to
// itself at once: while another handle holds a lock on it, nothing happens (a later call tries
// again). Also removes what a pack that was killed before its commit left. Locks that this call
// took are released again. 1 when it packed, 0 when not, negative on an error.
int d4compactMemo(Data4* d4);

// A field of the current record.
class Field4 {
public:
    // The characters of the field, blank-padded to the width (a memo: its stored pointer).
    std::string str() const;
    // The same characters without a copy; valid until the table moves, reads or closes.
    std::string_view view() const;
    // Cut to the width and blank-padded; a memo field takes the whole text.
    void assign(std::string_view text);
    // Decimal, right-aligned, blank-padded; too wide a number fills the field with '*'.
    void assignLong(long value);
    // The first character ("T" or "F" in a logical field, ' ' when blank).
    explicit operator char() const;
    // Memo fields: the length of the memo text; setLen(0) empties it.
    int setLen(unsigned len);
    // The whole memo text of the current record (what f4memoStr gives); other fields: str().
    std::string memoText();

    const char* name() const;
    char type() const;
    int len() const;
    int decimals() const;

    // Implementation: set up by the table.
    Field4(Data4* d4, int index) : m_d4(d4), m_index(index) {}

private:
    Data4* m_d4;
    int m_index;
};

using Str4 = Field4;
using Field4memo = Field4;

// The number in a numeric field as a 32-bit integer; a blank field reads 0.
long f4long(const Field4* f4);
// The whole text of a memo field of the current record.
std::string f4memoStr(Field4* f4);

// Plain file access for the error hook's header repair; each reports its errors through
// error4 like every engine operation.
class FILE4 {
public:
    FILE4() = default;
    ~FILE4();
    FILE4(const FILE4&) = delete;
    FILE4& operator=(const FILE4&) = delete;

    int m_fd = -1;
    Code4* m_c4 = nullptr;
    std::string m_name;
};
int file4open(FILE4* file, Code4* c4, const char* name, int doAlloc);
// Reads exactly len bytes at pos; 0 on success.
int file4readAll(FILE4* file, long pos, void* buf, unsigned len);
long file4len(FILE4* file);
int file4write(FILE4* file, long pos, const void* buf, unsigned len);
int file4close(FILE4* file);

// Tests put failing or counting file functions in the engine's place through xbase/FileOps.h.
