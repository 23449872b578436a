// One open key of the registry store for the length of one load or save of the settings.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Registry.h"

// Win32-style boolean: non-zero is TRUE.
using BOOL = int;

// Every failure is silent: a read that cannot be carried out returns the caller's default and a
// write that fails is not reported. One thread at a time.
class CRegistry {
public:
    CRegistry() = default;
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Closes any open key, then opens (creating it when missing) the key `path` below `root`
    // with the access mask (KEY_READ, KEY_READ | KEY_WRITE). Non-zero when the key is open.
    BOOL Open(RegRoot root, const std::string& path, uint32_t access);
    // Closes the key; nothing when none is open.
    void Close();
    // The stored bytes of a value of at most 4 bytes, whatever its type, little-endian with the
    // bytes it does not fill 0; `nDefault` when not open, missing, longer or unreadable.
    int32_t ReadDWORD(const char* name, int32_t nDefault);
    // Stores the value as REG_DWORD when open; failures are dropped.
    void WriteDWORD(const char* name, int32_t value);

private:
    RegKeyHandle m_hKey;  // meaningful only while m_bOpen
    BOOL m_bOpen = 0;
};
