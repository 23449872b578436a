// The file-backed registry store: key folders, the .reg-syntax values file and its atomic
// rewrite under the key's lock.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ProgramInfo.h"

namespace {

constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = "values.lock";
// How long a write waits for another writer's lock on the key, and how often it looks.
constexpr std::chrono::milliseconds kKeyLockWait{3000};
constexpr std::chrono::milliseconds kKeyLockRetry{20};
constexpr const char* kTempFile = "values.tmp";
// A values file is a handful of lines; anything bigger than this is not one of ours.
constexpr off_t kMaxValuesFileSize = 16 * 1024 * 1024;

class CUniqueFd {
public:
    explicit CUniqueFd(int fd = -1) : m_fd(fd) {}
    ~CUniqueFd() { Reset(); }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    void Assign(int fd) {
        Reset();
        m_fd = fd;
    }
    // Closes the descriptor and reports whether the close succeeded.
    bool Reset() {
        bool ok = true;
        if (m_fd >= 0) {
            ok = close(m_fd) == 0;
            m_fd = -1;
        }
        return ok;
    }

private:
    int m_fd;
};

long ErrnoToResult(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
            return REG_ERROR_ACCESS_DENIED;
        case ENOENT:
            return REG_ERROR_NOT_FOUND;
        default:
            return REG_ERROR_IO;
    }
}

// ----- key paths -----

bool IsReservedName(const std::string& c) {
    return c == "." || c == ".." || c == kValuesFile || c == kLockFile || c == kTempFile ||
           c.find('/') != std::string::npos;
}

