// The monitor's application object: one monitor per user and display, then the main dialog as
// the program's only window until it ends.
#pragma once

class CPresendoServerMonitorApp {
public:
    CPresendoServerMonitorApp() = default;

    // Needs the QApplication. Another monitor running: asks it to come forward and returns at
    // once. Otherwise runs the main dialog until it ends, stops the status-port reader, and
    // returns. Always false: the program then ends.
    bool InitInstance();
};
