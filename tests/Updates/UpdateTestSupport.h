// Test helpers for the updater: tar archives built member by member (hostile ones included),
// an Ed25519 signing key, a small HTTP server on 127.0.0.1 serving a feed and archives, and
// snapshots of folder trees.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTcpSocket;
struct evp_pkey_st;

namespace update_test {

class TarBuilder {
public:
    TarBuilder &file(const std::string &name, const std::string &content, unsigned mode = 0644);
    TarBuilder &directory(const std::string &name, unsigned mode = 0755);
    TarBuilder &symlink(const std::string &name, const std::string &target);
    // A member of any type flag ('1' hard link, '3' device, '6' FIFO...).
    TarBuilder &special(const std::string &name, char type, const std::string &linkName = {});
    // A file whose name travels in a pax header (names longer than 100 bytes).
    TarBuilder &paxFile(const std::string &name, const std::string &content);
    // The archive with its two end blocks, plain or gzip-compressed.
    std::string tar() const;
    std::string tarGz() const;

private:
    void header(const std::string &name, char type, uint64_t size, unsigned mode, const std::string &linkName);
    void data(const std::string &content);
    std::string m_bytes;
};

// A release folder's members: the release file and the program.
TarBuilder releaseArchive(const std::string &version, const std::string &displayVersion);

class SigningKey {
public:
    SigningKey();
    std::string sign(const std::string &message) const;
    QString signatureBase64(const std::string &message) const;
    QString publicKeyBase64() const;

private:
    std::shared_ptr<evp_pkey_st> m_key;
};

// HTTP/1.1 on 127.0.0.1, one request per connection.
class FeedServer : public QObject {
    Q_OBJECT

public:
    struct Route {
        QByteArray body;
        // Announce the whole body but send only this many bytes, then close.
        std::optional<qint64> sendOnly;
        // Keep the request open until releaseHeld().
        bool hold = false;
        // Answer with a redirect to this address instead.
        std::optional<QByteArray> redirectTo;
    };

    FeedServer();
    QUrl url(const QString &path) const;
    void setRoute(const QString &path, Route route);
    int requestCount(const QString &path) const;
    void releaseHeld();

private:
    void serve(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Route &route);

    QTcpServer m_server;
    std::map<QString, Route> m_routes;
    std::map<QString, int> m_requests;
    std::vector<std::pair<QTcpSocket *, Route>> m_held;
};

// An appcast with one item per entry.
struct FeedEntry {
    QString version;
    QString displayVersion;
    QUrl url;
    std::optional<uint64_t> length;
    std::optional<QString> signature;
};
QByteArray appcast(const std::vector<FeedEntry> &entries);

// Every entry below root (not following links): its kind, mode, content or target.
std::map<std::string, std::string> snapshot(const std::filesystem::path &root);
void writeFile(const std::filesystem::path &path, const std::string &content, unsigned mode = 0644);
std::string readFile(const std::filesystem::path &path);

}  // namespace update_test
