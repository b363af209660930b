/*
 * Orders two version strings by cutting each into runs of digits and runs of letters and comparing
 * the runs pairwise until one pair differs or a side ends. The QString overload converts to UTF-8
 * and uses the same path. Nothing is rejected: a string without digits or letters simply yields no
 * tokens, so it equals an empty one.
 */
#include "Updates/UpdateVersion.h"

#include <optional>

namespace UpdateVersion {

namespace {

enum class Kind { number, text };

struct Token {
    Kind kind;
    std::string_view text;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c)
{
    // Bytes outside ASCII (parts of UTF-8 letters) count as letters.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

class Tokens {
public:
    explicit Tokens(std::string_view text) : m_text(text) { }

    // Skips separators, then takes the longest run of one kind, so "2.0b3" gives 2, 0, b, 3. The
    // token is a view into the caller's text, which must outlive it.
    std::optional<Token> next()
    {
        while (m_position < m_text.size() && !isDigit(m_text[m_position]) && !isLetter(m_text[m_position]))
            ++m_position;
        if (m_position == m_text.size())
            return std::nullopt;
        const size_t start = m_position;
        const bool digits = isDigit(m_text[start]);
        while (m_position < m_text.size() && (digits ? isDigit(m_text[m_position]) : isLetter(m_text[m_position])))
            ++m_position;
        return Token{digits ? Kind::number : Kind::text, m_text.substr(start, m_position - start)};
    }

private:
    std::string_view m_text;
    size_t m_position = 0;
};

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Without leading zeros the longer run is the larger number: "010" becomes "10" and beats "9". A
// run of zeros becomes empty, so "0" equals "00".
int compareNumbers(std::string_view a, std::string_view b)
{
    // By value without converting: any length, no overflow.
    const size_t aStart = std::min(a.find_first_not_of('0'), a.size());
    const size_t bStart = std::min(b.find_first_not_of('0'), b.size());
    a.remove_prefix(aStart);
    b.remove_prefix(bStart);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

// Where one version has ended: a further number makes the other newer ("1.0.1" > "1.0"),
// further letters make it a pre-release and older ("1.0b" < "1.0").
int rankAfterEnd(const Token &token)
{
    return token.kind == Kind::number ? 1 : -1;
}

}  // namespace

int compare(std::string_view a, std::string_view b)
{
    Tokens left(a);
    Tokens right(b);
    for (;;) {
        const auto l = left.next();
        const auto r = right.next();
        if (!l && !r)
            return 0;
        // The rank is seen from the side that still has tokens, hence the minus: "1.0" against
        // "1.0b" gives 1.
        if (!l)
            return -rankAfterEnd(*r);
        if (!r)
            return rankAfterEnd(*l);
        if (l->kind != r->kind)
            return l->kind == Kind::number ? 1 : -1;
        const int order = l->kind == Kind::number ? compareNumbers(l->text, r->text) : sign(l->text.compare(r->text));
        if (order != 0)
            return order;
    }
}

int compare(const QString &a, const QString &b)
{
    // These buffers must stay alive while the views into them are compared.
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    return compare(std::string_view(left.constData(), size_t(left.size())),
                   std::string_view(right.constData(), size_t(right.size())));
}

}  // namespace UpdateVersion
