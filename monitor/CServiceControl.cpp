// IServiceControl over the machine's service manager.
#include "monitor/CServiceControl.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/ServiceManager.h"

namespace {

constexpr std::uint32_t kConfigBufferSize = 4096;

class CServiceManagerControl : public IServiceControl {
public:
    Result Query(const std::string& strName, uint32_t& dwStartType, uint32_t& dwState) override {
        // The manager is opened with connect access only, enough to open the service; each handle
        // goes out of scope at the end of the call, the service's before the manager's.
        CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) {
            return Result::ManagerOpenFailed;
        }
        CServiceHandle service(
            OpenService(scm.Get(), strName.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
        if (!service) {
            return Result::ServiceOpenFailed;
        }
        // The buffer is filled inside the try, so running out of memory comes back as BufferFailed
        // instead of an exception through the interface.
        std::vector<unsigned char> buffer;
        try {
            buffer.assign(kConfigBufferSize, 0);
        } catch (const std::bad_alloc&) {
            return Result::BufferFailed;
        }
        // The texts of the configuration follow the structure in the same buffer; a vector's
        // storage is aligned for any fundamental type.
        auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer.data());
        std::uint32_t dwNeeded = 0;
        if (!QueryServiceConfig(service.Get(), pConfig, kConfigBufferSize, &dwNeeded)) {
            return Result::ConfigQueryFailed;
        }
        // The start type is written before the status is read, so a StatusQueryFailed result still
        // leaves dwStartType set while dwState stays untouched.
        dwStartType = pConfig->dwStartType;
        SERVICE_STATUS status;
        if (!QueryServiceStatus(service.Get(), &status)) {
            return Result::StatusQueryFailed;
        }
        dwState = status.dwCurrentState;
        return Result::Ok;
    }

    Result Start(const std::string& strName) override {
        // Zero arguments and no argument array: the service starts as the manager would start it
        // by itself.
        return WithService(strName, SERVICE_START, [](SC_HANDLE service) {
            return ::StartService(service, 0, nullptr) != 0;
        });
    }

    Result Stop(const std::string& strName) override {
        return WithService(strName, SERVICE_STOP, [](SC_HANDLE service) {
            SERVICE_STATUS status;
            // ControlService fills status with the last status the service reported; the lambda
            // only needs the success flag, so it is dropped.
            return ControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
        });
    }

    Result ChangeStartType(const std::string& strName, uint32_t dwStartType) override {
        return WithService(strName, SERVICE_CHANGE_CONFIG, [dwStartType](SC_HANDLE service) {
            // SERVICE_NO_CHANGE for the other two values keeps them as they are, so only the start
            // type changes.
            return ChangeServiceConfig(service, SERVICE_NO_CHANGE, dwStartType,
                                       SERVICE_NO_CHANGE) != 0;
        });
    }

private:
    // Shared by the three actions. It opens the manager with connect access and the service with
    // dwAccess, then runs op on the service handle; op's false becomes OperationFailed, so a
    // failed open and a failed action stay apart.
    template <class Operation>
    static Result WithService(const std::string& strName, std::uint32_t dwAccess, Operation op) {
        CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) {
            return Result::ManagerOpenFailed;
        }
        CServiceHandle service(OpenService(scm.Get(), strName.c_str(), dwAccess));
        if (!service) {
            return Result::ServiceOpenFailed;
        }
        return op(service.Get()) ? Result::Ok : Result::OperationFailed;
    }
};

}  // namespace

// The caller owns the returned object; it keeps no state between calls.
std::unique_ptr<IServiceControl> CreateServiceControl() {
    return std::make_unique<CServiceManagerControl>();
}
