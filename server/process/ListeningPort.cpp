// The listening port's owner: the socket's inode from /proc/net/tcp, then the process's
// descriptors that name it.
#include "server/process/ListeningPort.h"

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kListenState = "0A";

// The inode of the socket that listens on the address and port; nullopt when none does. The
// table shows the address as the kernel's 32-bit value in network order, printed as the
// machine stores it, and the port in plain hex.
std::optional<unsigned long> ListeningInode(uint32_t nAddress, int nPort) {
    std::ifstream table("/proc/net/tcp");
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", htonl(nAddress), nPort);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (fields && local == wanted && state == kListenState) {
            return inode;
        }
    }
    return std::nullopt;
}

}  // namespace

bool ProcessListensOn(pid_t pid, uint32_t nAddress, int nPort) {
    const std::optional<unsigned long> inode = ListeningInode(nAddress, nPort);
    if (!inode) {
        return false;
    }
    const std::string target = "socket:[" + std::to_string(*inode) + "]";
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (fs::read_symlink(fd.path(), linkError).string() == target) {
            return true;
        }
    }
    return false;
}
