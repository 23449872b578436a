// Every message box of the monitor goes through MonitorMessageBox, so that a test can take the
// place of the user (SetMessageBoxHook) instead of a window appearing.
#pragma once

#include <QString>

#include <functional>

class QWidget;

enum class MessageBoxIcon { None, Exclamation };

// A hook sees the text and icon and returns the button "pressed" (IDOK).
using MessageBoxHook = std::function<int(const QString& strText, MessageBoxIcon icon)>;

// Shows a modal message box with an OK button and the application's name as its caption, or
// hands it to the hook when one is set. Returns the button that ended it (IDOK).
int MonitorMessageBox(QWidget* pParent, const QString& strText, MessageBoxIcon icon);

// Installs a hook (an empty one restores the real message box); returns the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
