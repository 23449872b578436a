// The configuration record of both programs: the five values of the settings key, the folder of
// the running program file and three entries of its version block.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/CRegistry.h"

// The settings key below HKEY_LOCAL_MACHINE and its values (all REG_DWORD).
inline constexpr const char* SETTINGS_KEY_PATH = "Software\\Veltrano\\Presendo Server\\";

class CServerSettings {
public:
    // Loads the five values and reads the program file's folder and version block.
    CServerSettings();
    // The defaults, without the program's facts, and no file touched: the form of a record that
    // outlives main, which the program fills at its start through LoadAtStart.
    struct Unloaded {};
    explicit CServerSettings(Unloaded);
    CServerSettings(const CServerSettings&) = delete;
    CServerSettings& operator=(const CServerSettings&) = delete;

    // Reads the five values; a value (or the key) that cannot be read gives its default. Opening
    // the key creates it when missing and the process may, so a fresh machine keeps an empty
    // key afterwards.
    void Load();
    // Writes the five values; 0 (nothing written) when the key cannot be opened for writing,
    // non-zero otherwise, whatever the single writes gave.
    BOOL Save();
    // What the loading constructor does: Load, then the running program file's folder and
    // version block.
    void LoadAtStart();

    // Folder of the program file without a trailing '/'. A program in the root folder gives the
    // empty text, so that "<folder>/logs" is "/logs" there too.
    std::string GetAppFolder() const { return m_strAppFolder; }
    std::string GetDescription() const { return m_strDescription; }
    std::string GetLegalNotice() const { return m_strLegalNotice; }

    // Tests only: sets the folder and the version facts from the program file at strProgramPath
    // instead of the running one. Call it before other threads use the record; the texts are
    // otherwise set once by the constructor and only read afterwards.
    void SetProgramPathForTest(const std::string& strProgramPath) {
        ReadProgramFile(strProgramPath);
    }

    // The five values, read by other threads while a reload on the command thread replaces them:
    // each is one 32-bit word read and written whole (atomic), without a lock, so a reader
    // during a reload may see some old and some new values. They convert to int implicitly;
    // pass them to printf-style functions as .load() or through a cast.
    // Their names and defaults are in kSettingsValues; every constructor sets them.
    std::atomic<int32_t> m_bStatusHistory;
    std::atomic<int32_t> m_nStatusHistoryDays;
    std::atomic<int32_t> m_bLogging;
    std::atomic<int32_t> m_bRemoveLogs;
    std::atomic<int32_t> m_nRemoveLogsDays;

    using ValueMember = std::atomic<int32_t> CServerSettings::*;

private:
    void SetDefaults();
    void ReadProgramFile(const std::string& strProgramPath);

    std::string m_strAppFolder;
    std::string m_strDescription;

public:
    // FileVersion of the version block times 100 (320 for "3.2.0.0"); 0 without one.
    int32_t m_nVersion = 0;

private:
    std::string m_strLegalNotice;
};

// One value of the settings key: its name, its default and the member that holds it.
struct CSettingsValue {
    const char* pszName;
    int32_t nDefault;
    CServerSettings::ValueMember pMember;
};

// The five values, in the order Load reads them and Save writes them.
inline constexpr CSettingsValue kSettingsValues[] = {
    {"Logging", 0, &CServerSettings::m_bLogging},
    {"Remove Logs", 1, &CServerSettings::m_bRemoveLogs},
    {"Remove Logs Days", 7, &CServerSettings::m_nRemoveLogsDays},
    {"Status History", 1, &CServerSettings::m_bStatusHistory},
    {"Status History Days", 45, &CServerSettings::m_nStatusHistoryDays},
};

// The server's one record (server/process/ServerGlobals.cpp). It is built before main without
// reading anything; main loads it first thing. Not defined in the monitor, which keeps its record
// in its dialog.
extern CServerSettings g_Settings;
