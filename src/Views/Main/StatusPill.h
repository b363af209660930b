// The toolbar's capsule that names what the live session is doing; hidden while disconnected
// or ended. Main thread.
#pragma once

#include "Backend/Store/Activity.h"
#include "Backend/Store/ConnectionState.h"

#include <QColor>
#include <QWidget>

#include <optional>

class QLabel;

class StatusPill : public QWidget {
    Q_OBJECT

public:
    struct Appearance {
        QString label;
        QColor color;
        QString help;
    };
    static std::optional<Appearance> appearance(const ConnectionState &connection, ActivityPhase phase);

    explicit StatusPill(QWidget *parent = nullptr);
    void show(const ConnectionState &connection, ActivityPhase phase);
    QString label() const;

private:
    QLabel *m_dot = nullptr;
    QLabel *m_label = nullptr;
};