bool SplitKeyPath(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    std::string cur;
    for (const char ch : path) {
        if (ch == '\\') {
            if (!cur.empty()) {
                parts.push_back(cur);
            }
            cur.clear();
        } else if (ch == '\0') {
            return false;
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) {
        parts.push_back(cur);
    }
    for (const std::string& p : parts) {
        if (IsReservedName(p)) {
            return false;
        }
    }
    return true;
}

// ----- the values file -----

struct CRegLine {
    bool bValue = false;
    std::string strRaw;  // the line as read, for lines that are not values
    std::string strName;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct CValuesFile {
    std::vector<CRegLine> lines;
    bool bCrLf = false;
};

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool StartsWithNoCase(const std::string& s, size_t pos, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() - pos >= n && EqualsNoCase(s.substr(pos, n), prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool OnlyBlanksFrom(const std::string& s, size_t pos) {
    for (; pos < s.size(); ++pos) {
        if (s[pos] != ' ' && s[pos] != '\t') {
            return false;
        }
    }
    return true;
}

void SkipBlanks(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) {
        ++pos;
    }
}

// Reads a quoted text starting at s[pos] == '"'. \\ and \" are escapes; a backslash before any
// other character stands for itself, so a hand-written "C:\temp" reads as written.
bool ParseQuoted(const std::string& s, size_t& pos, std::string& out) {
    out.clear();
    if (pos >= s.size() || s[pos] != '"') {
        return false;
    }
    for (++pos; pos < s.size(); ++pos) {
        const char ch = s[pos];
        if (ch == '"') {
            ++pos;
            return true;
        }
        if (ch == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
            out += s[++pos];
        } else {
            out += ch;
        }
    }
    return false;
}

// Parses the hex list of a hex: or hex(n): value from s[pos]; a trailing '\\' continues the list
// on the next line, which is taken from `lines` at `next` (and consumed).
bool ParseHexList(std::string s, size_t pos, const std::vector<std::string>& lines, size_t& next,
                  std::vector<uint8_t>& out) {
    out.clear();
    for (;;) {
        SkipBlanks(s, pos);
        if (pos == s.size()) {
            return true;
        }
        if (s[pos] == '\\' && OnlyBlanksFrom(s, pos + 1)) {
            if (next >= lines.size()) {
                return false;
            }
            s = lines[next++];
            pos = 0;
            continue;
        }
        const int hi = HexDigit(s[pos]);
        if (hi < 0) {
            return false;
        }
        int value = hi;
        ++pos;
        if (pos < s.size() && HexDigit(s[pos]) >= 0) {
            value = value * 16 + HexDigit(s[pos]);
            ++pos;
        }
        out.push_back(static_cast<uint8_t>(value));
        SkipBlanks(s, pos);
        if (pos == s.size()) {
            return true;
        }
        if (s[pos] != ',') {
            return false;
        }
        ++pos;
    }
}

// Parses the value line lines[index] (and any continuation lines, advancing `next` past them).
bool ParseValueLine(const std::vector<std::string>& lines, size_t index, size_t& next,
                    CRegLine& out) {
    const std::string& s = lines[index];
    next = index + 1;
    size_t pos = 0;
    if (s.empty()) {
        return false;
    }
    if (s[0] == '@') {
        out.strName.clear();
        pos = 1;
    } else if (!ParseQuoted(s, pos, out.strName)) {
        return false;
    }
    SkipBlanks(s, pos);
    if (pos >= s.size() || s[pos] != '=') {
        return false;
    }
    ++pos;
    SkipBlanks(s, pos);
    if (pos < s.size() && s[pos] == '"') {
        std::string text;
        if (!ParseQuoted(s, pos, text) || !OnlyBlanksFrom(s, pos)) {
            return false;
        }
        out.type = REG_SZ;
        out.data.assign(text.begin(), text.end());
        out.data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(s, pos, "dword:")) {
        pos += 6;
        uint32_t value = 0;
        int digits = 0;
        for (; pos < s.size() && HexDigit(s[pos]) >= 0; ++pos, ++digits) {
            value = value * 16 + static_cast<uint32_t>(HexDigit(s[pos]));
        }
        if (digits < 1 || digits > 8 || !OnlyBlanksFrom(s, pos)) {
            return false;
        }
        out.type = REG_DWORD;
        out.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        return true;
    }
    if (StartsWithNoCase(s, pos, "hex:")) {
        out.type = REG_BINARY;
        return ParseHexList(s, pos + 4, lines, next, out.data);
    }
    if (StartsWithNoCase(s, pos, "hex(")) {
        pos += 4;
        uint32_t type = 0;
        int digits = 0;
        for (; pos < s.size() && HexDigit(s[pos]) >= 0; ++pos, ++digits) {
            type = type * 16 + static_cast<uint32_t>(HexDigit(s[pos]));
        }
        if (digits < 1 || digits > 8 || s.compare(pos, 2, "):") != 0) {
            return false;
        }
        out.type = type;
        return ParseHexList(s, pos + 2, lines, next, out.data);
    }
    return false;
}

CValuesFile ParseValuesFile(const std::string& text) {
    CValuesFile file;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (lines.empty()) {
                file.bCrLf = true;
            }
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    for (size_t i = 0; i < lines.size();) {
        CRegLine entry;
        size_t next = i + 1;
        if (ParseValueLine(lines, i, next, entry)) {
            entry.bValue = true;
            bool replaced = false;
            for (CRegLine& earlier : file.lines) {
                if (earlier.bValue && EqualsNoCase(earlier.strName, entry.strName)) {
                    earlier.type = entry.type;
                    earlier.data = std::move(entry.data);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                file.lines.push_back(std::move(entry));
            }
            i = next;
        } else {
            entry.strRaw = lines[i];
            file.lines.push_back(std::move(entry));
            ++i;
        }
    }
    return file;
}

std::string QuoteText(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
        }
        out += ch;
    }
    out += '"';
    return out;
}

// A REG_SZ is written as a quoted text when that reads back to the same bytes: exactly one NUL,
// at the end, and no line end inside.
bool IsPlainText(const std::vector<uint8_t>& data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') {
            return false;
        }
    }
    return true;
}

std::string FormatValueLine(const CRegLine& v) {
    std::string line = v.strName.empty() ? "@" : QuoteText(v.strName);
    line += '=';
    char buf[32];
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const uint32_t value =
            static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
            (static_cast<uint32_t>(v.data[2]) << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof(buf), "dword:%08x", value);
        line += buf;
    } else if (v.type == REG_SZ && IsPlainText(v.data)) {
        line += QuoteText(std::string(v.data.begin(), v.data.end() - 1));
    } else {
        std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
        line += buf;
        for (size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : ",%02x", v.data[i]);
            line += buf;
        }
    }
    return line;
}

std::string FormatValuesFile(const CValuesFile& file) {
    const char* eol = file.bCrLf ? "\r\n" : "\n";
    std::string text;
    for (const CRegLine& line : file.lines) {
        text += line.bValue ? FormatValueLine(line) : line.strRaw;
        text += eol;
    }
    return text;
}

CRegLine* FindValue(CValuesFile& file, const std::string& name) {
    for (CRegLine& line : file.lines) {
        if (line.bValue && EqualsNoCase(line.strName, name)) {
            return &line;
        }
    }
    return nullptr;
}

// ----- file access -----

