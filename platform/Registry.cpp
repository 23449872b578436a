// The file-backed registry store: key folders, their rights, and the values file read and
// rewritten atomically under the key's lock (its text is RegText's).
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/ProgramInfo.h"
#include "platform/RegText.h"
#include "platform/UniqueFd.h"

namespace {

constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = "values.lock";
// How long a write waits for another writer's lock on the key.
constexpr std::chrono::milliseconds kKeyLockWait{3000};
constexpr const char* kTempFile = "values.tmp";
// A values file is a handful of lines; anything bigger than this is not one of ours.
constexpr size_t kMaxValuesFileSize = 16 * 1024 * 1024;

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
    // Without blocking: a FIFO in the file's place must not hold the reader in open(); it is
    // refused below, as anything but a regular file is.
    CUniqueFd fd(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (bPrivate ? O_NOFOLLOW : 0)));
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
    if (st.st_size > static_cast<off_t>(kMaxValuesFileSize)) {
        return REG_ERROR_IO;
    }
    std::string text;
    if (ReadAllCapped(fd.Get(), kMaxValuesFileSize, text) != CappedRead::Whole) {
        return REG_ERROR_IO;
    }
    file = ParseValuesFile(text);
    bExists = true;
    mode = st.st_mode & 0777;
    return REG_SUCCESS;
}

// Replaces the values file with `text` in one rename, so that a reader sees the old file or the
// new one and a crash leaves one of them whole. Called with the key's lock held, which makes the
// fixed temporary name this writer's own.
long ReplaceValuesFile(const std::string& folder, const std::string& text, mode_t mode) {
    if (!ReplaceFileAtomically(Join(folder, kValuesFile), text, mode, Join(folder, kTempFile))) {
        return ErrnoToResult(errno);
    }
    return REG_SUCCESS;
}

// The key's exclusive write lock, held for the life of the object. Only whoever may change the
// key can take it (see CFileLock). The monitor saves on its window thread: a holder that never
// lets go (a hung or stopped writer) must not hang it, so a lock not had in time refuses the
// write.
class CKeyLock {
public:
    CKeyLock(const std::string& folder, bool bPrivate)
        : m_lock(folder, kLockFile, bPrivate, kKeyLockWait) {}
    long Result() const {
        switch (m_lock.GetState()) {
            case CFileLock::State::Locked:
                return REG_SUCCESS;
            case CFileLock::State::TimedOut:
                return REG_ERROR_ACCESS_DENIED;
            case CFileLock::State::Failed:
                break;
        }
        return ErrnoToResult(m_lock.GetError());
    }

private:
    CFileLock m_lock;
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

long RegKeyHandle::Open(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                        uint32_t options, bool bCreate) {
    out = RegKeyHandle();
    std::string folder;
    const long r = OpenOrCreate(root, path, access, options, bCreate, folder);
    if (r == REG_SUCCESS) {
        out.m_strFolder = folder;
        out.m_access = access;
        out.m_options = options;
        out.m_bOpen = true;
    }
    return r;
}

long RegCreateKey(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                  uint32_t options) {
    return RegKeyHandle::Open(root, path, access, out, options, true);
}

long RegOpenKey(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                uint32_t options) {
    return RegKeyHandle::Open(root, path, access, out, options, false);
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
        return RemoveValue(file, strName) ? REG_SUCCESS : REG_ERROR_NOT_FOUND;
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
