// Signature checks and unpacking of update archives, hostile archives included.
#include "Platform/Ed25519Verifier.h"
#include "Platform/TarExtractor.h"
#include "Updates/UpdateTestSupport.h"

#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <span>

namespace {

using namespace update_test;
namespace fs = std::filesystem;

// A view without a copy: the string must outlive it. Temporaries passed below last until the end
// of the full expression, which covers the verify call.
std::span<const uint8_t> bytes(const std::string &text)
{
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

TEST(Ed25519Verifier, AcceptsOnlyTheKeysOwnSignatureOverTheExactMessage)
{
    const SigningKey key;
    const SigningKey otherKey;
    const std::string message = "archive bytes";
    const QByteArray raw = QByteArray::fromBase64(key.publicKeyBase64().toLatin1());
    // The verifier takes the raw key bytes, so the base64 text is decoded first.
    const auto verifier = Ed25519Verifier::fromRawPublicKey(
        std::span(reinterpret_cast<const uint8_t *>(raw.constData()), size_t(raw.size())));
    ASSERT_TRUE(verifier);

    EXPECT_TRUE(verifier->verify(bytes(message), bytes(key.sign(message))));
    std::string tampered = message;
    // A single flipped bit must be enough to make the signature fail.
    tampered[0] ^= 1;
    EXPECT_FALSE(verifier->verify(bytes(tampered), bytes(key.sign(message))));
    EXPECT_FALSE(verifier->verify(bytes(message), bytes(otherKey.sign(message))));
    // Ed25519 signatures have 64 bytes; one byte less must give false, not a read past the end.
    EXPECT_FALSE(verifier->verify(bytes(message), bytes(key.sign(message).substr(0, 63))));
    EXPECT_FALSE(verifier->verify(bytes(message), bytes(std::string(64, '\0'))));

    std::string error;
    // A raw public key has 32 bytes. With 31 there is no verifier, and the reason goes to the
    // optional error string.
    EXPECT_FALSE(Ed25519Verifier::fromRawPublicKey(bytes(std::string(31, 'k')), &error));
    EXPECT_FALSE(error.empty());
}

// Gives each test its own root, with the archive file and the destination "app" side by side.
// Whatever climbs one level out of the destination lands in root, where the tests can look for it.
class TarExtractorTest : public testing::Test {
protected:
    fs::path root() const { return m_dir.path(); }
    fs::path destination() const { return root() / "app"; }
    fs::path archive() const { return root() / "archive.tar"; }

    // Returns the reason for a failure, or nothing on success. The destination is created on each
    // call because some tests delete it between two extractions.
    std::optional<std::string> extract(const std::string &archiveBytes)
    {
        fs::create_directories(destination());
        writeFile(archive(), archiveBytes);
        return TarExtractor::extract(archive(), destination());
    }

    testing_support::TempDir m_dir;
};

TEST_F(TarExtractorTest, UnpacksFilesFoldersLinksAndLongNamesWithTheirModes)
{
    // 166 characters, more than the 100 a plain tar name field holds, so the name has to travel in
    // a pax header.
    const std::string longName = "./resources/" + std::string(150, 'n') + ".bin";
    const auto failure = extract(releaseArchive("7", "0.7").paxFile(longName, "long").tarGz());
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(readFile(destination() / "torvane-release"), "version=7\ndisplayVersion=0.7\n");
    // Masked, so that the other permission bits do not matter.
    EXPECT_EQ(fs::status(destination() / "bin/torvane").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The link must be stored as a link with its relative target; the next check follows it to the
    // content.
    EXPECT_EQ(fs::read_symlink(destination() / "lib/current.txt"), "data-7.txt");
    EXPECT_EQ(readFile(destination() / "lib/current.txt"), "release 7");
    EXPECT_EQ(readFile(destination() / longName), "long");
}

// An archive that must be refused, and a part of the message that has to explain why. Matching the
// reason keeps a case from passing through some unrelated failure.
struct HostileCase {
    const char *name;
    TarBuilder archive;
    const char *reason;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileArchive : public TarExtractorTest, public testing::WithParamInterface<HostileCase> { };

TEST_P(HostileArchive, IsRefusedAndNothingLandsOutsideTheFolder)
{
    // A sibling of the destination, so "../outside/victim.txt" in an archive points exactly here.
    writeFile(root() / "outside/victim.txt", "original");
    const auto before = snapshot(root() / "outside");
    TarBuilder archive = GetParam().archive;
    const auto failure = extract(archive.tar());
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find(GetParam().reason), std::string::npos) << *failure;
    EXPECT_EQ(snapshot(root() / "outside"), before);
    // Where "bin/../../escaped.txt" would end up: one step leaves bin, the next leaves the
    // destination.
    EXPECT_FALSE(fs::exists(root() / "escaped.txt"));
}

// Link targets are judged from the folder that holds the link. From lib, "../../outside" is
// root/outside. From a, "../self/../../x" enters the name self, returns to the destination and
// then leaves it. A file may not be written through a link even if the link stays inside, as with
// lib pointing to bin.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    testing::Values(
        HostileCase{"DotDot", TarBuilder().file("../outside/victim.txt", "owned"), "outside the folder"},
        HostileCase{"DeepDotDot", TarBuilder().file("bin/../../escaped.txt", "owned"), "outside the folder"},
        HostileCase{"AbsolutePath", TarBuilder().file("/tmp/torvane-escaped.txt", "owned"), "outside the folder"},
        HostileCase{"LinkToAbsolutePath", TarBuilder().symlink("lib", "/etc"), "points outside"},
        HostileCase{"LinkClimbingOut", TarBuilder().directory("lib/").symlink("lib/up", "../../outside"),
                    "points outside"},
        HostileCase{"LinkClimbingAfterAName", TarBuilder().symlink("self", ".").symlink("a/b", "../self/../../x"),
                    "points outside"},
        HostileCase{"WriteThroughLink", TarBuilder().symlink("lib", "bin").file("lib/victim.txt", "owned"),
                    "through the symbolic link"},
        HostileCase{"LinkThenFileOfSameName", TarBuilder().symlink("x", "bin").file("x", "owned"), "appears twice"},
        HostileCase{"HardLink", TarBuilder().file("a", "x").special("b", '1', "../outside/victim.txt"), "hard link"},
        HostileCase{"Device", TarBuilder().special("dev", '3'), "hard link, device"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TarExtractorTest, RefusesTruncatedAndDamagedArchives)
{
    const std::string whole = releaseArchive("7", "0.7").tar();
    // 700 bytes end inside the second 512-byte block.
    EXPECT_TRUE(extract(whole.substr(0, 700)));
    // Each attempt starts with an empty folder, so that leftovers cannot be the cause of the
    // refusal.
    fs::remove_all(destination());
    std::string damaged = whole;
    damaged[10] ^= 0x20;  // a name byte: the header checksum no longer matches
    EXPECT_TRUE(extract(damaged));
    fs::remove_all(destination());
    // An empty file counts as a failure, not as an archive without members.
    EXPECT_TRUE(extract(""));
}

}  // namespace
