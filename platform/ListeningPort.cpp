// The listening port's owner: the listening sockets' inodes from /proc/net/tcp, then the
// process's descriptors that name one of them.
#include "platform/ListeningPort.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kListenState = "0A";

// The descriptor targets ("socket:[inode]") of the sockets that listen on the port, at the
// address or (no address) at any. The table shows the address as the kernel's 32-bit value in
// network order, printed as the machine stores it, and the port in plain hex.
std::vector<std::string> ListeningSockets(std::optional<uint32_t> address, int nPort) {
    std::ifstream table("/proc/net/tcp");
    std::vector<std::string> sockets;
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const size_t colon = local.find(':');
        if (!fields || state != kListenState || colon == std::string::npos ||
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) !=
                static_cast<unsigned long>(nPort)) {
            continue;
        }
        if (address &&
            std::strtoul(local.substr(0, colon).c_str(), nullptr, 16) != htonl(*address)) {
            continue;
        }
        sockets.push_back("socket:[" + std::to_string(inode) + "]");
    }
    return sockets;
}

bool ProcessHoldsOneOf(pid_t pid, const std::vector<std::string>& sockets) {
    if (sockets.empty()) {
        return false;
    }
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(fd.path(), linkError).string();
        if (!linkError && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ProcessListensOn(pid_t pid, uint32_t nAddress, int nPort) {
    return ProcessHoldsOneOf(pid, ListeningSockets(nAddress, nPort));
}

bool ProcessListensOn(pid_t pid, int nPort) {
    return ProcessHoldsOneOf(pid, ListeningSockets(std::nullopt, nPort));
}
