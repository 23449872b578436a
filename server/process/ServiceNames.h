// The service's name and display name, under which it is registered and controlled.
#pragma once

#include <string>

// "PresendoServer" and "Presendo Server" (defined in server/process/ServerGlobals.cpp).
extern const std::string g_strServiceName;
extern const std::string g_strDisplayName;
