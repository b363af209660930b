// Version order and the appcast reader.
#include "Updates/AppcastParser.h"
#include "Updates/UpdateVersion.h"

#include <gtest/gtest.h>

namespace {

// A pair of versions in ascending order; the name ends up in the test name, so it must be unique
// and alphanumeric.
struct VersionCase {
    const char *name;
    const char *older;
    const char *newer;
};

void PrintTo(const VersionCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateVersionOrder : public testing::TestWithParam<VersionCase> { };

TEST_P(UpdateVersionOrder, OlderSortsBeforeNewerBothWays)
{
    const VersionCase &c = GetParam();
    // Both directions are checked, since a comparison that ignored the order of its arguments
    // could pass one of them. Equality with itself completes the ordering.
    EXPECT_LT(UpdateVersion::compare(c.older, c.newer), 0);
    EXPECT_GT(UpdateVersion::compare(c.newer, c.older), 0);
    EXPECT_EQ(UpdateVersion::compare(c.newer, c.newer), 0);
}

// Digit runs compare as numbers, so 1.9 is older than 1.10 although it sorts later as text.
// Letters after a number mark a pre-release: 2.0b3 comes before 2.0, and 1.0b before 1.0.1. The
// huge pair does not fit into 64 bits and differs in its last digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateVersionOrder,
    testing::Values(VersionCase{"NumbersByValue", "1.9", "1.10"}, VersionCase{"MajorWins", "1.99.99", "2.0"},
                    VersionCase{"LongerNumberIsNewer", "1.0", "1.0.1"},
                    VersionCase{"PreReleaseBeforeRelease", "2.0b3", "2.0"},
                    VersionCase{"BetaBeforeNextBeta", "2.0b3", "2.0b4"},
                    VersionCase{"AlphaBeforeBeta", "2.0a9", "2.0b1"},
                    VersionCase{"NumberAfterLetters", "1.0b", "1.0.1"},
                    VersionCase{"HugeNumbersDoNotOverflow", "99999999999999999999998", "99999999999999999999999"},
                    VersionCase{"BuildNumbers", "27", "103"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UpdateVersion, SameVersionsCompareEqual)
{
    // Leading zeros do not count: 02 equals 2.
    EXPECT_EQ(UpdateVersion::compare("1.02", "1.2"), 0);
    // The kind of separator does not matter.
    EXPECT_EQ(UpdateVersion::compare("1-2", "1.2"), 0);
    // Empty input is accepted and equals itself.
    EXPECT_EQ(UpdateVersion::compare("", ""), 0);
}

// The first item gives its version in elements, the second in attributes of the enclosure. The
// other two each lack a required part. The one without an enclosure claims version 99, so it would
// win every choice if it were not skipped.
const char *const kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Torvane</title>
    <item>
      <title>Torvane 1.2</title>
      <sparkle:version>12</sparkle:version>
      <sparkle:shortVersionString>1.2</sparkle:shortVersionString>
      <enclosure url="https://updates.example/torvane-1.2.tar.gz" length="4096"
                 type="application/octet-stream" sparkle:edSignature="c2ln"/>
    </item>
    <item>
      <title>Torvane 1.3</title>
      <enclosure url="torvane-1.3.tar.gz" length="8192" sparkle:version="13" sparkle:shortVersionString="1.3"/>
    </item>
    <item><title>No enclosure</title><sparkle:version>99</sparkle:version></item>
    <item><title>No version</title><enclosure url="https://updates.example/x.tar.gz"/></item>
  </channel>
</rss>)";

TEST(AppcastParser, ReadsElementAndAttributeFormsAndSkipsIncompleteItems)
{
    const auto result = AppcastParser::parse(kFeed);
    ASSERT_FALSE(result.error) << result.error->toStdString();
    ASSERT_EQ(result.items.size(), 2u);
    const AppcastItem &first = result.items[0];
    EXPECT_EQ(first.title, "Torvane 1.2");
    EXPECT_EQ(first.versionString, "12");
    EXPECT_EQ(first.displayVersionString, "1.2");
    EXPECT_EQ(first.fileURL, QUrl("https://updates.example/torvane-1.2.tar.gz"));
    EXPECT_EQ(first.contentLength, 4096u);
    EXPECT_EQ(first.edSignature, QString("c2ln"));
    const AppcastItem &second = result.items[1];
    EXPECT_EQ(second.versionString, "13");
    EXPECT_EQ(second.displayVersionString, "1.3");
    // The address stays relative, because parse gets the document alone and has no base to resolve
    // it against.
    EXPECT_EQ(second.fileURL, QUrl("torvane-1.3.tar.gz"));
    EXPECT_FALSE(second.edSignature);
}

TEST(AppcastParser, BestUpdateIsTheNewestStrictlyNewerItem)
{
    const auto items = AppcastParser::parse(kFeed).items;
    // Both 12 and 13 are newer than 11; the highest wins, not the first in the feed.
    EXPECT_EQ(AppcastParser::bestUpdate(items, "11")->versionString, "13");
    EXPECT_EQ(AppcastParser::bestUpdate(items, "12")->versionString, "13");
    // An equal version is no update.
    EXPECT_FALSE(AppcastParser::bestUpdate(items, "13"));
    // 14b1 is a pre-release, but 14 still beats 13.
    EXPECT_FALSE(AppcastParser::bestUpdate(items, "14b1"));
}

TEST(AppcastParser, RefusesDocumentsThatAreNotFeeds)
{
    // Empty text, no XML, well-formed XML with another root, and a feed cut off in the middle.
    for (const char *document : {"", "not xml", "<html><body/></html>", "<rss><channel><item>"}) {
        const auto result = AppcastParser::parse(document);
        EXPECT_TRUE(result.error) << document;
        // An item begun before the error must not be handed out.
        EXPECT_TRUE(result.items.empty()) << document;
    }
}

}  // namespace
