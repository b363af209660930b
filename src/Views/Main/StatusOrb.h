// The voice status card's orb: three circles of the status colour (72 at 16 %, 58 at 30 %, 46
// full) with the status glyph in white on top; the inner circle breathes (1.0 to 1.04, 0.85 s
// each way) while pulsing. Main thread.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QVariantAnimation;

class StatusOrb : public QWidget {
    Q_OBJECT

public:
    explicit StatusOrb(QWidget *parent = nullptr);

    void setState(const QColor &color, const QString &glyph, bool pulsing);
    QColor color() const { return m_color; }
    QString glyph() const { return m_glyph; }
    bool isPulsing() const { return m_pulsing; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    QString m_glyph;
    bool m_pulsing = false;
    double m_scale = 1.0;
    QVariantAnimation *m_pulse = nullptr;
};
