// Socket verbs of the test programs: connect to this machine, send all, read exactly N bytes or
// until the peer closes, every wait bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Connects to 127.0.0.1:nPort; -1 on failure.
int ConnectLoopback(int nPort);
// Connects to strAddress (dotted IPv4):nPort; -1 on failure.
int ConnectTo(const std::string& strAddress, int nPort);
// Sends every byte; false when the connection failed first.
bool SendAll(int fd, const uint8_t* p, size_t n);
bool SendAllBytes(int fd, const std::vector<uint8_t>& bytes);
// Reads exactly n bytes, each wait at most nWaitMs; false when the peer closed or went quiet.
bool ReadExactly(int fd, uint8_t* p, size_t n, int nWaitMs);
// Reads until the peer closes (end of stream or reset) or nWaitMs pass without data.
std::vector<uint8_t> ReadUntilClosed(int fd, int nWaitMs = 8000);
