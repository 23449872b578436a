// The d4 functions of the engine interface: argument checks, then the table's own member.
#include "xbase/Code4.h"
#include "xbase/Code4Impl.h"
#include "xbase/Data4.h"
#include "xbase/ErrorLocations.h"

namespace loc = xb::loc;

namespace {

// Makes the table object and creates or opens its file; the context's list takes it only once that
// worked. A failed Create or Open leaves the object to the unique_ptr, whose destructor releases
// any locks a half-done open took.
Data4* NewTable(Code4* c4, const char* path, bool create, const Field4info* fields,
                long firstLock = Data4::kNoFirstLock) {
    if (c4 == nullptr || path == nullptr) {
        error4(c4, XB_ERR_NULL_HANDLE, loc::kApiNewTable);
        return nullptr;
    }
    // An error already recorded in the context stops every new open or create, without raising
    // another.
    if (c4->errorCode < 0)
        return nullptr;
    auto d4 = std::make_unique<Data4>(c4, path, c4->accessMode == XB_ACCESS_EXCLUSIVE);
    if ((create ? d4->Create(fields) : d4->Open(firstLock)) < 0)
        return nullptr;
    return c4->m_impl->Add(std::move(d4));
}

// The table of a call that works on it: an append lock that its last append kept goes first,
// so that a handle that goes on working holds it no longer than a plain append would.
Data4* Active(Data4* d4) {
    // The default leaves an append lock that the open took (TakenAtOpen) in place; only one kept
    // after an append goes.
    d4->ReleaseKeptAppend();
    return d4;
}

// There is no context to pass, so the error is raised with a null one.
int NullTable(long location) {
    return error4(nullptr, XB_ERR_NULL_HANDLE, location);
}

// Takes the table out of its context's list and closes it (Data4::Close).
int CloseTable(Data4* d4, FileStamp4* pLeft, bool* pbLeft) {
    if (d4 == nullptr)
        return NullTable(loc::kApiClose);
    // Remove gives null for a table its context does not list. Otherwise ownership moves here, and
    // the object is destroyed when this function returns, after Close.
    std::unique_ptr<Data4> owned = d4->Context()->m_impl->Remove(d4);
    if (!owned)
        return NullTable(loc::kApiCloseUnknown);
    return owned->Close(pLeft, pbLeft);
}

}  // namespace

Data4* d4open(Code4* c4, const char* path) {
    return NewTable(c4, path, false, nullptr);
}

Data4* d4openTryLock(Code4* c4, const char* path, long recNo) {
    // -1 is kNoFirstLock (no lock at all) and 0 asks for the append lock, so only negative numbers
    // are refused.
    if (recNo < 0) {
        error4(c4, XB_ERR_LOCK, loc::kApiOpenTryLock, path);
        return nullptr;
    }
    return NewTable(c4, path, false, nullptr, recNo);
}

Data4* d4create(Code4* c4, const char* path, const Field4info* fields) {
    return NewTable(c4, path, true, fields);
}

int d4close(Data4* d4) {
    return CloseTable(d4, nullptr, nullptr);
}

int d4closeLeftStamp(Data4* d4, FileStamp4& left, bool& bLeft) {
    // Set first, so that bLeft stays false when CloseTable stops before Close, as for a null or
    // unlisted table.
    bLeft = false;
    return CloseTable(d4, &left, &bLeft);
}

Field4* d4field(Data4* d4, const char* name) {
    if (d4 == nullptr) {
        NullTable(loc::kApiField);
        return nullptr;
    }
    return d4->FieldByName(name);
}

int d4numFields(Data4* d4) {
    return d4 ? d4->FieldCount() : NullTable(loc::kApiNumFields);
}
Field4* d4fieldJ(Data4* d4, int j) {
    if (d4 == nullptr) {
        NullTable(loc::kApiFieldJ);
        return nullptr;
    }
    return d4->FieldAt(j);
}

int d4top(Data4* d4) {
    // Calls that work on the table go through Active. RecNo, RecordLength, Deleted, FieldCount,
    // FieldAt and FieldByName only read the handle, so an append lock kept by the last append
    // stays through them.
    return d4 ? Active(d4)->Top() : NullTable(loc::kApiTop);
}
int d4skip(Data4* d4, long n) {
    return d4 ? Active(d4)->Skip(n) : NullTable(loc::kApiSkip);
}
long d4recNo(Data4* d4) {
    return d4 ? d4->RecNo() : NullTable(loc::kApiRecNo);
}
long d4recCount(Data4* d4) {
    return d4 ? Active(d4)->RecCount() : NullTable(loc::kApiRecCount);
}
long d4recWidth(Data4* d4) {
    return d4 ? static_cast<long>(d4->RecordLength()) : NullTable(loc::kApiRecWidth);
}
int d4refreshRecord(Data4* d4) {
    return d4 ? Active(d4)->RefreshRecord() : NullTable(loc::kApiRefreshRecord);
}
int d4lock(Data4* d4, long recNo, int releaseOthers) {
    return d4 ? Active(d4)->Lock(recNo, releaseOthers) : NullTable(loc::kApiLock);
}
int d4lockAll(Data4* d4) {
    return d4 ? Active(d4)->LockAll() : NullTable(loc::kApiLockAll);
}
int d4unlock(Data4* d4) {
    return d4 ? Active(d4)->Unlock() : NullTable(loc::kApiUnlock);
}
int d4appendStart(Data4* d4, int useMemoEntries) {
    return d4 ? Active(d4)->AppendStart(useMemoEntries) : NullTable(loc::kApiAppendStart);
}
int d4blank(Data4* d4) {
    return d4 ? Active(d4)->Blank() : NullTable(loc::kApiBlank);
}
int d4append(Data4* d4) {
    return d4 ? Active(d4)->Append() : NullTable(loc::kApiAppend);
}
int d4delete(Data4* d4) {
    return d4 ? Active(d4)->Delete() : NullTable(loc::kApiDelete);
}
int d4deleted(Data4* d4) {
    // Deleted looks at the flag byte of the current record buffer, without reading the file.
    return d4 ? (d4->Deleted() ? 1 : 0) : NullTable(loc::kApiDeleted);
}
int d4deferChanges(Data4* d4) {
    return d4 ? Active(d4)->DeferChanges() : NullTable(loc::kApiDeferChanges);
}
int d4pack(Data4* d4) {
    return d4 ? Active(d4)->Pack() : NullTable(loc::kApiPack);
}
int d4compactMemo(Data4* d4) {
    return d4 ? Active(d4)->CompactMemo() : NullTable(loc::kApiCompactMemo);
}

int d4namedStamp(Data4* d4, FileStamp4& stamp) {
    if (d4 == nullptr)
        return NullTable(loc::kApiNamedStamp);
    // A stamp that was never taken gives -1 without raising an error.
    return d4->NamedStamp(stamp) ? 0 : -1;
}
