// The d4 functions of the engine interface: argument checks, then the table's own member.
#include "xbase/Code4.h"
#include "xbase/Code4Impl.h"
#include "xbase/Data4.h"

namespace {

Data4* NewTable(Code4* c4, const char* path, bool create, const Field4info* fields) {
    if (c4 == nullptr || path == nullptr) {
        error4(c4, XB_ERR_NULL_HANDLE, 400);
        return nullptr;
    }
    if (c4->errorCode < 0)
        return nullptr;
    auto d4 = std::make_unique<Data4>(c4, path, c4->accessMode == XB_ACCESS_EXCLUSIVE);
    if ((create ? d4->Create(fields) : d4->Open()) < 0)
        return nullptr;
    return c4->m_impl->Add(std::move(d4));
}

int NullTable(long location) {
    return error4(nullptr, XB_ERR_NULL_HANDLE, location);
}

}  // namespace

Data4* d4open(Code4* c4, const char* path) {
    return NewTable(c4, path, false, nullptr);
}

Data4* d4create(Code4* c4, const char* path, const Field4info* fields) {
    return NewTable(c4, path, true, fields);
}

int d4close(Data4* d4) {
    if (d4 == nullptr)
        return NullTable(401);
    std::unique_ptr<Data4> owned = d4->Context()->m_impl->Remove(d4);
    if (!owned)
        return NullTable(402);
    return owned->Close();
}

Field4* d4field(Data4* d4, const char* name) {
    if (d4 == nullptr) {
        NullTable(403);
        return nullptr;
    }
    return d4->FieldByName(name);
}

int d4numFields(Data4* d4) {
    return d4 ? d4->FieldCount() : NullTable(419);
}
Field4* d4fieldJ(Data4* d4, int j) {
    if (d4 == nullptr) {
        NullTable(420);
        return nullptr;
    }
    return d4->FieldAt(j);
}

int d4top(Data4* d4) {
    return d4 ? d4->Top() : NullTable(404);
}
int d4skip(Data4* d4, long n) {
    return d4 ? d4->Skip(n) : NullTable(405);
}
long d4recNo(Data4* d4) {
    return d4 ? d4->RecNo() : NullTable(406);
}
long d4recCount(Data4* d4) {
    return d4 ? d4->RecCount() : NullTable(407);
}
long d4recWidth(Data4* d4) {
    return d4 ? static_cast<long>(d4->RecordLength()) : NullTable(408);
}
int d4refreshRecord(Data4* d4) {
    return d4 ? d4->RefreshRecord() : NullTable(409);
}
int d4lock(Data4* d4, long recNo, int releaseOthers) {
    return d4 ? d4->Lock(recNo, releaseOthers) : NullTable(410);
}
int d4lockAll(Data4* d4) {
    return d4 ? d4->LockAll() : NullTable(411);
}
int d4unlock(Data4* d4) {
    return d4 ? d4->Unlock() : NullTable(412);
}
int d4appendStart(Data4* d4, int useMemoEntries) {
    return d4 ? d4->AppendStart(useMemoEntries) : NullTable(413);
}
int d4blank(Data4* d4) {
    return d4 ? d4->Blank() : NullTable(414);
}
int d4append(Data4* d4) {
    return d4 ? d4->Append() : NullTable(415);
}
int d4delete(Data4* d4) {
    return d4 ? d4->Delete() : NullTable(416);
}
int d4deleted(Data4* d4) {
    return d4 ? (d4->Deleted() ? 1 : 0) : NullTable(417);
}
int d4deferChanges(Data4* d4) {
    return d4 ? d4->DeferChanges() : NullTable(440);
}
int d4pack(Data4* d4) {
    return d4 ? d4->Pack() : NullTable(418);
}
int d4compactMemo(Data4* d4) {
    return d4 ? d4->CompactMemo() : NullTable(441);
}
