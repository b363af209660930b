#include "Views/Main/StatusDot.h"

#include <QPainter>

namespace {
// The ring (scaled 1.6, 2 wide, so 3.2 drawn) overhangs the dot by this much on each side.
constexpr int kRingOverhang = 4;
}  // namespace

StatusDot::StatusDot(QColor color, int diameter, QWidget *parent)
    : QWidget(parent), m_color(std::move(color)), m_diameter(diameter)
{
    setObjectName(QStringLiteral("statusDot"));
    // Room for the ring around the dot.
    setFixedSize(diameter + 2 * kRingOverhang, diameter + 2 * kRingOverhang);
}

void StatusDot::setColor(const QColor &color)
{
    if (color == m_color) {
        return;
    }
    m_color = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(centre, m_diameter / 2.0, m_diameter / 2.0);
    QColor ring = m_color;
    ring.setAlphaF(0.25f);
    const double scale = 1.6;
    painter.setPen(QPen(ring, 2 * scale));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, m_diameter * scale / 2.0, m_diameter * scale / 2.0);
}
