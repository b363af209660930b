// The login window against the real torvane-backend on 127.0.0.1, typed into as a user would.
#include "Views/Login/LoginView.h"

#include "Backend/Account/AuthError.h"
#include "Backend/Account/AuthStore.h"
#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// These checks need neither a window nor the backend: the three functions are called on the class
// itself, so a failure here points at the rule and not at the network or the widgets.
TEST(LoginViewRules, EmailCheckCodeFilterAndErrorTexts)
{
    struct EmailCase {
        const char *text;
        bool valid;
    };
    // The table shows how loose the check is: "ab.c@" passes although nothing follows the @, so
    // the order of @ and dot does not count. "a@." has both signs and still fails, as does " @.
    // ", which has six characters but only two once trimmed.
    for (const EmailCase &c : std::initializer_list<EmailCase>{{"a@b.c", true},
                                                               {"  a@b.c\t", true},
                                                               {"a@bc", false},
                                                               {"ab.c@", true},
                                                               {"a@.", false},
                                                               {"abcde", false},
                                                               {"\na@b.c", true},
                                                               {" @.   ", false}})
        EXPECT_EQ(LoginView::isValidEmail(QString::fromUtf8(c.text)), c.valid) << c.text;

    struct CodeCase {
        const char *typed;
        const char *kept;
    };
    // Separators and letters are dropped and the rest is cut at six, so "1234567" gives "123456".
    // The Arabic-Indic digits are kept, so a filter for 0 to 9 alone would fail here.
    for (const CodeCase &c : std::initializer_list<CodeCase>{
             {"12-34 56", "123456"}, {"1234567", "123456"}, {"abc", ""}, {"١٢٣x", "١٢٣"}, {"12ab34", "1234"}})
        EXPECT_EQ(LoginView::cleanedCode(QString::fromUtf8(c.typed)), QString::fromUtf8(c.kept)) << c.typed;

    // The generic parameter keeps the concrete type of each error, so the exception pointer holds
    // a real AuthError or runtime_error. Taking a std::exception reference would slice the object
    // and lose the kind that picks the text.
    auto text = [](auto error) { return LoginView::loginErrorText(std::make_exception_ptr(error)); };
    // The whole string is compared, so a text that let "secret detail" through would fail.
    EXPECT_EQ(text(AuthError::network("secret detail")),
              QStringLiteral("Network connection failed. Check your network and try again."));
    EXPECT_EQ(text(AuthError::invalidCode("x")), QStringLiteral("Invalid or expired code. Please try again."));
    EXPECT_EQ(text(AuthError::rateLimited("x")), QStringLiteral("Too many attempts. Please request a new code."));
    EXPECT_EQ(text(AuthError::server("x")), QStringLiteral("The server returned an error. Please try again later."));
    EXPECT_EQ(text(std::runtime_error("x")), QStringLiteral("Login failed. Please try again later."));
}

class LoginViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BackendProcess::Options options;
        options.dataFolder = QString::fromStdString(data.path() + "/backend");
        // A fatal failure here leaves SetUp before the store exists. GoogleTest then skips the
        // test body but still runs TearDown, which is why TearDown tests auth for null.
        ASSERT_TRUE(backend.start(options)) << backend.output().toStdString();
        settings =
            std::make_shared<QSettings>(QString::fromStdString(data.path() + "/settings.ini"), QSettings::IniFormat);
        auth = std::make_unique<AuthStore>(KeychainStore("torvane-views-tests", 5s), settings);
    }
    void TearDown() override
    {
        // Signing out comes before the stop, so the backend is still running while signOut is
        // waited for.
        if (auth && auth->isLoggedIn())
            runSync(auth->signOut());
        EXPECT_TRUE(backend.stop()) << backend.output().toStdString();
    }

    // A second call replaces the view: the reference returned earlier dangles from then on, and
    // field() and button() search the new view.
    LoginView &makeView(QUrl url)
    {
        view = std::make_unique<LoginView>(*auth, std::make_shared<AuthClient>(url), [this] {
            loggedInCalls++;
            // The login state is recorded inside the callback. Reading it after the wait would not
            // show whether the store was already signed in when the view reported success.
            signedInAtCompletion = auth->isLoggedIn();
        });
        view->show();
        return *view;
    }
    QLineEdit *field(const char *name) { return view->findChild<QLineEdit *>(QString::fromLatin1(name)); }
    QPushButton *button(const char *name) { return view->findChild<QPushButton *>(QString::fromLatin1(name)); }
    // A timeout gives false and not a failure, so callers wrap it in ASSERT_TRUE. It also returns
    // true at once if nothing has started, so the action before it must set the busy state
    // synchronously.
    bool idle()
    {
        return spinUntil([this] { return !view->isBusy(); }, 15s);
    }

    TempDir data;
    BackendProcess backend;
    std::shared_ptr<QSettings> settings;
    std::unique_ptr<AuthStore> auth;
    // Declared after auth, so it is destroyed first; the view is built on a reference to the
    // store.
    std::unique_ptr<LoginView> view;
    int loggedInCalls = 0;
    bool signedInAtCompletion = false;
};

