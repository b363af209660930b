// One permission row of the Privacy pane: status dot, title, status line and a small button.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

class PrivacyRow : public QWidget {
    Q_OBJECT

public:
    struct Content {
        QString title;
        QString detail;
        QColor statusColor;
        // Empty: no button (nothing to ask for on this system).
        QString actionTitle;
        std::function<void()> action;
    };

    explicit PrivacyRow(QWidget *parent = nullptr);
    void setContent(Content content);
    const Content &content() const { return m_content; }

private:
    Content m_content;
    QLabel *m_dot = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_detail = nullptr;
    QPushButton *m_button = nullptr;
};
