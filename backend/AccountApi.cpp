#include "AccountApi.h"

#include "JSON/JSONValue.h"

#include <QRandomGenerator>

#include <optional>

namespace {

QByteArray encode(const JSONValue &value)
{
    // Sorted keys give the same bytes for the same value, whatever order the members were listed
    // in.
    return QByteArray::fromStdString(value.encode({.sortedKeys = true, .escapeSlashes = false}));
}

// The body as a JSON object; nothing when it is no JSON or no object.
std::optional<JSONValue> parseObject(const QByteArray &body)
{
    try {
        // The view borrows the body's bytes with an explicit length, so a zero byte inside the
        // body does not cut the text short.
        JSONValue value = JSONValue::decode(std::string_view(body.constData(), size_t(body.size())));
        if (value.objectValue())
            return value;
    } catch (const JSONDecodingError &) {
    }
    return std::nullopt;
}

// A field that must be a string when present; the bool says whether the type was right.
std::pair<bool, const std::string *> stringField(const JSONValue &object, std::string_view key)
{
    // Three outcomes: an absent key gives {true, nullptr}, a string gives {true, text}, and
    // another type gives {false, nullptr}. Callers with a required field must therefore test both
    // parts.
    const JSONValue *value = object.subscript(key);
    if (!value)
        return {true, nullptr};
    const std::string *text = value->stringValue();
    return {text != nullptr, text};
}

// A plain address: one "@" with text on both sides, no white space or control characters.
std::optional<std::string> normalisedEmail(const std::string &raw)
{
    // Trimming and lower-casing come first, because the result is the key for the pending code and
    // for the users table; two spellings would otherwise be two accounts.
    const QString text = QString::fromStdString(raw).trimmed().toLower();
    if (text.size() < 3 || text.size() > 254 || text.count(QLatin1Char('@')) != 1)
        return std::nullopt;
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at == 0 || at == text.size() - 1 || !text.mid(at + 1).contains(QLatin1Char('.')))
        return std::nullopt;
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    return text.toStdString();
}

// For the log: control characters (a line break could forge a log line) become "?".
QString printable(const std::string &text)
{
    QString out = QString::fromStdString(text);
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return out;
}

QByteArray newToken()
{
    // Eight 32-bit words from the operating system's generator make a token of 256 random bits.
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    // 32 bytes encode to 44 base64 characters, the last one padding; without it the token has 43,
    // all of them usable in an HTTP header as they stand.
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

AccountApi::AccountApi(AccountDatabase &database, SignInCodes &codes, BackendLog &log)
    : m_database(database), m_codes(codes), m_log(log)
{
}

// Needs no object state, so the server can build the same envelope for requests that never reach
// an endpoint.
AccountApi::Answer AccountApi::error(int status, const char *code, const QString &message)
{
    return {status,
            encode(JSONValue::object(
                {{"error", JSONValue::object({{"code", code}, {"message", message.toStdString()}})}}))};
}

AccountApi::Answer AccountApi::requestCode(const QByteArray &body)
{
    if (body.size() > kMaxBodyBytes)
        return error(413, "invalid_request", QStringLiteral("Request body too large."));
    const std::optional<JSONValue> object = parseObject(body);
    if (!object)
        return error(400, "invalid_request", QStringLiteral("The body must be a JSON object."));
    const auto [emailTyped, emailText] = stringField(*object, "email");
    if (!emailTyped || !emailText)
        return error(400, "invalid_request", QStringLiteral("\"email\" must be a string."));
    const std::optional<std::string> email = normalisedEmail(*emailText);
    if (!email)
        return error(400, "invalid_email", QStringLiteral("That is not a valid e-mail address."));

    // Replaces a code still pending for this address, so only the newest one can be verified.
    const std::string code = m_codes.issue(*email);
    // The cast rounds down: 600 seconds are logged as 10 minutes, 90 seconds as 1.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_codes.settings().lifetime).count();
    m_log.info(QStringLiteral("Sign-in code for %1: %2 (valid for %3 minutes)")
                   .arg(QString::fromStdString(*email), QString::fromStdString(code), QString::number(minutes)));
    // The answer is the same for new and known addresses; no account is looked up here, and the
    // user row is created only at verification.
    return {200, encode(JSONValue::object({{"ok", true}}))};
}

AccountApi::Answer AccountApi::verifyCode(const QByteArray &body)
{
    if (body.size() > kMaxBodyBytes)
        return error(413, "invalid_request", QStringLiteral("Request body too large."));
    const std::optional<JSONValue> object = parseObject(body);
    if (!object)
        return error(400, "invalid_request", QStringLiteral("The body must be a JSON object."));
    const auto [emailTyped, emailText] = stringField(*object, "email");
    const auto [codeTyped, codeText] = stringField(*object, "code");
    const auto [deviceTyped, deviceText] = stringField(*object, "deviceName");
    // "deviceName" is tested for its type alone: when it is absent, stringField gives true with a
    // null pointer, which is allowed.
    if (!emailTyped || !emailText || !codeTyped || !codeText || !deviceTyped)
        return error(400, "invalid_request",
                     QStringLiteral("\"email\" and \"code\" must be strings, \"deviceName\" a string when given."));
    const std::optional<std::string> email = normalisedEmail(*emailText);
    if (!email)
        return error(400, "invalid_email", QStringLiteral("That is not a valid e-mail address."));

    // Only the accepted case goes on. By then verify has erased the code, so sending the same
    // request again gets the noCode answer.
    switch (m_codes.verify(*email, *codeText)) {
    case SignInCodes::Check::noCode:
        return error(400, "invalid_code", QStringLiteral("No code was requested for this address."));
    case SignInCodes::Check::expired:
        return error(400, "invalid_code", QStringLiteral("The code has expired. Request a new one."));
    case SignInCodes::Check::wrongCode:
        return error(400, "invalid_code", QStringLiteral("The code is not correct."));
    case SignInCodes::Check::tooManyAttempts:
        return error(429, "too_many_attempts", QStringLiteral("Too many attempts. Request a new code."));
    case SignInCodes::Check::accepted:
        break;
    }

    const QByteArray token = newToken();
    const std::string deviceName = deviceText ? deviceText->substr(0, 200) : std::string();
    // When this fails the token is never sent. The code is already used up, so the client has to
    // request a new one.
    if (!m_database.addToken(token, *email, deviceName)) {
        m_log.warning(QStringLiteral("Could not store a login token for %1").arg(QString::fromStdString(*email)));
        return error(500, "server_error", QStringLiteral("The sign-in could not be stored."));
    }
    // The device name is free text from the client and goes through printable; the address needs
    // no such step, as normalisedEmail refuses control characters.
    m_log.info(QStringLiteral("Signed in %1 on \"%2\"").arg(QString::fromStdString(*email), printable(deviceName)));
    return {
        200,
        encode(JSONValue::object({{"token", token.toStdString()}, {"email", *email}, {"role", std::string("user")}}))};
}
