// The machine-wide registry store: keys are folders under <system dir>/registry/, the values of a
// key are one text file in that folder, and access rights are the files' permissions.
//
// Layout on disk
//
//   <system dir>/registry/HKEY_LOCAL_MACHINE/Software/Veltrano/Presendo Server/values
//                                                                               values.lock
//                                                                               Security/values
//
// A key path "Software\\Veltrano\\Presendo Server\\" names the folder of its components ('\\'
// separates them; empty components, such as the one after a trailing '\\', are ignored). Key
// names are compared as the file system compares them (case-sensitive); "." and ".." and
// components holding '/' are refused, and so are the names of the key's own files ("values",
// "values.lock", "values.tmp").
//
// The values file ("values") holds one value a line in the text syntax of a .reg export:
//
//   "Logging"=dword:00000001          REG_DWORD of 4 bytes, 8 hex digits, little-endian in memory
//   "Name"="C:\\data \"x\""           REG_SZ; \\ and \" are the only escapes; data is text + NUL
//   "Raw"=hex(3):34,12                any other type or size: hex(<type in hex>): bytes
//   @="text"                          the unnamed (default) value
//
// Reading also accepts "hex:" (REG_BINARY), a hex list continued on the next line after a
// trailing '\\', CR LF line ends and upper-case hex. Every line that is not a value line (a
// header line, a [key] line, a comment, a blank line) is kept verbatim, in place, when the file
// is rewritten. Value names are matched without regard to ASCII letter case; a second line for
// the same name replaces the first.
//
// Writes rewrite the whole file: under an exclusive flock() on "values.lock" the writer reads the
// current file, changes its value, writes "values.tmp", fsyncs it, renames it over "values" and
// fsyncs the folder. Readers take no lock; they see the old or the new file, never a part of one,
// and two writers (threads or processes) never lose each other's values. "values.lock" can be
// opened only by those who may write the key's folder (a reader cannot lock it), and a writer
// waits for it at most 3 s (then REG_ERROR_IO).
//
// Rights are the file permissions, checked with the caller's effective ids when a key is opened:
//   KEY_QUERY_VALUE   search access to the folder and read access to "values" (when it exists);
//   KEY_SET_VALUE,
//   KEY_CREATE_SUB_KEY  write and search access to the folder;
//   creating a key    write access to its parent folder (missing folders are made 0755).
// Failures report REG_ERROR_ACCESS_DENIED, as the Windows functions did.
//
// Private keys (REG_OPTION_PRIVATE): the folder is made 0700 and its values file is written 0600,
// and a query through such a handle refuses (REG_ERROR_ACCESS_DENIED) a values file that group or
// others may read or write. ReadSecretString/WriteSecretString below are the way secrets are
// kept.
#pragma once

#include <cstdint>
#include <string>

// Results: 0 or one of the Windows error numbers the programs were written against.
constexpr long REG_SUCCESS = 0;
constexpr long REG_ERROR_NOT_FOUND = 2;  // no such value (or, for RegOpenKey, no such key)
constexpr long REG_ERROR_ACCESS_DENIED = 5;
constexpr long REG_ERROR_INVALID_HANDLE = 6;
constexpr long REG_ERROR_INVALID_DATA = 13;  // a secret that is not a text value
constexpr long REG_ERROR_INVALID_PARAMETER = 87;
constexpr long REG_ERROR_MORE_DATA = 234;  // the caller's buffer is too small
constexpr long REG_ERROR_IO = 1117;        // the store's files could not be read or written

// Value types, numbered as in the .reg syntax's hex(<type>).
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

// Access mask bits.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_READ_CONTROL = 0x20000;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;

// Key options.
constexpr uint32_t REG_OPTION_NON_VOLATILE = 0x0000;
// Owner-only key for secrets (see the top of this file).
constexpr uint32_t REG_OPTION_PRIVATE = 0x1000;

// The one root key of the store.
enum class RegRoot { LocalMachine };

// An open key: the folder it names and the rights it was opened with. Plain value; it holds no
// operating-system resource, so closing it only forgets it.
class RegKeyHandle {
public:
    bool IsOpen() const { return m_bOpen; }
    const std::string& Folder() const { return m_strFolder; }
    uint32_t Access() const { return m_access; }
    uint32_t Options() const { return m_options; }

private:
    friend long RegCreateKey(RegRoot, const std::string&, uint32_t, RegKeyHandle&, uint32_t);
    friend long RegOpenKey(RegRoot, const std::string&, uint32_t, RegKeyHandle&, uint32_t);
    friend long RegCloseKey(RegKeyHandle&);

    // RegCreateKey (bCreate) and RegOpenKey.
    static long Open(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                     uint32_t options, bool bCreate);

    std::string m_strFolder;
    uint32_t m_access = 0;
    uint32_t m_options = 0;
    bool m_bOpen = false;
};

// Folder of the root key: <system dir>/registry/HKEY_LOCAL_MACHINE.
std::string RegRootFolder(RegRoot root);

// Opens the key, creating every missing key on its path first. `out` is closed first and is open
// only when the result is REG_SUCCESS. An empty path opens the root key.
long RegCreateKey(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                  uint32_t options = REG_OPTION_NON_VOLATILE);
// Opens an existing key; REG_ERROR_NOT_FOUND when it is missing. Creates nothing.
long RegOpenKey(RegRoot root, const std::string& path, uint32_t access, RegKeyHandle& out,
                uint32_t options = REG_OPTION_NON_VOLATILE);
// Forgets the key; REG_ERROR_INVALID_HANDLE when it was not open.
long RegCloseKey(RegKeyHandle& key);

// Reads a value (name nullptr or "" is the unnamed value). `type` (may be null) receives its
// type. With `data` null, *size receives the length and the result is REG_SUCCESS; otherwise
// *size is the buffer's size on entry and the length on return, and a buffer that is too small
// gives REG_ERROR_MORE_DATA with the buffer untouched. REG_ERROR_NOT_FOUND when there is no such
// value (or no values file), REG_ERROR_ACCESS_DENIED without KEY_QUERY_VALUE or read access.
long RegQueryValue(const RegKeyHandle& key, const char* name, uint32_t* type, uint8_t* data,
                   uint32_t* size);
// Stores a value of any type and size (a name holding a line end is refused). Needs
// KEY_SET_VALUE. An existing value keeps the spelling of its name.
long RegSetValue(const RegKeyHandle& key, const char* name, uint32_t type, const uint8_t* data,
                 uint32_t size);
// Removes a value; REG_ERROR_NOT_FOUND when there is none. Needs KEY_SET_VALUE.
long RegDeleteValue(const RegKeyHandle& key, const char* name);

// Secrets: a text value of a private key of HKEY_LOCAL_MACHINE (the server keeps "Digest Key"
// and "Password Reset" in "Software\\Veltrano\\Presendo Server\\Security").
//
// ReadSecretString opens the key without creating it and fills `value` (without the NUL) only on
// REG_SUCCESS. It refuses with REG_ERROR_ACCESS_DENIED a values file that group or others can
// read or write, or that is a symbolic link; REG_ERROR_NOT_FOUND when the key or the value is
// missing, REG_ERROR_INVALID_DATA when the value is not REG_SZ.
long ReadSecretString(const std::string& keyPath, const char* name, std::string& value);
// WriteSecretString creates the key as a private key when it is missing (folder 0700) and stores
// the text as REG_SZ in a values file of mode 0600.
long WriteSecretString(const std::string& keyPath, const char* name, const std::string& value);
