// A one-line label that cuts its text with an ellipsis (at the tail or in the middle) when it
// does not fit; the full text stays readable as its tooltip. Main thread.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    ElidedLabel(QString text, Qt::TextElideMode mode, QWidget *parent = nullptr);

    QString fullText() const { return m_full; }
    void setFullText(const QString &text);
    // As wide as the whole text when there is room; narrow enough to cut it when not.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_full;
    Qt::TextElideMode m_mode;
};
