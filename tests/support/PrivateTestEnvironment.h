// A private system dir and temporary folder for one test process, so that tests of the same
// program run side by side without sharing the registry store, the service database or files.
#pragma once

#include <string>

// Points PRESENDO_SYSTEM_DIR and TMPDIR at <base>/<program>-XXXXXX/{system,tmp} for the life of
// the object and removes the folder afterwards, unless Keep was called. A process that finds the
// folders of a parent (a death test's child that runs the program again, a program the tests
// spawn) in its environment uses those and leaves them alone.
class CPrivateTestEnvironment {
public:
    explicit CPrivateTestEnvironment(const char* pszProgram);
    ~CPrivateTestEnvironment();
    CPrivateTestEnvironment(const CPrivateTestEnvironment&) = delete;
    CPrivateTestEnvironment& operator=(const CPrivateTestEnvironment&) = delete;

    // Leaves the folder in place (a failed run keeps its files for a look).
    void Keep() { m_bKeep = true; }
    // The folder that holds system/ and tmp/; empty when none could be made.
    const std::string& Root() const { return m_strRoot; }

private:
    std::string m_strRoot;
    bool m_bOwner = false;
    bool m_bKeep = false;
};

// Removes a folder tree, making read-only folders of it writable first (tests take rights away
// to check refusals).
void RemoveTestTree(const std::string& strPath);
