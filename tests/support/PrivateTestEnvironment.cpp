// The private folders of one test process, and removing the trees tests leave.
#include "support/PrivateTestEnvironment.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Set to the root by the process that made it; its children inherit it.
constexpr const char* kRootMark = "PRESENDO_TEST_PRIVATE_ROOT";

// The caller's TMPDIR when set and not empty, else /tmp; it is read before the constructor
// replaces TMPDIR, so the private folder goes under the base the process started with.
std::string BaseFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The last component of the program path: "./build/tests/unit" gives "unit", a path without a
// slash is kept whole, and a null pointer gives "test".
std::string ProgramName(const char* pszProgram) {
    const std::string path = pszProgram != nullptr ? pszProgram : "test";
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CPrivateTestEnvironment::CPrivateTestEnvironment(const char* pszProgram) {
    // A root inherited from a parent is used as it is, and m_bOwner stays false, so this process
    // neither makes folders nor removes them.
    if (const char* root = std::getenv(kRootMark); root != nullptr && *root != '\0') {
        m_strRoot = root;
        return;
    }
    std::string pattern = BaseFolder() + "/" + ProgramName(pszProgram) + "-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure Root stays empty and no variable is
    // changed.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a private test folder under %s\n", BaseFolder().c_str());
        return;
    }
    m_strRoot = pattern;
    m_bOwner = true;
    // 0755 on all three: tests run checks as an unprivileged user in folders they make there.
    chmod(m_strRoot.c_str(), 0755);
    const std::string system = m_strRoot + "/system";
    const std::string tmp = m_strRoot + "/tmp";
    mkdir(system.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    // chmod after mkdir because the process umask may narrow the mode mkdir was given.
    chmod(tmp.c_str(), 0755);
    setenv("PRESENDO_SYSTEM_DIR", system.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    // The mark is set last, so children see it only together with the folders it names.
    setenv(kRootMark, m_strRoot.c_str(), 1);
}

CPrivateTestEnvironment::~CPrivateTestEnvironment() {
    if (!m_bOwner) {
        return;
    }
    if (m_bKeep) {
        std::fprintf(stderr, "the test files are kept in %s\n", m_strRoot.c_str());
        return;
    }
    RemoveTestTree(m_strRoot);
}

void RemoveTestTree(const std::string& strPath) {
    if (strPath.empty()) {
        return;
    }
    std::error_code ec;
    // Each folder gets 0755 before the iterator's increment descends into it, so folders a test
    // made unreadable can be entered and emptied. Links to folders are skipped, so no mode changes
    // outside the tree. An error ends the walk quietly and remove_all still tries.
    for (auto it = fs::recursive_directory_iterator(strPath, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            chmod(it->path().c_str(), 0755);
        }
    }
    // The iterator yields only what lies inside the root, so the root gets its rights separately.
    chmod(strPath.c_str(), 0755);
    fs::remove_all(strPath, ec);
}
