// Dialog templates 102 and 135: every control in template order, placed in dialog units.
#include "monitor/DialogTemplates.h"

#include <iterator>

#include "monitor/MonitorResources.h"

namespace {

using K = ControlKind;

// Fields are id, name, kind, text, x, y, width, height and disabled. The constructor creates
// controls in this order. Each UpDown must therefore come right after its NumberEdit buddy, and
// its left edge trims the buddy's width. With base units of 6 by 13, the spin's x of 329 maps to
// MulDiv(329, 6, 4) = 494 pixels, and the buddy then ends at pixel 493. Group boxes and the etched
// frame are lowered below the other controls wherever they appear here.
constexpr ControlTemplate kServerMonitorControls[] = {
    {IDC_START_STOP, "IDC_START_STOP", K::IconButton, "", 328, 19, 18, 16, true},
    {IDC_AUTO_START, "IDC_AUTO_START", K::AutoCheckBox, "Auto-start service when OS starts", 239,
     42, 121, 10, true},
    {IDC_ENABLE_MONITOR, "IDC_ENABLE_MONITOR", K::AutoCheckBox, "Enable service monitor", 239, 72,
     87, 10, true},
    {IDC_CLEAR_STATUS, "IDC_CLEAR_STATUS", K::PushButton, "Clear Status Monitor", 239, 87, 127, 15,
     false},
    {IDC_ENABLE_LOGGING, "IDC_ENABLE_LOGGING", K::AutoCheckBox, "Enable server logging", 239, 123,
     84, 10, false},
    {IDC_REMOVE_LOGS, "IDC_REMOVE_LOGS", K::AutoCheckBox, "Remove logs after:", 239, 139, 72, 11,
     false},
    {IDC_REMOVE_LOGS_DAYS, "IDC_REMOVE_LOGS_DAYS", K::NumberEdit, "", 313, 138, 26, 12, false},
    {IDC_REMOVE_LOGS_SPIN, "IDC_REMOVE_LOGS_SPIN", K::UpDown, "", 329, 138, 10, 12, false},
    {IDC_ENABLE_HISTORY, "IDC_ENABLE_HISTORY", K::AutoCheckBox, "Enable status history logging",
     239, 171, 120, 10, false},
    {IDC_HISTORY_DAYS, "IDC_HISTORY_DAYS", K::NumberEdit, "", 317, 185, 26, 12, false},
    {IDC_HISTORY_SPIN, "IDC_HISTORY_SPIN", K::UpDown, "", 332, 185, 11, 12, false},
    {IDC_SAVE_SETTINGS, "IDC_SAVE_SETTINGS", K::FlatButton, "Save Settings", 298, 207, 74, 14,
     true},
    {IDC_HISTORY_GROUP, nullptr, K::GroupBox, "Status History Logging", 231, 158, 141, 44, false},
    {IDC_HISTORY_DAYS_LABEL, nullptr, K::Static, "day(s)", 347, 187, 22, 10, false},
    {IDC_STATUS_LIST, "IDC_STATUS_LIST", K::ListBox, "", 11, 11, 215, 208, false},
    {IDC_SERVICE_MONITOR_GROUP, nullptr, K::GroupBox, "Service Monitor", 232, 60, 141, 48, false},
    {IDC_SERVICE_CONTROL_GROUP, nullptr, K::GroupBox, "Service Control", 232, 8, 141, 49, false},
    {IDC_SERVICE_STATUS, "IDC_SERVICE_STATUS", K::ReadOnlyEdit, "", 239, 21, 79, 12, false},
    {IDC_FRAME, nullptr, K::EtchedFrame, "", 5, 5, 375, 221, false},
    {IDC_START_STOP_LABEL, "IDC_START_STOP_LABEL", K::Static, "Start", 350, 23, 18, 8, false},
    {IDC_SERVER_LOGGING_GROUP, nullptr, K::GroupBox, "Server Logging", 232, 111, 141, 44, false},
    {IDC_REMOVE_LOGS_DAYS_LABEL, nullptr, K::Static, "day(s)", 343, 140, 22, 10, false},
    {IDC_HISTORY_LABEL, nullptr, K::Static, "Keep status history for:", 239, 187, 77, 8, false},
};

// Entries with id -1 get the object name IDC_STATIC and are not stored by id, so GetDlgItem cannot
// reach them. IDOK is connected to accept and is the dialog's only default button.
constexpr ControlTemplate kAboutBoxControls[] = {
    {-1, nullptr, K::EtchedFrame, "", 14, 44, 210, 52, false},
    {-1, nullptr, K::Static, "Version Number:", 23, 82, 58, 8, false},
    {IDC_ABOUT_LEGAL_NOTICE, "IDC_ABOUT_LEGAL_NOTICE", K::CentredStatic, "", 14, 28, 210, 11,
     false},
    {IDC_ABOUT_TITLE, "IDC_ABOUT_TITLE", K::CentredStatic, "Presendo Server Monitor", 13, 10, 210,
     18, false},
    {IDC_ABOUT_VERSION, "IDC_ABOUT_VERSION", K::Static, "", 86, 82, 129, 8, false},
    {-1, nullptr, K::EtchedFrame, "", 5, 5, 227, 100, false},
    {IDOK, "IDOK", K::DefPushButton, "OK", 93, 109, 50, 14, false},
};

}  // namespace

// The client size is 385 by 230 dialog units, and the controls are sized for 8-point Tahoma. At 96
// dpi this gives lround(8 * 96 / 72) = 11 pixels, with the fallback faces used when Tahoma is
// missing.
const DialogTemplate g_tmplServerMonitor = {385,
                                            230,
                                            " Presendo  -  Server Monitor",
                                            "Tahoma",
                                            8,
                                            kServerMonitorControls,
                                            std::size(kServerMonitorControls)};

// The about box shares its caption and font with the main dialog, so both dialogs get the same
// base units.
const DialogTemplate g_tmplAboutBox = {237,
                                       127,
                                       " Presendo  -  Server Monitor",
                                       "Tahoma",
                                       8,
                                       kAboutBoxControls,
                                       std::size(kAboutBoxControls)};
