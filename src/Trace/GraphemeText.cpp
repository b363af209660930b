/*
 * Measures and cuts UTF-8 text at grapheme boundaries found by ICU. Both functions answer ASCII
 * text from its byte length and otherwise walk the boundaries, whose offsets are bytes, so a cut
 * never splits a character.
 */
#include "Trace/GraphemeText.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace {

bool isASCII(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Breaks after each grapheme cluster; calls fn(byteOffset) per boundary until it returns false.
template <typename Fn> void forEachBoundary(std::string_view s, Fn fn)
{
    // One iterator per thread: creating it is costly, and a BreakIterator must not be used by two
    // threads at once.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    UErrorCode status = U_ZERO_ERROR;
    UText *text = utext_openUTF8(nullptr, s.data(), int64_t(s.size()), &status);
    if (!iterator || U_FAILURE(status)) {
        // Fall back to one per byte rather than failing a trace.
        for (size_t i = 1; i <= s.size(); ++i)
            if (!fn(i))
                break;
        utext_close(text);
        return;
    }
    iterator->setText(text, status);
    iterator->first();
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next())
        if (!fn(size_t(b)))
            break;
    // The iterator outlives this call, so it is pointed away from the caller's bytes before the
    // UText closes.
    iterator->setText(icu::UnicodeString());
    utext_close(text);
}

}  // namespace

size_t graphemeCount(std::string_view s)
{
    if (isASCII(s))
        return s.size();
    size_t count = 0;
    forEachBoundary(s, [&](size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view graphemePrefix(std::string_view s, size_t n)
{
    if (isASCII(s))
        return s.substr(0, std::min(n, s.size()));
    // Needs its own case: count is at least 1 when compared, so 0 would never match and the whole
    // text would come back.
    if (n == 0)
        return s.substr(0, 0);
    size_t count = 0, end = s.size();
    forEachBoundary(s, [&](size_t offset) {
        if (++count == n) {
            end = offset;
            return false;
        }
        return true;
    });
    return s.substr(0, end);
}
