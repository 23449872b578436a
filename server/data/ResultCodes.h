// Result codes of the data layer's operations and of the request replies (a 32-bit integer).
#pragma once

#include <cstdint>

constexpr int32_t RESULT_SUCCESS = 0;
// Replies only: a refused or failed request ("Unknown Error").
constexpr int32_t RESULT_ERROR = 1;
constexpr int32_t RESULT_NOT_FOUND = 3;
constexpr int32_t RESULT_WRONG_PASSWORD = 4;
constexpr int32_t RESULT_TOO_LONG = 5;
constexpr int32_t RESULT_ALREADY_EXISTS = 8;
