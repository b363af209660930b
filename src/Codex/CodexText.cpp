#include "Codex/CodexText.h"

#include "Trace/GraphemeText.h"

#include <QString>

#include <cmath>

namespace CodexText {

namespace {

QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

}  // namespace

std::string trimmed(std::string_view text)
{
    return q(text).trimmed().toStdString();
}

bool isBlank(std::string_view text)
{
    for (QChar c : q(text))
        if (!c.isSpace())
            return false;
    return true;
}

std::string lowercased(std::string_view text)
{
    return q(text).toLower().toStdString();
}

std::vector<std::string> whitespaceWords(std::string_view text)
{
    std::vector<std::string> words;
    QString current;
    for (QChar c : q(text)) {
        if (c.isSpace()) {
            if (!current.isEmpty())
                words.push_back(current.toStdString());
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        words.push_back(current.toStdString());
    return words;
}

std::string firstLine(std::string_view text)
{
    const QString s = q(text);
    for (qsizetype i = 0; i < s.size(); ++i)
        if (isLineBreak(s[i]))
            return s.left(i).toStdString();
    return std::string(text);
}

size_t characterCount(std::string_view text)
{
    return graphemeCount(text);
}

std::string characterPrefix(std::string_view text, size_t count)
{
    return std::string(graphemePrefix(text, count));
}

std::string cutWithEllipsis(std::string_view text, size_t limit)
{
    if (limit == 0 || graphemeCount(text) <= limit)
        return std::string(text);
    return characterPrefix(text, limit - 1) + "...";
}

std::string join(const std::vector<std::string> &pieces, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out.append(separator);
        out.append(pieces[i]);
    }
    return out;
}

std::optional<std::string> stringMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        if (const std::string *s = m->stringValue())
            return *s;
    return std::nullopt;
}

const JSONValue::Array *arrayMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return m->arrayValue();
    return nullptr;
}

bool hasNumberMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return m->intCase() || m->doubleCase();
    return false;
}

std::optional<int64_t> wholeNumber(const JSONValue &v)
{
    if (auto i = v.intCase())
        return *i;
    if (auto d = v.doubleCase()) {
        if (!std::isfinite(*d))
            return std::nullopt;
        const double t = std::trunc(*d);
        // 2^63 itself is out of range; -2^63 is in.
        if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
            return std::nullopt;
        return int64_t(t);
    }
    return std::nullopt;
}

std::optional<int64_t> wholeNumberMember(const JSONValue &v, std::string_view key)
{
    if (const JSONValue *m = v[key])
        return wholeNumber(*m);
    return std::nullopt;
}

std::optional<std::string> trimmedStringMember(const JSONValue &v, std::string_view key)
{
    auto s = stringMember(v, key);
    if (!s)
        return std::nullopt;
    std::string t = trimmed(*s);
    if (t.empty())
        return std::nullopt;
    return t;
}

}  // namespace CodexText
