// The bytes of one user's record in a poll's reply up to the user information, kept with the
// user so that they are written once after each change however many clients poll.
#pragma once

#include <cstdint>
#include <string>

class CReplyHeadCache {
public:
    // The bytes written for the user as it is after its change nChange: empty until the
    // reply's writer fills them, and emptied here when they were written for an earlier
    // change. The user's owner counts its changes; nobody else drops the bytes.
    std::string& For(uint64_t nChange);

private:
    std::string m_strBytes;
    // The change the bytes were written for.
    uint64_t m_nChange = 0;
};
