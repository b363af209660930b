#include "Views/Main/Card.h"

#include <QGraphicsDropShadowEffect>

Card::Card(QWidget *parent, int padding) : QFrame(parent)
{
    setObjectName(QStringLiteral("card"));
    // The padding belongs in the style sheet: polishing replaces plain contents margins.
    setStyleSheet(QStringLiteral("Card#card { background: palette(base); border: 1px solid rgba(0,0,0,20); "
                                 "border-radius: 14px; padding: %1px; }")
                      .arg(padding - 1));
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 18));
    setGraphicsEffect(shadow);
}
