/*
 * Draws one status row from a Content value. setContent() stores the value and copies it to the
 * dot, the labels and the button, and may be called again whenever the status changes. A click
 * runs the action of the content held at that moment.
 */
#include "Views/Settings/PrivacyRow.h"

#include "Views/Settings/SettingsForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PrivacyRow::PrivacyRow(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setSpacing(12);
    m_dot = new QLabel(this);
    // An 8 by 8 square with the 4 px corner radius from setContent() appears as a circle.
    m_dot->setFixedSize(8, 8);
    m_title = SettingsForm::plainLabel(QString(), this);
    m_detail = SettingsForm::note(QString(), this);
    m_detail->setObjectName(QStringLiteral("detail"));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("action"));
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    // The texts take the row's free width, so a short status never wraps beside the button.
    row->addLayout(texts, 1);
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    // Connected once for the row's lifetime: the action is looked up at click time, so
    // setContent() can replace it without reconnecting. An empty action is skipped.
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_content.action) {
            m_content.action();
        }
    });
}

void PrivacyRow::setContent(Content content)
{
    m_content = std::move(content);
    m_dot->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 4px;").arg(m_content.statusColor.name()));
    m_title->setText(m_content.title);
    m_detail->setText(m_content.detail);
    // replace() edits in place, so it works on a copy and content() still returns the title as
    // given. Doubling '&' shows it literally instead of marking a shortcut key: "A & B" is set as
    // "A && B".
    QString buttonTitle = m_content.actionTitle;
    m_button->setText(buttonTitle.replace(u'&', QStringLiteral("&&")));
    m_button->setVisible(!m_content.actionTitle.isEmpty());
}
