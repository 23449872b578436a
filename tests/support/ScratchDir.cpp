// Making and removing the temporary folders of tests.
#include "support/ScratchDir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "platform/ProgramInfo.h"
#include "support/PrivateTestEnvironment.h"

namespace fs = std::filesystem;

CScratchDir::CScratchDir(const std::string& strName, bool bFixedName) {
    // A folder left by an earlier run of the same name is removed first; errors are ignored, so
    // Path may name a folder that was not made.
    if (bFixedName) {
        m_strPath = GetTempFolder() + strName;
        std::error_code ec;
        fs::remove_all(m_strPath, ec);
        fs::create_directories(m_strPath, ec);
        return;
    }
    std::string strTemplate = GetTempFolder() + strName + "-XXXXXX";
    // When mkdtemp fails, Path stays empty and the destructor's RemoveTestTree does nothing.
    if (mkdtemp(strTemplate.data()) != nullptr) {
        m_strPath = strTemplate;
    }
}

CScratchDir::~CScratchDir() {
    RemoveTestTree(m_strPath);
}
