// Template-driven dialog: control creation, dialog-unit placement and data exchange.
#include "monitor/CTemplateDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>

#include <cmath>
#include <vector>

#include "monitor/CHorzListBox.h"
#include "monitor/CReadOnlyEdit.h"
#include "monitor/CSpinButtonCtrl.h"
#include "monitor/CXPIconButton.h"
#include "monitor/MonitorResources.h"

namespace {

// a * b / c rounded half away from zero, as the dialog manager scales.
int MulDiv(int a, int b, int c) {
    const long long n = static_cast<long long>(a) * b;
    const long long q = (n >= 0 ? n + c / 2 : n - c / 2) / c;
    return static_cast<int>(q);
}

// Faces tried, in order, when the template's face is not on this system: a narrow humanist sans
// first, since the templates were laid out for one.
const QStringList kFallbackFaces = {
    QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans"),
    QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"), QStringLiteral("Sans Serif")};

// Check boxes with the box and gap the templates were laid out for: a 13-pixel box and a 3-pixel
// gap before the text.
class CCheckBoxStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* pOption,
                    const QWidget* pWidget) const override {
        switch (metric) {
            case PM_IndicatorWidth:
            case PM_IndicatorHeight:
                return 13;
            case PM_CheckBoxLabelSpacing:
                return 3;
            default:
                return QProxyStyle::pixelMetric(metric, pOption, pWidget);
        }
    }
};

QStyle* CheckBoxStyle() {
    // One style for all check boxes, owned by the application so it outlives every dialog.
    static QPointer<QStyle> pStyle;
    if (!pStyle) {
        pStyle = new CCheckBoxStyle;
        pStyle->setParent(qApp);
    }
    return pStyle;
}

}  // namespace

CTemplateDialog::CTemplateDialog(const DialogTemplate& tmpl, QWidget* pParent)
    : QDialog(pParent), m_tmpl(tmpl) {
    setWindowTitle(QString::fromLatin1(tmpl.pszCaption));
    setFont(MakeDialogFont(tmpl.pszFontFace, tmpl.nPointSize));
    m_baseUnits = ComputeBaseUnits(font());

    QWidget* pPrevious = nullptr;
    std::vector<QWidget*> backdrops;
    for (std::size_t i = 0; i < tmpl.nControls; ++i) {
        const ControlTemplate& ctl = tmpl.pControls[i];
        QWidget* pWidget = CreateControl(ctl, pPrevious);
        QRect rc = MapDialogRect(QRect(ctl.x, ctl.y, ctl.cx, ctl.cy));
        // An up-down aligned at its buddy's right takes that part of the buddy's width.
        if (ctl.kind == ControlKind::UpDown && pPrevious != nullptr) {
            const int nBuddyId = tmpl.pControls[i - 1].nId;
            QRect rcBuddy = m_templateRects[nBuddyId];
            rcBuddy.setRight(rc.left() - 1);
            pPrevious->setGeometry(rcBuddy);
            m_templateRects[nBuddyId] = rcBuddy;
        }
        pWidget->setGeometry(rc);
        pWidget->setEnabled(!ctl.bDisabled);
        if (ctl.nId >= 0) {
            m_items[ctl.nId] = pWidget;
            m_templateRects[ctl.nId] = rc;
        }
        if (ctl.kind == ControlKind::GroupBox || ctl.kind == ControlKind::EtchedFrame) {
            backdrops.push_back(pWidget);
        }
        pPrevious = pWidget;
    }
    // Frames and group boxes lie under the controls they surround and never take the mouse.
    for (auto it = backdrops.rbegin(); it != backdrops.rend(); ++it) {
        (*it)->setAttribute(Qt::WA_TransparentForMouseEvents);
        (*it)->lower();
    }
    resize(MapDialogRect(QRect(0, 0, tmpl.cx, tmpl.cy)).size());
}

