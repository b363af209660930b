/*
 * Keeps the whole text in m_full and displays a copy cut to the current width, made anew on each
 * resize or text change.
 */
#include "Views/Main/ElidedLabel.h"

#include <algorithm>

ElidedLabel::ElidedLabel(QString text, Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent), m_full(std::move(text)), m_mode(mode)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    elide();
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_full) {
        return;
    }
    m_full = text;
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const
{
    // Measured from m_full, since a hint taken from the cut text would keep the label narrow.
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(m_full) + margins.left() + margins.right() + 1,
            QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {std::min(40, sizeHint().width()), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    setToolTip(m_full);
    // Without a width yet there is nothing to fit, so the text stays whole.
    setText(width() > 0 ? fontMetrics().elidedText(m_full, m_mode, width()) : m_full);
}
