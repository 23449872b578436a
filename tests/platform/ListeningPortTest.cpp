// Which process holds a listening TCP port: this process's own loopback listener, looked up by
// its address and by its port alone, and the cases that must not count as holding it.
#include "platform/ListeningPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace {

// A TCP socket of this process bound to 127.0.0.1 on a port the system picks; it listens once
// Listen() is called.
class LoopbackSocket {
public:
    LoopbackSocket() : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd.Get() < 0 ||
            bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_nPort = ntohs(address.sin_port);
    }
    bool Listen() const { return listen(m_fd.Get(), 1) == 0; }
    int Port() const { return m_nPort; }

private:
    CUniqueFd m_fd;
    int m_nPort = 0;
};

TEST(ListeningPortTest, FindsTheListenerByItsAddressOrItsPort) {
    LoopbackSocket socket;
    ASSERT_NE(socket.Port(), 0);
    // Bound but not listening: not a listener yet.
    EXPECT_FALSE(ProcessListensOn(getpid(), INADDR_LOOPBACK, socket.Port()));
    EXPECT_FALSE(ProcessListensOn(getpid(), socket.Port()));

    ASSERT_TRUE(socket.Listen());
    EXPECT_TRUE(ProcessListensOn(getpid(), INADDR_LOOPBACK, socket.Port()));
    EXPECT_TRUE(ProcessListensOn(getpid(), socket.Port()));
    // Another address, and another process (the parent holds none of this process's sockets).
    EXPECT_FALSE(ProcessListensOn(getpid(), INADDR_ANY, socket.Port()));
    EXPECT_FALSE(ProcessListensOn(getppid(), INADDR_LOOPBACK, socket.Port()));
    EXPECT_FALSE(ProcessListensOn(getppid(), socket.Port()));
}

}  // namespace
