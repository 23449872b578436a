// What the monitor asks of the service manager, as four calls that each open the manager and the
// service, do one thing and close both again; each tells at which step it failed, so the dialog
// can report the matching status-list message. The dialog takes any implementation: the one over
// the machine's service manager (CreateServiceControl), or a test's fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class IServiceControl {
public:
    enum class Result {
        Ok,
        ManagerOpenFailed,  // the manager could not be opened with connect access
        ServiceOpenFailed,  // the service could not be opened with the access the call needs
        BufferFailed,       // no buffer for the configuration (query only)
        ConfigQueryFailed,  // the configuration could not be read (query only)
        StatusQueryFailed,  // the status could not be read (query only)
        OperationFailed,    // start, stop or the change of the start type failed
    };

    // Service states and start types, numbered as the service manager numbers them.
    static constexpr uint32_t kStopped = 1;
    static constexpr uint32_t kStartPending = 2;
    static constexpr uint32_t kStopPending = 3;
    static constexpr uint32_t kRunning = 4;
    static constexpr uint32_t kContinuePending = 5;
    static constexpr uint32_t kPausePending = 6;
    static constexpr uint32_t kPaused = 7;
    static constexpr uint32_t kAutoStart = 2;
    static constexpr uint32_t kDemandStart = 3;

    virtual ~IServiceControl() = default;

    // One poll: reads the start type (query-configuration access, into a 4096-byte buffer) and
    // then the current state (query-status access). dwStartType is set once the configuration
    // was read, dwState only when the whole poll succeeds.
    virtual Result Query(const std::string& strName, uint32_t& dwStartType, uint32_t& dwState) = 0;
    // Starts the service without arguments (start access).
    virtual Result Start(const std::string& strName) = 0;
    // Sends the service the stop control (stop access).
    virtual Result Stop(const std::string& strName) = 0;
    // Sets the start type (change-configuration access); the rest of the configuration stays.
    virtual Result ChangeStartType(const std::string& strName, uint32_t dwStartType) = 0;
};

// The service manager of this machine (platform/ServiceManager.h).
std::unique_ptr<IServiceControl> CreateServiceControl();
