// The composer's text field; kept for the windows' environment, nothing writes it yet.
// Main thread only.
#pragma once

#include <QObject>

#include <string>

class ComposerViewState : public QObject {
    Q_OBJECT

public:
    explicit ComposerViewState(QObject *parent = nullptr) : QObject(parent) { }

    const std::string &textInput() const { return m_textInput; }
    void setTextInput(std::string text);

signals:
    void textInputChanged();

private:
    std::string m_textInput;
};
