// The login window's content: the e-mail step, then the six-digit code step. It asks the account
// service for a code, has the code verified, hands the session to the sign-in state and runs the
// completion. At most one request is in flight (the busy flag). Main thread.
#pragma once

#include "Backend/Account/AuthClient.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AuthStore;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class LoginView : public QWidget {
    Q_OBJECT

public:
    enum class Step { email, code };
    enum class Field { email, code };

    LoginView(AuthStore &auth, std::shared_ptr<AuthClient> client, std::function<void()> onLoggedIn,
              QWidget *parent = nullptr);

    // Spaces and tabs trimmed: holds '@' and '.', and at least 5 characters.
    static bool isValidEmail(const QString &email);
    // Only numeric characters, at most six.
    static QString cleanedCode(const QString &text);
    // The fixed text shown for a failed request (the error's own text is never shown).
    static QString loginErrorText(const std::exception_ptr &error);
    // The host's name sent with the code ("Linux" when the host gives none).
    static QString deviceName();

    Step step() const { return m_step; }
    bool isBusy() const { return m_isBusy; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    QString email() const;
    QString code() const;

    void sendCode();
    void submitCode();
    void useDifferentEmail();

signals:
    // The step, the busy flag or the error line changed (tests and the window title follow it).
    void stateChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void filterCodeInput(const QString &text);
    void setStep(Step step);
    void setBusy(bool busy);
    void setErrorMessage(std::optional<QString> message);
    void setFocusField(Field field);
    void refresh();

    AuthStore &m_auth;
    std::shared_ptr<AuthClient> m_client;
    std::function<void()> m_onLoggedIn;

    Step m_step = Step::email;
    bool m_isBusy = false;
    std::optional<QString> m_errorMessage;

    QLabel *m_subtitle = nullptr;
    QStackedWidget *m_steps = nullptr;
    QLineEdit *m_emailField = nullptr;
    QPushButton *m_sendButton = nullptr;
    QLineEdit *m_codeField = nullptr;
    QPushButton *m_verifyButton = nullptr;
    QPushButton *m_differentEmailButton = nullptr;
    QLabel *m_errorLabel = nullptr;
};