QFont CTemplateDialog::MakeDialogFont(const char* pszFace, int nPointSize) {
    const QString face = QString::fromLatin1(pszFace);
    QStringList families{face};
    families += kFallbackFaces;
    QFont font;
    font.setFamilies(families);
    font.setWeight(QFont::Normal);
    double dpi = 96.0;
    if (const QScreen* pScreen = QGuiApplication::primaryScreen()) {
        dpi = pScreen->logicalDotsPerInchY();
    }
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(nPointSize * dpi / 72.0))));
    if (QFontInfo(font).family().compare(face, Qt::CaseInsensitive) != 0) {
        // Our fallbacks set the same average width as the template's face but run a few percent
        // wider on the templates' words; a slightly tighter spacing keeps every label inside the
        // rectangle the template gives it.
        font.setLetterSpacing(QFont::PercentageSpacing, 97);
    }
    return font;
}

QSize CTemplateDialog::ComputeBaseUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int nLetters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int nBaseX = (nLetters / 26 + 1) / 2;
    return {std::max(1, nBaseX), std::max(1, fm.height())};
}

QRect CTemplateDialog::MapDialogRect(const QRect& rcUnits) const {
    const int bx = m_baseUnits.width(), by = m_baseUnits.height();
    return {MulDiv(rcUnits.x(), bx, 4), MulDiv(rcUnits.y(), by, 8), MulDiv(rcUnits.width(), bx, 4),
            MulDiv(rcUnits.height(), by, 8)};
}

QWidget* CTemplateDialog::GetDlgItem(int nId) const {
    const auto it = m_items.find(nId);
    return it != m_items.end() ? it->second : nullptr;
}

QRect CTemplateDialog::GetTemplateRect(int nId) const {
    const auto it = m_templateRects.find(nId);
    return it != m_templateRects.end() ? it->second : QRect();
}

QWidget* CTemplateDialog::CreateControl(const ControlTemplate& ctl, QWidget* pPrevious) {
    const QString text = QString::fromLatin1(ctl.pszText);
    QWidget* pWidget = nullptr;
    switch (ctl.kind) {
        case ControlKind::IconButton: {
            // No push button of a template is auto-default: a dialog's button in Qt would
            // otherwise become its default button (with the default ring) when it is first in
            // the tab order or takes the focus, and Enter in a check box or an edit would press
            // it. keyPressEvent gives Enter to the focused button instead.
            auto* pButton = new CXPIconButton(this);
            pButton->setAutoDefault(false);
            pWidget = pButton;
            break;
        }
        case ControlKind::PushButton:
        case ControlKind::FlatButton: {
            // A flat button is drawn as a themed push button under visual styles, so both look
            // alike here.
            auto* pButton = new QPushButton(text, this);
            pButton->setAutoDefault(false);
            pWidget = pButton;
            break;
        }
        case ControlKind::DefPushButton: {
            auto* pButton = new QPushButton(text, this);
            pButton->setAutoDefault(false);
            pButton->setDefault(true);
            pWidget = pButton;
            break;
        }
        case ControlKind::AutoCheckBox:
            pWidget = new QCheckBox(text, this);
            pWidget->setStyle(CheckBoxStyle());
            break;
        case ControlKind::ReadOnlyEdit: {
            auto* pEdit = new QLineEdit(this);
            pEdit->setReadOnly(true);
            // A read-only edit shows the dialog face colour behind its text.
            QPalette pal = pEdit->palette();
            for (QPalette::ColorGroup g :
                 {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                pal.setColor(g, QPalette::Base, pal.color(g, QPalette::Window));
            }
            pEdit->setPalette(pal);
            pWidget = pEdit;
            break;
        }
        case ControlKind::NumberEdit: {
            auto* pEdit = new CReadOnlyEdit(this);
            pEdit->SetReadOnly(true);
            pEdit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("-?[0-9]*")), pEdit));
            pWidget = pEdit;
            break;
        }
        case ControlKind::UpDown: {
            auto* pSpin = new CSpinButtonCtrl(this);
            pSpin->SetBuddy(qobject_cast<QLineEdit*>(pPrevious));
            pWidget = pSpin;
            break;
        }
        case ControlKind::GroupBox:
            pWidget = new QGroupBox(text, this);
            break;
        case ControlKind::Static:
        case ControlKind::CentredStatic: {
            auto* pLabel = new QLabel(text, this);
            pLabel->setWordWrap(true);
            pLabel->setTextFormat(Qt::PlainText);
            pLabel->setAlignment(
                Qt::AlignTop |
                (ctl.kind == ControlKind::CentredStatic ? Qt::AlignHCenter : Qt::AlignLeft));
            pWidget = pLabel;
            break;
        }
        case ControlKind::ListBox:
            pWidget = new CHorzListBox(this);
            break;
        case ControlKind::EtchedFrame: {
            auto* pFrame = new QFrame(this);
            pFrame->setFrameShape(QFrame::Box);
            pFrame->setFrameShadow(QFrame::Sunken);
            pFrame->setLineWidth(1);
            pWidget = pFrame;
            break;
        }
    }
    // A template's OK and Cancel end the dialog, as the dialog manager's buttons of these ids do.
    if (auto* pButton = qobject_cast<QPushButton*>(pWidget)) {
        if (ctl.nId == IDOK) {
            connect(pButton, &QPushButton::clicked, this, &QDialog::accept);
        } else if (ctl.nId == IDCANCEL) {
            connect(pButton, &QPushButton::clicked, this, &QDialog::reject);
        }
    }
    if (ctl.pszName != nullptr) {
        pWidget->setObjectName(QString::fromLatin1(ctl.pszName));
    } else if (ctl.nId >= 0) {
        pWidget->setObjectName(QStringLiteral("IDC_%1").arg(ctl.nId));
    } else {
        pWidget->setObjectName(QStringLiteral("IDC_STATIC"));
    }
    return pWidget;
}

