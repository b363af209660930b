/*
 * Looks up a key in a series of ".env" files, where the first file that yields a value wins.
 * candidateFiles builds the search order and withoutDuplicates keeps the first appearance of each
 * path, so the order of the pushes is the precedence. valueInFile decodes a whole file and scans
 * it line by line; a file that gives nothing, for whatever reason, passes the search on to the
 * next one.
 */
#include "Backend/Store/DeveloperEnvironment.h"

#include "Platform/AppResources.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

fs::path normalised(const fs::path &path)
{
    // Purely lexical after the path is made absolute: the file need not exist and symbolic links
    // are not resolved, so two links to one file count as different paths.
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

std::optional<QString> readUtf8(const fs::path &file)
{
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end of the file an error instead of a state kept
    // for a next call. The conversion to QString does the decoding, so hasError means something
    // only after it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace

namespace DeveloperEnvironment {

std::vector<fs::path> withoutDuplicates(const std::vector<fs::path> &files)
{
    std::vector<fs::path> out;
    for (const fs::path &file : files) {
        const fs::path key = normalised(file);
        if (std::find(out.begin(), out.end(), key) == out.end())
            out.push_back(key);
    }
    return out;
}

std::vector<fs::path> candidateFiles()
{
    std::vector<fs::path> folders;
    std::error_code error;
    if (fs::path cwd = fs::current_path(error); !error)
        folders.push_back(cwd);
    for (const fs::path &resources : AppResources::folders()) {
        // Only the first resource folder that exists takes part; later ones are not searched even
        // if it holds no ".env".
        if (fs::is_directory(resources, error)) {
            folders.push_back(resources);
            break;
        }
    }
    // applicationDirPath needs an application object, so without one these two folders are left
    // out.
    if (QCoreApplication::instance()) {
        const fs::path executableFolder = QCoreApplication::applicationDirPath().toStdString();
        folders.push_back(executableFolder);
        folders.push_back(normalised(executableFolder).parent_path());
    }
    folders.push_back(TORVANE_SOURCE_ROOT);
    std::vector<fs::path> files;
    for (const fs::path &folder : folders)
        files.push_back(folder / ".env");
    return withoutDuplicates(files);
}

std::optional<std::string> valueInFile(const fs::path &file, std::string_view key)
{
    const std::optional<QString> text = readUtf8(file);
    if (!text)
        return std::nullopt;
    const QString wanted = QString::fromUtf8(key.data(), qsizetype(key.size()));
    qsizetype start = 0;
    // The bound includes text->size(), which gives one last, possibly empty, line; start then
    // moves past the size and ends the loop. A CR LF pair merely yields an extra empty line.
    while (start <= text->size()) {
        qsizetype end = start;
        while (end < text->size() && !isLineBreak(text->at(end)))
            ++end;
        QString line = text->mid(start, end - start).trimmed();
        start = end + 1;
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(QStringLiteral("export ")))
            line = line.mid(7).trimmed();
        // The first "=" splits the line, so later ones belong to the value: export MODEL = "a=b"
        // gives the name MODEL and the value a=b.
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0 || line.left(equals).trimmed() != wanted)
            continue;
        QString value = line.mid(equals + 1).trimmed();
        // A lone quote is both front and back, hence the size check. One matching pair is removed
        // and spaces inside it stay.
        if (value.size() > 1 &&
            ((value.front() == u'"' && value.back() == u'"') || (value.front() == u'\'' && value.back() == u'\'')))
            value = value.mid(1, value.size() - 2);
        // An empty value ends the search in this file, even if a later line sets the key, but
        // value() still tries the next file.
        if (value.isEmpty())
            return std::nullopt;
        return value.toStdString();
    }
    return std::nullopt;
}

std::optional<std::string> value(std::string_view key, const std::vector<fs::path> &files)
{
    for (const fs::path &file : files)
        if (std::optional<std::string> found = valueInFile(file, key))
            return found;
    return std::nullopt;
}

std::optional<std::string> value(std::string_view key)
{
    return value(key, candidateFiles());
}

}  // namespace DeveloperEnvironment
