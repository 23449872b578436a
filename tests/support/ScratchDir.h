// A temporary folder of a test, below the test process's own temporary folder.
#pragma once

#include <string>

// A folder under this test program's TMPDIR, removed by the destructor: a new one of a unique
// name, or (bFixedName) the one of that name, emptied first, as a death test's child that runs
// the test again must find the same folder.
class CScratchDir {
public:
    explicit CScratchDir(const std::string& strName, bool bFixedName = false);
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};
