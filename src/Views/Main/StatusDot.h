// The session card's status indicator: a filled dot with a faint ring that reaches beyond its
// frame (the ring is 1.6 times the dot). Main thread.
#pragma once

#include <QColor>
#include <QWidget>

class StatusDot : public QWidget {
    Q_OBJECT

public:
    explicit StatusDot(QColor color = Qt::gray, int diameter = 8, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    int m_diameter;
};