void CTemplateDialog::setVisible(bool bVisible) {
    if (bVisible && !m_bInitDone) {
        m_bInitDone = true;
        if (!OnInitDialog()) {
            setFocus(Qt::OtherFocusReason);
        }
    }
    QDialog::setVisible(bVisible);
}

void CTemplateDialog::keyPressEvent(QKeyEvent* pEvent) {
    const bool bEnter = pEvent->key() == Qt::Key_Return || pEvent->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = pEvent->modifiers() & ~Qt::KeypadModifier;
    if (!bEnter || modifiers != Qt::NoModifier) {
        QDialog::keyPressEvent(pEvent);
        return;
    }
    // Enter presses the push button that has the focus; elsewhere it presses the template's
    // default button, and does nothing in a dialog that has none.
    if (auto* pButton = qobject_cast<QPushButton*>(focusWidget())) {
        if (pButton->isEnabled() && pButton->isVisible()) {
            pButton->click();
        }
        pEvent->accept();
        return;
    }
    QDialog::keyPressEvent(pEvent);
}

int CTemplateDialog::DoModal() {
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    show();
    loop.exec(QEventLoop::DialogExec);
    return result();
}

bool CTemplateDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void CTemplateDialog::DoDataExchange(bool) {}

void CTemplateDialog::UpdateData(bool bSaveAndValidate) {
    DoDataExchange(bSaveAndValidate);
}

void CTemplateDialog::DDX_Check(bool bSave, int nId, int32_t& nValue) {
    auto* pBox = GetDlgItemAs<QCheckBox>(nId);
    if (pBox == nullptr) {
        return;
    }
    if (bSave) {
        nValue = pBox->isChecked() ? 1 : 0;
    } else {
        pBox->setChecked(nValue != 0);
    }
}

void CTemplateDialog::DDX_Text(bool bSave, int nId, int32_t& nValue) {
    QString text = QString::number(nValue);
    DDX_Text(bSave, nId, text);
    if (bSave) {
        bool ok = false;
        const int nRead = text.trimmed().toInt(&ok);
        if (ok) {
            nValue = nRead;
        }
    }
}

void CTemplateDialog::DDX_Text(bool bSave, int nId, QString& strValue) {
    if (auto* pEdit = GetDlgItemAs<QLineEdit>(nId)) {
        if (bSave) {
            strValue = pEdit->text();
        } else if (pEdit->text() != strValue) {
            pEdit->setText(strValue);
        }
    } else if (auto* pLabel = GetDlgItemAs<QLabel>(nId)) {
        if (bSave) {
            strValue = pLabel->text();
        } else {
            pLabel->setText(strValue);
        }
    }
}
