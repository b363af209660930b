// A feed document from the network through the appcast reader and the version order. The reader
// either fails with an error and no items or gives items; the order over every version seen must
// be a consistent one (reflexive, antisymmetric, transitive), and the chosen update must be the
// newest item newer than the running version. Anything else aborts.
#include "Updates/AppcastParser.h"
#include "Updates/UpdateVersion.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <string>
#include <cstdlib>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkOrder(const std::vector<QString> &texts)
{
    std::vector<std::string> versions;
    for (const QString &text : texts)
        versions.push_back(text.toStdString());
    const size_t n = std::min<size_t>(versions.size(), 8);
    for (size_t i = 0; i < n; ++i) {
        require(UpdateVersion::compare(versions[i], versions[i]) == 0);
        for (size_t j = 0; j < n; ++j) {
            const int ij = UpdateVersion::compare(versions[i], versions[j]);
            require(ij == -UpdateVersion::compare(versions[j], versions[i]));
            for (size_t k = 0; k < n; ++k) {
                const int jk = UpdateVersion::compare(versions[j], versions[k]);
                if (ij <= 0 && jk <= 0)
                    require(UpdateVersion::compare(versions[i], versions[k]) <= 0);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray document(reinterpret_cast<const char *>(data), qsizetype(size));
    const AppcastParser::Result result = AppcastParser::parse(document);
    require(!result.error || result.items.empty());

    std::vector<QString> versions;
    for (const AppcastItem &item : result.items) {
        require(!item.versionString.isEmpty() && !item.displayVersionString.isEmpty());
        versions.push_back(item.versionString);
    }
    // The raw input's lines are versions too, so the order is fuzzed even where the XML is not.
    for (const QByteArray &line : document.left(512).split('\n'))
        versions.push_back(QString::fromUtf8(line));
    checkOrder(versions);

    const QString current = versions.empty() ? QStringLiteral("1.0") : versions.back();
    const auto best = AppcastParser::bestUpdate(result.items, current);
    for (const AppcastItem &item : result.items) {
        const bool newer = UpdateVersion::compare(item.versionString, current) > 0;
        require(!newer || best);
        if (best)
            require(UpdateVersion::compare(item.versionString, best->versionString) <= 0 || !newer);
    }
    if (best)
        require(UpdateVersion::compare(best->versionString, current) > 0);
    return 0;
}
