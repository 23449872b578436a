// The widths of the board tables' text fields: the tables' field lists are made with them, and
// the operations cut or test the texts they store by them.
#pragma once

#include <cstddef>

// The e-mail of a user and of a history record.
inline constexpr size_t EMAIL_FIELD_WIDTH = 100;
// A user's first and last name.
inline constexpr size_t NAME_FIELD_WIDTH = 20;
// A status message (of a user and of a history record), and a department's name.
inline constexpr size_t MESSAGE_FIELD_WIDTH = 80;
