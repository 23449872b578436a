// The settings' registry key wrapper over the registry store.
#include "core/CRegistry.h"

#include "platform/Endian.h"

CRegistry::~CRegistry() {
    Close();
}

BOOL CRegistry::Open(RegRoot root, const std::string& path, uint32_t access) {
    // Closing first releases any key held from an earlier Open before m_hKey is overwritten.
    Close();
    // m_bOpen gates every other method: after a failed Open, reads return their default and writes
    // do nothing.
    m_bOpen = RegCreateKey(root, path, access, m_hKey, REG_OPTION_NON_VOLATILE) == REG_SUCCESS;
    return m_bOpen;
}

void CRegistry::Close() {
    if (m_bOpen) {
        RegCloseKey(m_hKey);
        m_bOpen = 0;
    }
}

int32_t CRegistry::ReadDWORD(const char* name, int32_t nDefault) {
    if (!m_bOpen) {
        return nDefault;
    }
    uint8_t buffer[4] = {0, 0, 0, 0};
    uint32_t size = sizeof(buffer);
    uint32_t type = REG_NONE;
    if (RegQueryValue(m_hKey, name, &type, buffer, &size) != REG_SUCCESS) {
        return nDefault;
    }
    // The bytes are taken least significant first, as WriteDWORD stores them.
    return static_cast<int32_t>(DecodeLE32(buffer));
}

void CRegistry::WriteDWORD(const char* name, int32_t value) {
    if (!m_bOpen) {
        return;
    }
    uint8_t bytes[4];
    EncodeLE32(bytes, static_cast<uint32_t>(value));
    // The result of RegSetValue is not checked, so a failed write goes unreported to the caller.
    RegSetValue(m_hKey, name, REG_DWORD, bytes, sizeof(bytes));
}
