// The settings-changed notice, answered by the command thread itself.
#include "server/handlers/SettingsNotice.h"

#include "core/CPacket.h"
#include "core/CServerSettings.h"
#include "server/data/CBoardDatabase.h"
#include "server/handlers/RequestLog.h"

void HandleSettingsChanged(CPacket& /*request*/, CPacket& reply) {
    g_Settings.Load();
    g_Database.SettleAndLoadAll();

    CLogEvent event;
    event.m_strAction = "Server Notification";
    event.m_strResult = "Server settings changed";
    event.m_strUser = "Presendo Server Monitor";
    LogEvent(event);

    // The length is cut to the write position, so the reply carries only the command code that
    // ServeConnection wrote before dispatching, and nothing left from an earlier reply.
    reply.SetLength(static_cast<uint32_t>(reply.Seek(0, CPacket::current)));
}
