// An open table: creating a new table and its memo file.
#include "xbase/Data4.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xbase/Code4Impl.h"
#include "xbase/ErrorLocations.h"
#include "xbase/ErrorMap.h"
#include "xbase/LockLayout.h"
#include "xbase/Locks.h"
#include "xbase/MemoSwitch.h"
#include "xbase/TableFormat.h"

using namespace xb;

namespace {

bool ValidFieldName(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0 || n > kMaxFieldNameLength || !(std::isalpha(static_cast<unsigned char>(name[0]))))
        return false;
    return std::all_of(name, name + n, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

std::string UpperCase(const char* text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The table being created: its fields as the header describes them, the bytes of its file, and
// the names its files are made under before they get their own.
struct Data4::NewTable {
    std::vector<FieldDescriptor> descriptors;
    uint32_t recordLength = 1;
    bool hasMemo = false;
    TableHeader header;
    // The header and the end-of-file byte.
    std::vector<uint8_t> bytes;
    std::string memoPath;
    std::string tempPath;
    std::string memoTempPath;
    std::unique_ptr<CMemo4> memo;
    // The memo file has its own name already (the table not yet).
    bool bMemoNamed = false;
};

namespace {

// Checks a field's type, width and decimals (width 0 giving the format's width for L and M) and
// puts them into its descriptor; false for a field the format cannot hold.
bool DescribeField(const Field4info& f, FieldDescriptor& d) {
    d.type = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
    int width = f.len;
    const int decimals = f.dec;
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
            break;
        default:
            ok = false;
    }
    d.width = static_cast<uint8_t>(width);
    d.decimals = static_cast<uint8_t>(decimals);
    return ok;
}

// The header (dated today) and the end-of-file byte of a table of these fields without records.
std::vector<uint8_t> EmptyTableBytes(const std::vector<FieldDescriptor>& descriptors,
                                     TableHeader& header) {
    const size_t headerLength = header.headerLength;
    std::vector<uint8_t> bytes(headerLength + 1, 0);
    TodayForHeader(header);
    header.recordCount = 0;
    EncodeTableHeader(header, bytes.data());
    for (size_t i = 0; i < descriptors.size(); ++i)
        EncodeFieldDescriptor(descriptors[i],
                              bytes.data() + kHeaderPrefixSize + kFieldDescriptorSize * i);
    bytes[kHeaderPrefixSize + kFieldDescriptorSize * descriptors.size()] = kHeaderTerminator;
    bytes[headerLength] = kEndOfFile;
    return bytes;
}

}  // namespace

int Data4::Create(const Field4info* fields) {
    if (fields == nullptr || fields[0].name == nullptr)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateNoFields, m_strPath.c_str());
    NewTable table;
    if (int rc = DescribeFields(fields, table); rc < 0)
        return rc;
    const size_t headerLength = TableHeaderLength(table.descriptors.size());
    if (table.recordLength > UINT16_MAX || headerLength > UINT16_MAX)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateTooLong, m_strPath.c_str());
    table.header.version = table.hasMemo ? kVersionWithMemo : kVersionPlain;
    table.header.headerLength = static_cast<uint16_t>(headerLength);
    table.header.recordLength = static_cast<uint16_t>(table.recordLength);

    // Neither name may be taken. The files are then made whole under names of their own and
    // only then given their names, so that a create that fails or is killed leaves no table
    // behind; the clean-up runs before the error reaches the hook, which may end the process.
    table.memoPath = MemoPath();
    if (int rc = CheckNamesFree(table); rc < 0)
        return rc;
    if (int rc = MakeNewFiles(table); rc < 0)
        return rc;
    AdoptNew(table);
    PostSync();
    return 0;
}

int Data4::DescribeFields(const Field4info* fields, NewTable& table) {
    for (const Field4info* f = fields; f->name != nullptr; ++f) {
        const std::string name = UpperCase(f->name);
        if (!ValidFieldName(f->name) ||
            std::any_of(table.descriptors.begin(), table.descriptors.end(),
                        [&](const FieldDescriptor& d) { return d.name == name; }))
            return error4(m_c4, XB_ERR_FIELD_NAME, loc::kTableCreateFieldName, m_strPath.c_str(),
                          f->name);
        FieldDescriptor d;
        d.name = name;
        if (!DescribeField(*f, d))
            return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateFieldType, m_strPath.c_str(),
                          f->name);
        d.offset = table.recordLength;
        table.recordLength += d.width;
        table.hasMemo = table.hasMemo || d.type == 'M';
        table.descriptors.push_back(d);
    }
    return 0;
}

