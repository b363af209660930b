#include "Views/Main/ElidedLabel.h"

ElidedLabel::ElidedLabel(QString text, Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent), m_full(std::move(text)), m_mode(mode)
{
    setTextFormat(Qt::PlainText);
    setMinimumWidth(40);
    // The layout decides the width; the text follows it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    elide();
}

void ElidedLabel::setFullText(const QString &text)
{
    if (text == m_full) {
        return;
    }
    m_full = text;
    elide();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    setToolTip(m_full);
    setText(width() > 0 ? fontMetrics().elidedText(m_full, m_mode, width()) : m_full);
}
