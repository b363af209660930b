#include "Views/Main/Card.h"

#include <QGraphicsDropShadowEffect>

Card::Card(QWidget *parent, int padding) : QFrame(parent)
{
    setObjectName(QStringLiteral("card"));
    setStyleSheet(QStringLiteral("Card#card { background: palette(base); border: 1px solid rgba(0,0,0,20); "
                                 "border-radius: 14px; }"));
    setContentsMargins(padding, padding, padding, padding);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 18));
    setGraphicsEffect(shadow);
}