int Data4::CheckNamesFree(const NewTable& table) {
    struct stat existing {};
    if (xbFileOps().stat(m_strPath.c_str(), &existing) == 0)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateTableExists, m_strPath.c_str());
    if (table.hasMemo && xbFileOps().stat(table.memoPath.c_str(), &existing) == 0)
        return error4(m_c4, XB_ERR_CREATE, loc::kTableCreateMemoExists, table.memoPath.c_str());
    return 0;
}

int Data4::MakeNewFiles(NewTable& table) {
    table.tempPath = m_strPath + ".new";
    table.memoTempPath = table.memoPath + ".new";
    // Left by a create that was killed.
    xbFileOps().unlink(table.tempPath.c_str());
    if (table.hasMemo) {
        xbFileOps().unlink(table.memoTempPath.c_str());
        table.memo = std::make_unique<CMemo4>(m_c4, table.memoTempPath);
        if (int rc = table.memo->Create(); rc < 0)
            return rc;  // the memo file removed itself
    }
    const int fd =
        xbFileOps().open(table.tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return FailCreate(table, CreateErrorCode(errno), loc::kTableCreateTemporary,
                          table.tempPath);
    m_file = CFileHandle(fd);
    ForgetIdentity();
    if (TryLockRange(fd, m_bExclusive, kOpenGuard, 1) != LockResult::Taken)
        return FailCreate(table, XB_ERR_PERMISSION, loc::kTableCreateGuard, m_strPath);

    table.bytes = EmptyTableBytes(table.descriptors, table.header);
    if (WriteAt(fd, table.bytes.data(), table.bytes.size(), 0) != 0)
        return FailCreate(table, WriteErrorCode(errno), loc::kTableCreateWrite, table.tempPath);
    if (xbFileOps().fsync(fd) != 0)
        return FailCreate(table, WriteErrorCode(errno), loc::kTableCreateSync, table.tempPath);
    if (table.memo && table.memo->Sync() != 0)
        return FailCreate(table, WriteErrorCode(errno), loc::kTableCreateMemoSync,
                          table.memoTempPath);
    // The memo file first: a table that has its name always has its memo file.
    if (table.memo) {
        if (xbFileOps().link(table.memoTempPath.c_str(), table.memoPath.c_str()) != 0)
            return FailCreate(table, CreateErrorCode(errno), loc::kTableCreateMemoName,
                              table.memoPath);
        table.bMemoNamed = true;
    }
    if (xbFileOps().link(table.tempPath.c_str(), m_strPath.c_str()) != 0)
        return FailCreate(table, CreateErrorCode(errno), loc::kTableCreateName, m_strPath);
    xbFileOps().unlink(table.tempPath.c_str());
    if (table.memo) {
        xbFileOps().unlink(table.memoTempPath.c_str());
        table.memo->Renamed(table.memoPath);
    }
    SyncFolderOf(m_strPath);
    return 0;
}

int Data4::FailCreate(NewTable& table, int code, long location, const std::string& path) {
    m_file.Close();
    ForgetIdentity();
    xbFileOps().unlink(table.tempPath.c_str());
    if (table.memo)
        table.memo->Remove();
    if (table.bMemoNamed)
        xbFileOps().unlink(table.memoPath.c_str());
    return error4(m_c4, code, location, path.c_str());
}

void Data4::AdoptNew(NewTable& table) {
    m_memo = std::move(table.memo);
    TableLayout layout;
    layout.version = table.header.version;
    layout.headerLength = table.header.headerLength;
    layout.recordLength = table.header.recordLength;
    for (const FieldDescriptor& d : table.descriptors)
        layout.fields.push_back(
            FieldInfo4{d.name, d.type, static_cast<int>(d.offset), d.width, d.decimals});
    Adopt(std::move(layout));
    m_header.assign(table.bytes.begin(),
                    table.bytes.begin() + static_cast<std::ptrdiff_t>(table.header.headerLength));
    struct stat st {};
    if (xbFileOps().fstat(m_file.Get(), &st) == 0) {
        m_identity = FileIdentity::Of(st);
        m_bIdentified = true;
    }
}
