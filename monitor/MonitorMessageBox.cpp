// Message boxes, with a hook for tests.
#include "monitor/MonitorMessageBox.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "monitor/MonitorResources.h"

namespace {
MessageBoxHook& Hook() {
    // An empty std::function here means no hook is set.
    static MessageBoxHook hook;
    return hook;
}
}  // namespace

int MonitorMessageBox(QWidget* pParent, const QString& strText, MessageBoxIcon icon) {
    if (Hook()) {
        // The hook's return value is passed straight back, and no window is created.
        return Hook()(strText, icon);
    }
    QMessageBox box(
        icon == MessageBoxIcon::Exclamation ? QMessageBox::Warning : QMessageBox::NoIcon,
        QCoreApplication::applicationName(), strText, QMessageBox::Ok, pParent);
    box.exec();
    // The box offers only OK, so the real path reports IDOK however it was closed.
    return IDOK;
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    // The moved-from hook is reassigned at once; the caller gets the old hook to restore later.
    MessageBoxHook previous = std::move(Hook());
    Hook() = std::move(hook);
    return previous;
}