TEST_F(LoginViewTest, TypedSignInWithWrongCodesRateLimitAndSuccess)
{
    LoginView &login = makeView(backend.accountURL());
    EXPECT_EQ(login.step(), LoginView::Step::email);
    EXPECT_FALSE(button("sendCodeButton")->isEnabled());
    QTest::keyClicks(field("emailField"), QStringLiteral("  ada@example.org "));
    EXPECT_TRUE(button("sendCodeButton")->isEnabled());
    QTest::keyClick(field("emailField"), Qt::Key_Return);
    // Read right after the key event, with no waiting in between, so the busy state has to be set
    // while the key is handled.
    EXPECT_TRUE(login.isBusy());
    ASSERT_TRUE(idle());
    ASSERT_EQ(login.step(), LoginView::Step::code) << login.errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(login.email(), QStringLiteral("ada@example.org"));
    const std::optional<std::string> code = backend.codeFor("ada@example.org");
    ASSERT_TRUE(code);
    // The wrong code must differ from the issued one. 999999 is used unless that is the issued
    // code, and then 000000 takes its place.
    const QString wrong = *code == "999999" ? QStringLiteral("000000") : QStringLiteral("999999");

    // Five digits wait for the sixth; letters never appear; the sixth digit submits by itself.
    QTest::keyClicks(field("codeField"), wrong.left(3) + QStringLiteral("ab") + wrong.mid(3, 2));
    // With 999999 as the wrong code the keys are "999ab99": seven keystrokes that leave "99999".
    EXPECT_EQ(login.code(), wrong.left(5));
    EXPECT_FALSE(button("verifyButton")->isEnabled());
    EXPECT_FALSE(login.isBusy());
    QTest::keyClicks(field("codeField"), wrong.right(1));
    EXPECT_TRUE(login.isBusy());
    ASSERT_TRUE(idle());
    EXPECT_EQ(login.step(), LoginView::Step::code);
    // The refused code must be cleared, because the loop below types six new digits without
    // emptying the field.
    EXPECT_EQ(login.code(), QString());
    EXPECT_EQ(login.errorMessage(), QStringLiteral("Invalid or expired code. Please try again."));

    // Attempts 1 to 4 here follow the wrong code above, which makes five refusals before the right
    // code is tried.
    for (int attempt = 1; attempt < 5; ++attempt) {
        QTest::keyClicks(field("codeField"), wrong);
        ASSERT_TRUE(idle());
    }
    // The attempts are spent: even the right code is refused, and the view goes back to the address.
    QTest::keyClicks(field("codeField"), QString::fromStdString(*code));
    ASSERT_TRUE(idle());
    EXPECT_EQ(login.step(), LoginView::Step::email);
    EXPECT_EQ(login.errorMessage(), QStringLiteral("Too many attempts. Please request a new code."));
    // The address survives the step back, so the next click can request a new code without any
    // typing.
    EXPECT_EQ(login.email(), QStringLiteral("ada@example.org"));
    EXPECT_EQ(login.code(), QString());
    EXPECT_EQ(loggedInCalls, 0);

    button("sendCodeButton")->click();
    ASSERT_TRUE(idle());
    ASSERT_EQ(login.step(), LoginView::Step::code);
    EXPECT_FALSE(login.errorMessage());
    const std::optional<std::string> fresh = backend.codeFor("ada@example.org", 2);
    ASSERT_TRUE(fresh);
    // A pasted code with separators keeps its six digits and is verified once.
    QTest::keyClicks(field("codeField"), QString::fromStdString(fresh->substr(0, 3) + "-" + fresh->substr(3)));
    ASSERT_TRUE(idle());
    EXPECT_EQ(loggedInCalls, 1);
    EXPECT_TRUE(signedInAtCompletion);
    EXPECT_EQ(auth->email(), QStringLiteral("ada@example.org"));
}

TEST_F(LoginViewTest, RequestFailuresKeepTheStepAndShowOnlyTheFixedText)
{
    // A refused address (the service's own message is never shown) and a closed port.
    LoginView &login = makeView(backend.accountURL());
    // This address passes the view's own check, having an @, a dot and enough characters, so the
    // request is sent and the refusal comes from the service.
    QTest::keyClicks(field("emailField"), QStringLiteral("a b@c.d"));
    button("sendCodeButton")->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(login.step(), LoginView::Step::email);
    EXPECT_EQ(login.email(), QStringLiteral("a b@c.d"));
    EXPECT_EQ(login.errorMessage(), QStringLiteral("Invalid or expired code. Please try again."));

    // The address is read while the backend runs. After the stop it names a port that was in use a
    // moment ago and no longer answers.
    QUrl closed = backend.accountURL();
    ASSERT_TRUE(backend.stop());
    LoginView &offline = makeView(closed);
    QTest::keyClicks(field("emailField"), QStringLiteral("ada@example.org"));
    QTest::keyClick(field("emailField"), Qt::Key_Return);
    ASSERT_TRUE(idle());
    EXPECT_EQ(offline.step(), LoginView::Step::email);
    EXPECT_EQ(offline.errorMessage(), QStringLiteral("Network connection failed. Check your network and try again."));
    // TearDown expects stop() to succeed, so the backend is started again on the same data folder.
    BackendProcess::Options options;
    options.dataFolder = QString::fromStdString(data.path() + "/backend");
    ASSERT_TRUE(backend.start(options));
}

}  // namespace