std::string Join(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

bool IsPrivateMode(mode_t mode) {
    return (mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Reads the key's values file. A missing file is an empty one (REG_SUCCESS, bExists false).
long ReadValuesFile(const std::string& folder, bool bPrivate, CValuesFile& file, bool& bExists,
                    mode_t& mode) {
    bExists = false;
    file = CValuesFile();
    const std::string path = Join(folder, kValuesFile);
    CUniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | (bPrivate ? O_NOFOLLOW : 0)));
    if (!fd.IsValid()) {
        return errno == ENOENT ? REG_SUCCESS : ErrnoToResult(errno);
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        return REG_ERROR_IO;
    }
    if (!S_ISREG(st.st_mode)) {
        return bPrivate ? REG_ERROR_ACCESS_DENIED : REG_ERROR_IO;
    }
    if (bPrivate && !IsPrivateMode(st.st_mode)) {
        return REG_ERROR_ACCESS_DENIED;
    }
    if (st.st_size > kMaxValuesFileSize) {
        return REG_ERROR_IO;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd.Get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return REG_ERROR_IO;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (static_cast<off_t>(text.size()) > kMaxValuesFileSize) {
            return REG_ERROR_IO;
        }
    }
    file = ParseValuesFile(text);
    bExists = true;
    mode = st.st_mode & 0777;
    return REG_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces the values file with `text` in one rename, so that a reader sees the old file or the
// new one and a crash leaves one of them whole. Called with the key's lock held.
long ReplaceValuesFile(const std::string& folder, const std::string& text, mode_t mode) {
    const std::string tmp = Join(folder, kTempFile);
    const std::string path = Join(folder, kValuesFile);
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return ErrnoToResult(errno);
    }
    CUniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.IsValid()) {
        return ErrnoToResult(errno);
    }
    // The mode is set explicitly: a umask of the writer must not make the settings unreadable
    // for the monitor, nor a secret readable by others.
    const bool ok = fchmod(fd.Get(), mode) == 0 && WriteAll(fd.Get(), text) &&
                    fsync(fd.Get()) == 0 && fd.Reset() && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        unlink(tmp.c_str());
        return ErrnoToResult(err);
    }
    // The rename itself is durable only once the folder is synced.
    CUniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsValid()) {
        fsync(dir.Get());
    }
    return REG_SUCCESS;
}

// The key's exclusive write lock, held for the life of the object. Only whoever may change the
// key can take it: the lock file is opened for writing and readable by nobody else (read and
// write for each class that may write the key's folder), so a user who may only read the key
// cannot hold a writer up with a lock of their own. The wait is bounded all the same.
class CKeyLock {
public:
    CKeyLock(const std::string& folder, bool bPrivate) {
        struct stat folderStat {};
        if (stat(folder.c_str(), &folderStat) != 0) {
            m_result = ErrnoToResult(errno);
            return;
        }
        const mode_t mode = LockFileMode(folderStat.st_mode, bPrivate);
        const std::string path = Join(folder, kLockFile);
        m_fd.Assign(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!m_fd.IsValid()) {
            m_result = ErrnoToResult(errno);
            return;
        }
        // A lock file of an earlier version may be readable by others: made private again.
        struct stat st {};
        if (fstat(m_fd.Get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode) {
            (void)fchmod(m_fd.Get(), mode);
        }
        // The monitor saves on its window thread: a holder that never lets go (a hung or
        // stopped writer) must not hang it. The wait is bounded, and a lock not had in time
        // refuses the write.
        const auto deadline = std::chrono::steady_clock::now() + kKeyLockWait;
        while (flock(m_fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                m_result = REG_ERROR_IO;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                m_result = REG_ERROR_ACCESS_DENIED;
                return;
            }
            std::this_thread::sleep_for(kKeyLockRetry);
        }
        m_result = REG_SUCCESS;
    }
    long Result() const { return m_result; }

private:
    static mode_t LockFileMode(mode_t folderMode, bool bPrivate) {
        mode_t mode = S_IRUSR | S_IWUSR;
        if (!bPrivate && (folderMode & S_IWGRP) != 0)
            mode |= S_IRGRP | S_IWGRP;
        if (!bPrivate && (folderMode & S_IWOTH) != 0)
            mode |= S_IROTH | S_IWOTH;
        return mode;
    }

    CUniqueFd m_fd;
    long m_result = REG_ERROR_IO;
};

bool CanAccess(const std::string& path, int mode) {
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// The rights of `access` on an existing key folder, by the caller's effective ids.
long CheckAccess(const std::string& folder, uint32_t access) {
    if ((access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)) != 0) {
        if (!CanAccess(folder, R_OK | X_OK)) {
            return REG_ERROR_ACCESS_DENIED;
        }
        const std::string values = Join(folder, kValuesFile);
        if (!CanAccess(values, R_OK) && errno != ENOENT) {
            return REG_ERROR_ACCESS_DENIED;
        }
    }
    if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0 && !CanAccess(folder, W_OK | X_OK)) {
        return REG_ERROR_ACCESS_DENIED;
    }
    return REG_SUCCESS;
}

