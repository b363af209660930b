// "3分钟前": how long ago (or ahead) a moment is, in the largest whole unit, through ICU's
// relative date-time formatter in its short style. Pure; any thread.
#pragma once

#include <QDateTime>
#include <QString>

namespace RelativeDateText {

// date relative to now, in the given ICU locale ("zh_CN"); an empty text when ICU fails.
QString format(const QDateTime &date, const QDateTime &now, const char *locale);

}  // namespace RelativeDateText
