// Command code 1: the monitor's notice that it saved new settings.
#pragma once

class CPacket;

// Reloads the settings and every user and department, logs the event, and leaves the reply
// holding the echoed code alone. Nothing of the request after its code is read.
void HandleSettingsChanged(CPacket& request, CPacket& reply);
