/*
 * Builds the two-page login form and runs its two server requests as coroutines, whose result or
 * exception comes back to the view as a plain value. Typing, Return and clicks lead to sendCode or
 * submitCode, which check the busy flag, raise it, await the request and then set the error line,
 * the step and the focus. The step, the busy flag and the error text are written through small
 * setters that end in refresh(), which derives what the widgets show from them and from the two
 * fields. A verified code goes on to storeSession before the completion runs.
 */
#include "Views/Login/LoginView.h"

#include "Backend/Account/AuthError.h"
#include "Backend/Account/AuthStore.h"

#include <QCoroTask>
#include <QFrame>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Shared by the clipping, the automatic submit and the Verify button; the translated texts spell
// out "6-digit" themselves, so they must change along with it.
constexpr int kCodeLength = 6;

QString trimmedEmail(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// Counts code points, not UTF-16 units, so a character stored as a surrogate pair counts once.
// cleanedCode counts the same way, which keeps the length checks in step with it.
qsizetype characterCount(const QString &text)
{
    return text.toUcs4().size();
}

// Plain text is forced because QLabel otherwise guesses the format, and the subtitle holds the
// address the user typed, which must not be rendered as markup.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Outcome of one request, awaited without exceptions escaping into the slot.
struct RequestOutcome {
    // Filled by verifyCode only. requestCode leaves it empty on success too, so its caller must
    // judge by error being null.
    std::optional<AuthClient::Payload> payload;
    std::exception_ptr error;
};

// The arguments are taken by value because the coroutine outlives the call: its frame holds them,
// and the shared pointer keeps the client alive until the request ends. The reply's bytes are
// dropped, as only success or failure matters here.
QCoro::Task<RequestOutcome> requestCode(std::shared_ptr<AuthClient> client, std::string email)
{
    RequestOutcome outcome;
    try {
        std::map<std::string, std::string> body{{"email", email}};
        QCoro::Task<QByteArray> posting = client->post(QStringLiteral("/api/app/request-code"), std::move(body));
        co_await posting;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Leaves exactly one of payload and error set, which submitCode relies on when it rethrows the
// error without testing it.
QCoro::Task<RequestOutcome> verifyCode(std::shared_ptr<AuthClient> client, std::string email, std::string code,
                                       std::string deviceName)
{
    RequestOutcome outcome;
    try {
        QCoro::Task<AuthClient::Payload> verifying =
            client->verifyCode(std::move(email), std::move(code), std::move(deviceName));
        outcome.payload = co_await verifying;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace

// The widgets are all created before the signals are connected, and refresh() comes last, since it
// touches nearly every one of them and gives the subtitle its first text.
LoginView::LoginView(AuthStore &auth, std::shared_ptr<AuthClient> client, std::function<void()> onLoggedIn,
                     QWidget *parent)
    : QWidget(parent), m_auth(auth), m_client(std::move(client)), m_onLoggedIn(std::move(onLoggedIn))
{
    setObjectName(QStringLiteral("loginView"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(28, 28, 28, 28);
    root->setSpacing(20);
    setFixedWidth(360);

    auto *symbol = new QLabel(this);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(40, 40));
    auto *title = plainLabel(tr("Log in to Torvane"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setPointSize(18);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    m_subtitle = plainLabel(QString(), this);
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    QFont subtitleFont = m_subtitle->font();
    subtitleFont.setPointSize(12);
    m_subtitle->setFont(subtitleFont);
    m_subtitle->setForegroundRole(QPalette::PlaceholderText);
    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(symbol);
    header->addWidget(title);
    header->addWidget(m_subtitle);
    root->addLayout(header);

    auto *card = new QFrame(this);
    card->setFrameShape(QFrame::StyledPanel);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(18, 18, 18, 18);
    cardLayout->setSpacing(14);
    m_steps = new QStackedWidget(card);

    auto *emailPage = new QWidget(m_steps);
    auto *emailLayout = new QVBoxLayout(emailPage);
    emailLayout->setContentsMargins(0, 0, 0, 0);
    emailLayout->setSpacing(12);
    m_emailField = new QLineEdit(emailPage);
    m_emailField->setObjectName(QStringLiteral("emailField"));
    m_emailField->setPlaceholderText(tr("Email address"));
    m_emailField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
    m_sendButton = new QPushButton(tr("Send Code"), emailPage);
    m_sendButton->setObjectName(QStringLiteral("sendCodeButton"));
    m_sendButton->setDefault(true);
    emailLayout->addWidget(m_emailField);
    emailLayout->addWidget(m_sendButton);
    // Becomes index 0 of the stack, the code page below index 1; refresh() picks the page by these
    // numbers, so the order of the two addWidget calls matters.
    m_steps->addWidget(emailPage);

    auto *codePage = new QWidget(m_steps);
    auto *codeLayout = new QVBoxLayout(codePage);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(12);
    m_codeField = new QLineEdit(codePage);
    m_codeField->setObjectName(QStringLiteral("codeField"));
    m_codeField->setPlaceholderText(tr("6-digit code"));
    m_codeField->setInputMethodHints(Qt::ImhDigitsOnly);
    m_verifyButton = new QPushButton(tr("Verify and Log In"), codePage);
    m_verifyButton->setObjectName(QStringLiteral("verifyButton"));
    m_differentEmailButton = new QPushButton(tr("Use a different email"), codePage);
    m_differentEmailButton->setObjectName(QStringLiteral("differentEmailButton"));
    m_differentEmailButton->setFlat(true);
    codeLayout->addWidget(m_codeField);
    codeLayout->addWidget(m_verifyButton);
    codeLayout->addWidget(m_differentEmailButton, 0, Qt::AlignHCenter);
    m_steps->addWidget(codePage);
    cardLayout->addWidget(m_steps);

    // Sits in the card below the stack, not on a page, so one line serves both steps and a message
    // stays visible when the step changes.
    m_errorLabel = plainLabel(QString(), card);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    m_errorLabel->setWordWrap(true);
    QPalette errorPalette = m_errorLabel->palette();
    errorPalette.setColor(QPalette::WindowText, Qt::red);
    m_errorLabel->setPalette(errorPalette);
    cardLayout->addWidget(m_errorLabel);
    root->addWidget(card);

    connect(m_emailField, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(m_emailField, &QLineEdit::returnPressed, this, &LoginView::sendCode);
    connect(m_sendButton, &QPushButton::clicked, this, &LoginView::sendCode);
    // textEdited, unlike textChanged, is not emitted for setText() or clear(), so the filter can
    // rewrite the field without calling itself.
    connect(m_codeField, &QLineEdit::textEdited, this, &LoginView::filterCodeInput);
    connect(m_codeField, &QLineEdit::returnPressed, this, &LoginView::submitCode);
    connect(m_verifyButton, &QPushButton::clicked, this, &LoginView::submitCode);
    connect(m_differentEmailButton, &QPushButton::clicked, this, &LoginView::useDifferentEmail);
    refresh();
}

bool LoginView::isValidEmail(const QString &email)
{
    const QString trimmed = trimmedEmail(email);
    return trimmed.contains(u'@') && trimmed.contains(u'.') && characterCount(trimmed) > 4;
}

// Walks code points and stops after the sixth one kept, so "12-34 567" gives "123456". The test
// accepts whatever Unicode classes as a number, not just 0 to 9.
QString LoginView::cleanedCode(const QString &text)
{
    QString result;
    int kept = 0;
    for (char32_t c : text.toUcs4()) {
        if (kept == kCodeLength) {
            break;
        }
        if (QChar::isNumber(c)) {
            result.append(QString::fromUcs4(&c, 1));
            ++kept;
        }
    }
    return result;
}

// Rethrows the stored exception to get its type back. The pointer must not be null, so callers
// pass it only for a failed outcome. Errors of other types, and a case the switch does not list,
// end at the general text at the bottom.
QString LoginView::loginErrorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AuthError &authError) {
        switch (authError.errorCase()) {
        case AuthError::Case::network:
            return tr("Network connection failed. Check your network and try again.");
        case AuthError::Case::invalidCode:
            return tr("Invalid or expired code. Please try again.");
        case AuthError::Case::rateLimited:
            return tr("Too many attempts. Please request a new code.");
        case AuthError::Case::server:
            return tr("The server returned an error. Please try again later.");
        }
    } catch (...) {
    }
    return tr("Login failed. Please try again later.");
}

QString LoginView::deviceName()
{
    const QString host = QHostInfo::localHostName();
    return host.isEmpty() ? QStringLiteral("Linux") : host;
}

QString LoginView::email() const
{
    return m_emailField->text();
}

QString LoginView::code() const
{
    return m_codeField->text();
}

void LoginView::sendCode()
{
    // Return in the field gets here even while the button is disabled, so both conditions are
    // tested again.
    if (m_isBusy || !isValidEmail(m_emailField->text())) {
        return;
    }
    const QString trimmed = trimmedEmail(m_emailField->text());
    setErrorMessage(std::nullopt);
    setBusy(true);
    // Passing this as the context means the handler is not run if the view is destroyed while the
    // request is under way.
    QCoro::connect(requestCode(m_client, trimmed.toStdString()), this, [this, trimmed](RequestOutcome outcome) {
        if (outcome.error) {
            setErrorMessage(loginErrorText(outcome.error));
            setBusy(false);
            return;
        }
        // The trimmed address goes back into the field, so the subtitle and the later verification
        // use the very address the code was sent to.
        m_emailField->setText(trimmed);
        m_codeField->clear();
        setStep(Step::code);
        setBusy(false);
        // Focus comes last: a disabled field cannot take it, and the code field is enabled again
        // only by setBusy(false).
        setFocusField(Field::code);
    });
}

// Reached from the button, from Return and from filterCodeInput when the code is complete. Success
// stores the session, a rate limit leads back to the e-mail step, and other errors leave the user
// on the code step with an empty field.
void LoginView::submitCode()
{
    if (m_isBusy || characterCount(m_codeField->text()) != kCodeLength) {
        return;
    }
    const QString trimmed = trimmedEmail(m_emailField->text());
    const QString code = m_codeField->text();
    setErrorMessage(std::nullopt);
    setBusy(true);
    QCoro::Task<RequestOutcome> verifying =
        verifyCode(m_client, trimmed.toStdString(), code.toStdString(), deviceName().toStdString());
    QCoro::connect(std::move(verifying), this, [this](RequestOutcome outcome) {
        if (outcome.payload) {
            // The completion must see the user signed in: it runs once the session is stored.
            QCoro::connect(m_auth.storeSession(*outcome.payload), this, [this](bool) {
                if (m_onLoggedIn) {
                    m_onLoggedIn();
                }
                // Busy stays raised while the session is stored and the completion runs, so no
                // second submit can start in between.
                setBusy(false);
            });
            return;
        }
        // The error is rethrown only to learn its case, because this one failure changes the step
        // as well as the message.
        bool rateLimited = false;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const AuthError &error) {
            rateLimited = error.errorCase() == AuthError::Case::rateLimited;
        } catch (...) {
        }
        if (rateLimited) {
            useDifferentEmail();
            // Must follow useDifferentEmail(), which clears the error line. The focus is set again
            // below because the e-mail field was still disabled when that method asked for it.
            setErrorMessage(loginErrorText(outcome.error));
            setBusy(false);
            setFocusField(Field::email);
            return;
        }
        m_codeField->clear();
        setErrorMessage(loginErrorText(outcome.error));
        setBusy(false);
        setFocusField(Field::code);
    });
}

// Keeps the typed address so it can be corrected. There is no busy check, since submitCode calls
// this while its own flag is still raised; for the user, the disabled button does that job.
void LoginView::useDifferentEmail()
{
    m_codeField->clear();
    setErrorMessage(std::nullopt);
    setStep(Step::email);
    setFocusField(Field::email);
}

void LoginView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Runs at each show, so a window reopened halfway puts the cursor in the field of the current
    // step.
    setFocusField(m_step == Step::email ? Field::email : Field::code);
}

// Cleans what the user typed or pasted, then submits by itself once six characters are there:
// pasting "123 456" leaves "123456" and sends it. The field is rewritten only when something was
// removed, because setText() moves the cursor to the end.
void LoginView::filterCodeInput(const QString &text)
{
    const QString cleaned = cleanedCode(text);
    if (cleaned != text) {
        m_codeField->setText(cleaned);
    }
    refresh();
    if (characterCount(cleaned) == kCodeLength && !m_isBusy) {
        submitCode();
    }
}

void LoginView::setStep(Step step)
{
    m_step = step;
    refresh();
}

void LoginView::setBusy(bool busy)
{
    m_isBusy = busy;
    refresh();
}

void LoginView::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    refresh();
}

void LoginView::setFocusField(Field field)
{
    QLineEdit *target = field == Field::email ? m_emailField : m_codeField;
    target->setFocus(Qt::OtherFocusReason);
}

// Can be called at any time, as it recomputes everything from the current state. It emits
// stateChanged on every call, also for plain typing, so a directly connected slot must not call
// anything that refreshes again or it would recurse.
void LoginView::refresh()
{
    m_steps->setCurrentIndex(m_step == Step::email ? 0 : 1);
    m_subtitle->setText(m_step == Step::email
                            ? tr("Enter your email to receive a verification code")
                            : tr("Enter the 6-digit verification code sent to %1").arg(m_emailField->text()));
    m_emailField->setEnabled(!m_isBusy);
    m_codeField->setEnabled(!m_isBusy);
    m_differentEmailButton->setEnabled(!m_isBusy);
    m_sendButton->setEnabled(!m_isBusy && isValidEmail(m_emailField->text()));
    // One busy flag serves both requests; the step tells which of them is running and so which
    // button shows progress.
    m_sendButton->setText(m_isBusy && m_step == Step::email ? tr("Sending…") : tr("Send Code"));
    m_verifyButton->setEnabled(!m_isBusy && characterCount(m_codeField->text()) == kCodeLength);
    m_verifyButton->setText(m_isBusy && m_step == Step::code ? tr("Verifying…") : tr("Verify and Log In"));
    m_errorLabel->setVisible(m_errorMessage.has_value());
    m_errorLabel->setText(m_errorMessage.value_or(QString()));
    emit stateChanged();
}
