// The monitor's two dialog templates (main dialog 102, about box 135) as tables of controls in
// template order, with positions and sizes in dialog units.
#pragma once

#include <cstddef>

// What kind of control a template entry creates, with the styles that matter on screen.
enum class ControlKind {
    IconButton,     // push button showing an icon (CXPIconButton)
    PushButton,     // push button
    DefPushButton,  // default push button (Enter presses it)
    FlatButton,     // flat push button
    AutoCheckBox,   // automatic check box
    ReadOnlyEdit,   // edit with border, read-only, scrolling horizontally
    NumberEdit,     // edit with border, read-only, digits only (CReadOnlyEdit)
    UpDown,         // up-down control: buddy is the control before it, sets the buddy's number
    GroupBox,       // group box with a title
    Static,         // static text, left-aligned, wrapping
    CentredStatic,  // static text, centred
    ListBox,        // list box with border and both scroll bars (CHorzListBox)
    EtchedFrame,    // etched frame
};

struct ControlTemplate {
    int nId;              // control id; -1 for a control without one
    const char* pszName;  // resource name, nullptr when the control has none
    ControlKind kind;
    const char* pszText;
    int x, y, cx, cy;  // dialog units
    bool bDisabled;    // disabled in the template
};

struct DialogTemplate {
    int cx, cy;  // client size in dialog units
    const char* pszCaption;
    const char* pszFontFace;
    int nPointSize;
    const ControlTemplate* pControls;
    std::size_t nControls;
};

// Template 102 (IDD_SERVERMONITOR_DIALOG) and template 135 (IDD_ABOUTBOX).
extern const DialogTemplate g_tmplServerMonitor;
extern const DialogTemplate g_tmplAboutBox;
