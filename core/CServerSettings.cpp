// The settings record: the five values from the settings key, and the program file's facts.
#include "core/CServerSettings.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "platform/ProgramInfo.h"
#include "platform/VersionInfo.h"

namespace {

// The decimal number at the start of a version text, as atof reads it in the C locale: the
// monitor's toolkit switches the process to the user's locale, where "3.2" might read as 3.
double ReadVersionNumber(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) {
        return std::atof(text.c_str());
    }
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// The version text times 100, rounded: "3.2.0.0" gives 320, "2.999" gives 300. A number that
// does not fit (or is not a number, like "nan") gives 0, as a missing version does.
int32_t VersionTimes100(const std::string& text) {
    const double scaled = ReadVersionNumber(text) * 100 + 0.5;
    if (!std::isfinite(scaled) || scaled >= 2147483648.0 || scaled <= -2147483649.0) {
        return 0;
    }
    return static_cast<int32_t>(scaled);
}

}  // namespace

CServerSettings::CServerSettings() {
    LoadAtStart();
}

CServerSettings::CServerSettings(Unloaded) {
    SetDefaults();
}

void CServerSettings::SetDefaults() {
    for (const CSettingsValue& value : kSettingsValues) {
        this->*value.pMember = value.nDefault;
    }
}

void CServerSettings::LoadAtStart() {
    Load();
    ReadProgramFile(GetProgramPath());
}

void CServerSettings::ReadProgramFile(const std::string& strProgramPath) {
    m_strDescription.clear();
    m_strLegalNotice.clear();
    m_nVersion = 0;
    CVersionInfo info;
    if (info.Read(strProgramPath)) {
        m_strDescription = info.GetValue("FileDescription");
        m_strLegalNotice = info.GetValue("LegalCopyright");
        if (info.HasValue("FileVersion")) {
            m_nVersion = VersionTimes100(info.GetValue("FileVersion"));
        }
    }
    // The folder is the path before its last '/'; a path without one stays whole. Doubled
    // slashes before the name are dropped too, so the folder never ends in '/'.
    const size_t slash = strProgramPath.rfind('/');
    m_strAppFolder = slash == std::string::npos ? strProgramPath : strProgramPath.substr(0, slash);
    while (slash != std::string::npos && !m_strAppFolder.empty() && m_strAppFolder.back() == '/') {
        m_strAppFolder.pop_back();
    }
}

void CServerSettings::Load() {
    CRegistry reg;
    reg.Open(RegRoot::LocalMachine, SETTINGS_KEY_PATH, KEY_READ);
    for (const CSettingsValue& value : kSettingsValues) {
        this->*value.pMember = reg.ReadDWORD(value.pszName, value.nDefault);
    }
    reg.Close();
}

BOOL CServerSettings::Save() {
    CRegistry reg;
    if (!reg.Open(RegRoot::LocalMachine, SETTINGS_KEY_PATH, KEY_READ | KEY_WRITE)) {
        return 0;
    }
    for (const CSettingsValue& value : kSettingsValues) {
        reg.WriteDWORD(value.pszName, this->*value.pMember);
    }
    reg.Close();
    return 1;
}
