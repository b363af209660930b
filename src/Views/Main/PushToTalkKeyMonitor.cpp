#include "Views/Main/PushToTalkKeyMonitor.h"

#include "Backend/Store/SettingsViewState.h"
#include "Platform/KeyboardState.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

PushToTalkKeyMonitor::PushToTalkKeyMonitor(SettingsViewState &settings, std::function<void()> pressed,
                                           std::function<void()> released, QObject *parent)
    : QObject(parent), m_settings(settings), m_pressed(std::move(pressed)), m_released(std::move(released))
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) {
            release();
        }
    });
}

PushToTalkKeyMonitor::~PushToTalkKeyMonitor()
{
    remove();
}

void PushToTalkKeyMonitor::install(QWidget *window)
{
    if (m_installed) {
        return;
    }
    m_window = window;
    if (m_window) {
        m_window->installEventFilter(this);
    }
    qApp->installEventFilter(this);
    m_installed = true;
}

void PushToTalkKeyMonitor::remove()
{
    if (!m_installed) {
        return;
    }
    release();
    qApp->removeEventFilter(this);
    if (m_window) {
        m_window->removeEventFilter(this);
    }
    m_installed = false;
}

bool PushToTalkKeyMonitor::focusIsEditableText()
{
    QWidget *focus = QApplication::focusWidget();
    if (auto *line = qobject_cast<QLineEdit *>(focus)) {
        return !line->isReadOnly();
    }
    if (auto *text = qobject_cast<QTextEdit *>(focus)) {
        return !text->isReadOnly();
    }
    if (auto *plain = qobject_cast<QPlainTextEdit *>(focus)) {
        return !plain->isReadOnly();
    }
    if (auto *spin = qobject_cast<QAbstractSpinBox *>(focus)) {
        return !spin->isReadOnly();
    }
    if (auto *combo = qobject_cast<QComboBox *>(focus)) {
        return combo->isEditable();
    }
    return false;
}

void PushToTalkKeyMonitor::release()
{
    if (!m_held) {
        return;
    }
    m_held = false;
    if (m_released) {
        m_released();
    }
}

bool PushToTalkKeyMonitor::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (watched == m_window && (type == QEvent::Hide || type == QEvent::WindowDeactivate)) {
        release();
        return false;
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease) {
        return false;
    }
    // The application filter sees an event once per receiver on its way up; handle it at the
    // widget that has the focus (or the window) only.
    if (!watched->isWidgetType()) {
        return false;
    }
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Space) {
        return false;
    }
    if (type == QEvent::KeyRelease && !key->isAutoRepeat()) {
        // X11 sends a held key's repeats as release-press pairs; Qt marks a pair as a repeat only
        // when the press is already queued behind the release, which a busy event loop can miss.
        // A release of a key the server still holds down is such a repeat.
        if (m_held && KeyboardState::isKeyDown(key->nativeScanCode()).value_or(false)) {
            return true;
        }
        // Letting go ends a held press even when the mode or the focus changed meanwhile; a press
        // left held would swallow the next one.
        release();
    }
    if (m_settings.voiceMode() != VoiceModeOption::pushToTalk) {
        return false;
    }
    if (focusIsEditableText()) {
        return false;
    }
    if (key->isAutoRepeat()) {
        return true;
    }
    if (type == QEvent::KeyPress && !m_held) {
        m_held = true;
        if (m_pressed) {
            m_pressed();
        }
    }
    return true;
}