// Makes sure `folder` is a directory: stat first, so that an existing key opens also when its
// parent is not writable; creates it with `mode` otherwise.
long EnsureFolder(const std::string& folder, mode_t mode, bool bCreate) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? REG_SUCCESS : REG_ERROR_IO;
    }
    if (errno != ENOENT) {
        return ErrnoToResult(errno);
    }
    if (!bCreate) {
        return REG_ERROR_NOT_FOUND;
    }
    if (mkdir(folder.c_str(), mode) != 0) {
        if (errno == EEXIST) {
            return EnsureFolder(folder, mode, false);  // made by another process meanwhile
        }
        return ErrnoToResult(errno);
    }
    chmod(folder.c_str(), mode);  // the mode as asked, whatever the umask
    return REG_SUCCESS;
}

long OpenOrCreate(RegRoot root, const std::string& path, uint32_t access, uint32_t options,
                  bool bCreate, std::string& folder) {
    std::vector<std::string> parts;
    if (!SplitKeyPath(path, parts)) {
        return REG_ERROR_INVALID_PARAMETER;
    }
    const bool bPrivate = (options & REG_OPTION_PRIVATE) != 0;
    // The store's own folders come first; they are made as needed like any missing key.
    const std::string system = GetSystemDir();
    for (const std::string& f : {system, system + "/registry", RegRootFolder(root)}) {
        const long r = EnsureFolder(f, 0755, bCreate);
        if (r != REG_SUCCESS) {
            return r;
        }
    }
    folder = RegRootFolder(root);
    for (size_t i = 0; i < parts.size(); ++i) {
        folder += "/" + parts[i];
        const bool bLast = i + 1 == parts.size();
        const long r = EnsureFolder(folder, bLast && bPrivate ? 0700 : 0755, bCreate);
        if (r != REG_SUCCESS) {
            return r;
        }
    }
    return CheckAccess(folder, access);
}

}  // namespace

std::string RegRootFolder(RegRoot /*root*/) {
    return GetSystemDir() + "/registry/HKEY_LOCAL_MACHINE";
}

long RegCreateKey(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                  uint32_t options) {
    out = RegKeyHandle();
    std::string folder;
    const long r = OpenOrCreate(root, path, access, options, true, folder);
    if (r == REG_SUCCESS) {
        out.m_strFolder = folder;
        out.m_access = access;
        out.m_options = options;
        out.m_bOpen = true;
    }
    return r;
}

long RegOpenKey(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                uint32_t options) {
    out = RegKeyHandle();
    std::string folder;
    const long r = OpenOrCreate(root, path, access, options, false, folder);
    if (r == REG_SUCCESS) {
        out.m_strFolder = folder;
        out.m_access = access;
        out.m_options = options;
        out.m_bOpen = true;
    }
    return r;
}

long RegCloseKey(RegKeyHandle& key) {
    if (!key.m_bOpen) {
        return REG_ERROR_INVALID_HANDLE;
    }
    key = RegKeyHandle();
    return REG_SUCCESS;
}

long RegQueryValue(const RegKeyHandle& key, const char* name, uint32_t* type, uint8_t* data,
                   uint32_t* size) {
    if (!key.IsOpen()) {
        return REG_ERROR_INVALID_HANDLE;
    }
    if ((key.Access() & KEY_QUERY_VALUE) == 0) {
        return REG_ERROR_ACCESS_DENIED;
    }
    if (data != nullptr && size == nullptr) {
        return REG_ERROR_INVALID_PARAMETER;
    }
    CValuesFile file;
    bool bExists = false;
    mode_t mode = 0;
    const bool bPrivate = (key.Options() & REG_OPTION_PRIVATE) != 0;
    const long r = ReadValuesFile(key.Folder(), bPrivate, file, bExists, mode);
    if (r != REG_SUCCESS) {
        return r;
    }
    const CRegLine* value = FindValue(file, name != nullptr ? name : "");
    if (value == nullptr) {
        return REG_ERROR_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = value->type;
    }
    const auto length = static_cast<uint32_t>(value->data.size());
    if (data != nullptr) {
        if (*size < length) {
            *size = length;
            return REG_ERROR_MORE_DATA;
        }
        if (length > 0) {
            std::memcpy(data, value->data.data(), length);
        }
    }
    if (size != nullptr) {
        *size = length;
    }
    return REG_SUCCESS;
}

