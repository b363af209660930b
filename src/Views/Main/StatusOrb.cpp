/*
 * Paints a status orb from three stored values: colour, glyph and scale. setState changes the
 * first two and starts or stops an endless animation, which alone moves the scale; each change
 * asks for a repaint.
 */
#include "Views/Main/StatusOrb.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

StatusOrb::StatusOrb(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("orb"));
    setFixedSize(72, 72);
    m_pulse = new QVariantAnimation(this);
    m_pulse->setStartValue(1.0);
    // Start and end values are equal, so the endless loop wraps without a jump. The peak falls at
    // 850 of the 1700 ms.
    m_pulse->setKeyValueAt(0.5, 1.04);
    m_pulse->setEndValue(1.0);
    m_pulse->setDuration(2 * 850);
    m_pulse->setEasingCurve(QEasingCurve::InOutSine);
    m_pulse->setLoopCount(-1);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_scale = value.toDouble();
        update();
    });
}

void StatusOrb::setState(const QColor &color, const QString &glyph, bool pulsing)
{
    m_color = color;
    m_glyph = glyph;
    if (pulsing != m_pulsing) {
        m_pulsing = pulsing;
        if (pulsing) {
            m_pulse->start();
        } else {
            m_pulse->stop();
            // Stopping leaves the last animated value, so the circle would otherwise stay slightly
            // enlarged.
            m_scale = 1.0;
        }
    }
    update();
}

void StatusOrb::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QPointF centre = QRectF(rect()).center();
    auto circle = [&](double diameter, double opacity) {
        QColor fill = m_color;
        fill.setAlphaF(float(fill.alphaF() * opacity));
        painter.setBrush(fill);
        painter.drawEllipse(centre, diameter / 2, diameter / 2);
    };
    // Drawn from the outside in, so that the smaller circles stay visible. At full scale the inner
    // one is 46 * 1.04 = 47.84 wide, still inside the 58.
    circle(72, 0.16);
    circle(58, 0.3);
    circle(46 * m_scale, 1.0);
    QFont font = painter.font();
    font.setPixelSize(20);
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, m_glyph);
}
