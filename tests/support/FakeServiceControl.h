// A service manager for the monitor's tests: it gives the answers a test sets, counts the calls
// it gets, keeps the start types asked for, and runs a test's step when Stop is called.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "monitor/CServiceControl.h"

class CFakeServiceControl : public IServiceControl {
public:
    Result queryResult = Result::ServiceOpenFailed;
    uint32_t dwStartType = kDemandStart;
    uint32_t dwState = kStopped;
    Result startResult = Result::Ok, stopResult = Result::Ok, changeResult = Result::Ok;
    int nQueries = 0, nStarts = 0, nStops = 0;
    std::vector<uint32_t> startTypes;
    std::string lastName;
    // Run by Stop before it answers, e.g. to see what the dialog had done by then.
    std::function<void()> onStop;

    // The start type is known once the configuration was read, the state only after a whole
    // poll, as the real manager's query gives them.
    Result Query(const std::string& strName, uint32_t& start, uint32_t& state) override {
        ++nQueries;
        lastName = strName;
        if (queryResult == Result::Ok || queryResult == Result::StatusQueryFailed) {
            start = dwStartType;
        }
        if (queryResult == Result::Ok) {
            state = dwState;
        }
        return queryResult;
    }
    Result Start(const std::string&) override {
        ++nStarts;
        return startResult;
    }
    Result Stop(const std::string&) override {
        ++nStops;
        if (onStop) {
            onStop();
        }
        return stopResult;
    }
    Result ChangeStartType(const std::string&, uint32_t dwType) override {
        startTypes.push_back(dwType);
        return changeResult;
    }
};