namespace {

// Read-modify-write of one value under the key's lock; `change` edits the parsed file and
// returns REG_SUCCESS to have it written.
template <typename Change>
long UpdateValues(const RegKeyHandle& key, Change change) {
    if (!key.IsOpen()) {
        return REG_ERROR_INVALID_HANDLE;
    }
    if ((key.Access() & KEY_SET_VALUE) == 0) {
        return REG_ERROR_ACCESS_DENIED;
    }
    const bool bPrivate = (key.Options() & REG_OPTION_PRIVATE) != 0;
    const CKeyLock lock(key.Folder(), bPrivate);
    if (lock.Result() != REG_SUCCESS) {
        return lock.Result();
    }
    CValuesFile file;
    bool bExists = false;
    mode_t mode = 0;
    // An unreadable file is not rewritten: that would drop the values that could not be read.
    // A private key's file is read here whatever its mode: the rewrite makes it 0600 again.
    long r = ReadValuesFile(key.Folder(), false, file, bExists, mode);
    if (r != REG_SUCCESS) {
        return r;
    }
    r = change(file);
    if (r != REG_SUCCESS) {
        return r;
    }
    if (!bExists) {
        mode = bPrivate ? 0600 : 0644;
    }
    if (bPrivate) {
        mode &= 0700;
    }
    return ReplaceValuesFile(key.Folder(), FormatValuesFile(file), mode);
}

bool IsValidValueName(const std::string& name) {
    return name.find('\n') == std::string::npos && name.find('\r') == std::string::npos;
}

}  // namespace

long RegSetValue(const RegKeyHandle& key, const char* name, uint32_t type, const uint8_t* data,
                 uint32_t size) {
    const std::string strName = name != nullptr ? name : "";
    if (!IsValidValueName(strName) || (data == nullptr && size != 0)) {
        return REG_ERROR_INVALID_PARAMETER;
    }
    return UpdateValues(key, [&](CValuesFile& file) {
        CRegLine* value = FindValue(file, strName);
        if (value == nullptr) {
            CRegLine line;
            line.bValue = true;
            line.strName = strName;
            file.lines.push_back(std::move(line));
            value = &file.lines.back();
        }
        value->type = type;
        value->data.assign(data, data + size);
        return REG_SUCCESS;
    });
}

long RegDeleteValue(const RegKeyHandle& key, const char* name) {
    const std::string strName = name != nullptr ? name : "";
    return UpdateValues(key, [&](CValuesFile& file) {
        for (auto it = file.lines.begin(); it != file.lines.end(); ++it) {
            if (it->bValue && EqualsNoCase(it->strName, strName)) {
                file.lines.erase(it);
                return REG_SUCCESS;
            }
        }
        return REG_ERROR_NOT_FOUND;
    });
}

long ReadSecretString(const std::string& keyPath, const char* name, std::string& value) {
    RegKeyHandle key;
    long r = RegOpenKey(RegRoot::LocalMachine, keyPath, KEY_QUERY_VALUE, key, REG_OPTION_PRIVATE);
    if (r != REG_SUCCESS) {
        return r;
    }
    uint32_t type = REG_NONE;
    uint32_t size = 0;
    r = RegQueryValue(key, name, &type, nullptr, &size);
    if (r != REG_SUCCESS) {
        return r;
    }
    if (type != REG_SZ) {
        return REG_ERROR_INVALID_DATA;
    }
    std::vector<uint8_t> data(size);
    r = RegQueryValue(key, name, &type, data.data(), &size);
    if (r != REG_SUCCESS) {
        return r;  // changed between the two reads; the caller may ask again
    }
    data.resize(size);
    const auto nul = std::find(data.begin(), data.end(), uint8_t{0});
    value.assign(data.begin(), nul);
    return REG_SUCCESS;
}

long WriteSecretString(const std::string& keyPath, const char* name, const std::string& value) {
    RegKeyHandle key;
    const long r =
        RegCreateKey(RegRoot::LocalMachine, keyPath, KEY_SET_VALUE, key, REG_OPTION_PRIVATE);
    if (r != REG_SUCCESS) {
        return r;
    }
    std::vector<uint8_t> data(value.begin(), value.end());
    data.push_back(0);
    return RegSetValue(key, name, REG_SZ, data.data(), static_cast<uint32_t>(data.size()));
}
