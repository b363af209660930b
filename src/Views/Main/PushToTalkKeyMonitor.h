// Turns the space bar into push-to-talk press and release while the voice mode is push-to-talk.
// Installed on the application, it sees every key event of our windows; a space typed into an
// editable text passes through. X11 auto-repeat (release-press pairs, whether or not Qt marked
// them as repeats) is swallowed without a call. A held press is released when the application loses the focus or
// the watched window hides, so the microphone never keeps streaming. Main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class SettingsViewState;

class PushToTalkKeyMonitor : public QObject {
    Q_OBJECT

public:
    PushToTalkKeyMonitor(SettingsViewState &settings, std::function<void()> pressed, std::function<void()> released,
                         QObject *parent = nullptr);
    ~PushToTalkKeyMonitor() override;

    // Installs the filter on the application while window is shown (once; a second call does
    // nothing) and releases a held press when it hides.
    void install(QWidget *window);
    void remove();
    bool isInstalled() const { return m_installed; }
    bool isHeld() const { return m_held; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static bool focusIsEditableText();
    void release();

    SettingsViewState &m_settings;
    std::function<void()> m_pressed;
    std::function<void()> m_released;
    QPointer<QWidget> m_window;
    bool m_installed = false;
    bool m_held = false;
};
