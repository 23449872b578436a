// The byte-order codec under the include path the test programs still use; it lives in
// platform/Endian.h.
#pragma once

#include "platform/Endian.h"
