/*
 * Builds test releases in memory and serves them over loopback HTTP, with helpers to sign them,
 * describe them in a feed and inspect directory trees. Archive entries are appended one after
 * another to a growing tar byte string, which is closed with zero blocks and optionally gzipped on
 * request. The HTTP server is driven by Qt signals, so it answers while an event loop runs; it
 * looks up canned routes, counts requests and can park a reply until the test releases it.
 */
#include "Updates/UpdateTestSupport.h"

#include <QTcpSocket>

#include <openssl/evp.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace update_test {

namespace {

// Writes width - 1 zero-padded octal digits and leaves the field's last byte alone, so the block
// must start zeroed for the terminator. Mode 0755 in a width of 8 becomes "0000755" plus NUL.
void putOctal(std::string &block, size_t offset, size_t width, uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", int(width - 1), static_cast<unsigned long long>(value));
    std::memcpy(block.data() + offset, text, width - 1);
}

}  // namespace

// Appends one 512-byte ustar header. Names and link targets are cut at 100 bytes; paxFile carries
// a longer name. When size is nonzero, data() must follow at once with that many bytes.
void TarBuilder::header(const std::string &name, char type, uint64_t size, unsigned mode, const std::string &linkName)
{
    std::string block(512, '\0');
    std::memcpy(block.data(), name.data(), std::min<size_t>(name.size(), 100));
    putOctal(block, 100, 8, mode);
    putOctal(block, 108, 8, 0);
    putOctal(block, 116, 8, 0);
    putOctal(block, 124, 12, size);
    // A constant modification time keeps the archive bytes identical for identical input.
    putOctal(block, 136, 12, 1700000000);
    block[156] = type;
    std::memcpy(block.data() + 157, linkName.data(), std::min<size_t>(linkName.size(), 100));
    // The literal is split because "\000" would be read as a single octal escape and lose the
    // version digits.
    std::memcpy(block.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is defined with its own field counted as eight spaces, so they go in before
    // summing. Afterwards six digits and a NUL overwrite seven of them and the last space stays.
    // The largest possible sum, 512 * 255, is 377000 octal and still fits six digits.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : block)
        sum += static_cast<unsigned char>(c);
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(block.data() + 148, text, 7);
    m_bytes += block;
}

void TarBuilder::data(const std::string &content)
{
    m_bytes += content;
    // Pads to a full block; the outer modulo stops exact multiples from gaining an extra one. 513
    // bytes get 511 zeros, 512 and 0 get none.
    m_bytes.append((512 - content.size() % 512) % 512, '\0');
}

TarBuilder &TarBuilder::file(const std::string &name, const std::string &content, unsigned mode)
{
    header(name, '0', content.size(), mode, {});
    data(content);
    return *this;
}

TarBuilder &TarBuilder::directory(const std::string &name, unsigned mode)
{
    header(name, '5', 0, mode, {});
    return *this;
}

TarBuilder &TarBuilder::symlink(const std::string &name, const std::string &target)
{
    header(name, '2', 0, 0777, target);
    return *this;
}

// The type flag is written as given, so hard links ('1') or FIFOs ('6') can be made. Size is zero,
// so no data follows.
TarBuilder &TarBuilder::special(const std::string &name, char type, const std::string &linkName)
{
    header(name, type, 0, 0644, linkName);
    return *this;
}

// Emits an extended header whose path record overrides the name of the next entry, which is why
// that entry can be called "placeholder".
TarBuilder &TarBuilder::paxFile(const std::string &name, const std::string &content)
{
    std::string record = " path=" + name + "\n";
    size_t length = record.size() + 1;
    // A pax record starts with its total length, including the length's own digits, so the value
    // is searched upwards until it agrees with itself. A 91-character name leaves 98 bytes without
    // the digits: 99 and 100 fail, 101 fits as 3 + 98.
    while (std::to_string(length).size() + record.size() != length)
        ++length;
    record = std::to_string(length) + record;
    header("PaxHeader", 'x', record.size(), 0644, {});
    data(record);
    return file("placeholder", content);
}

// The two zero blocks that end a tar go on the returned copy, so entries can still be added
// afterwards.
std::string TarBuilder::tar() const
{
    return m_bytes + std::string(1024, '\0');
}

std::string TarBuilder::tarGz() const
{
    const std::string plain = tar();
    z_stream stream{};
    // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Sizing the buffer with deflateBound lets one Z_FINISH call complete the stream; total_out
    // then gives the real length.
    std::string out(deflateBound(&stream, uLong(plain.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TarBuilder releaseArchive(const std::string &version, const std::string &displayVersion)
{
    TarBuilder builder;
    builder.directory("./")
        .file("./torvane-release", "version=" + version + "\ndisplayVersion=" + displayVersion + "\n")
        .directory("./bin/")
        .file("./bin/torvane", "#!/bin/sh\necho " + version + "\n", 0755)
        .directory("./lib/")
        .file("./lib/data-" + version + ".txt", "release " + version)
        .symlink("./lib/current.txt", "data-" + version + ".txt");
    return builder;
}

// Each construction generates a fresh key pair, so signatures from one instance do not verify
// against another's public key.
SigningKey::SigningKey()
{
    EVP_PKEY *key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    m_key = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

std::string SigningKey::sign(const std::string &message) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument must be null and the message is signed
    // in one call.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.data()), message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

QString SigningKey::signatureBase64(const std::string &message) const
{
    const std::string signature = sign(message);
    return QString::fromLatin1(QByteArray(signature.data(), qsizetype(signature.size())).toBase64());
}

QString SigningKey::publicKeyBase64() const
{
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(m_key.get(), raw, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(raw), qsizetype(length)).toBase64());
}

FeedServer::FeedServer()
{
    // Port 0 lets the system choose a free port; url() reports the one chosen.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot listen on 127.0.0.1");
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            // Ties the socket's lifetime to this object, so pointers parked in m_held outlive a
            // client disconnect.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
}

QUrl FeedServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void FeedServer::setRoute(const QString &path, Route route)
{
    m_routes[path] = std::move(route);
}

// Counts every completed request for the path, including ones that got a 404 or are still held.
int FeedServer::requestCount(const QString &path) const
{
    const auto it = m_requests.find(path);
    return it == m_requests.end() ? 0 : it->second;
}

// A request may arrive in pieces, so bytes gather in a socket property until the blank line ending
// the headers. The "answered" property then makes later data on that connection ignored.
void FeedServer::serve(QTcpSocket *socket)
{
    if (socket->property("answered").toBool())
        return;
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n"))
        return;
    socket->setProperty("answered", true);
    // "GET /feed.xml HTTP/1.1" yields "/feed.xml". A query string stays part of the path, so
    // routes must match it exactly.
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = words.size() >= 2 ? QString::fromLatin1(words[1]) : QString();
    ++m_requests[path];
    const auto it = m_routes.find(path);
    if (it == m_routes.end()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    if (it->second.hold) {
        m_held.emplace_back(socket, it->second);
        return;
    }
    respond(socket, it->second);
}

void FeedServer::respond(QTcpSocket *socket, const Route &route)
{
    if (route.redirectTo) {
        socket->write("HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\nLocation: " + *route.redirectTo +
                      "\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    // Content-Length always states the full body, even when sendOnly shortens what is sent. A
    // 1000-byte body with sendOnly 400 announces 1000 and closes after 400, which the client sees
    // as a broken download.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(route.body.size()) + "\r\n\r\n");
    socket->write(route.sendOnly ? route.body.left(*route.sendOnly) : route.body);
    socket->disconnectFromHost();
}

void FeedServer::releaseHeld()
{
    // Taking the list out first means each parked request is answered once.
    auto held = std::move(m_held);
    m_held.clear();
    for (auto &[socket, route] : held) {
        route.hold = false;
        respond(socket, route);
    }
}

QByteArray appcast(const std::vector<FeedEntry> &entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
                     "<channel><title>Torvane</title>\n";
    for (const FeedEntry &entry : entries) {
        xml += "<item><title>Torvane " + entry.displayVersion.toUtf8() + "</title>";
        xml += "<sparkle:version>" + entry.version.toUtf8() + "</sparkle:version>";
        xml += "<sparkle:shortVersionString>" + entry.displayVersion.toUtf8() + "</sparkle:shortVersionString>";
        xml += "<enclosure url=\"" + entry.url.toEncoded() + "\" type=\"application/octet-stream\"";
        // Length and signature are left out entirely when unset, so feeds lacking them can be
        // tested.
        if (entry.length)
            xml += " length=\"" + QByteArray::number(qulonglong(*entry.length)) + "\"";
        if (entry.signature)
            xml += " sparkle:edSignature=\"" + entry.signature->toUtf8() + "\"";
        xml += "/></item>\n";
    }
    xml += "</channel></rss>\n";
    return xml;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path &root)
{
    std::map<std::string, std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        const auto &path = it->path();
        const std::string relative = std::filesystem::relative(path, root).string();
        // lstat describes a link itself, so links are recorded by target and may dangle. A 0644
        // file containing "hi" gets the value "644 file hi".
        struct stat info { };
        ::lstat(path.c_str(), &info);
        std::ostringstream value;
        value << std::oct << (info.st_mode & 07777) << ' ';
        if (S_ISLNK(info.st_mode))
            value << "link " << std::filesystem::read_symlink(path).string();
        else if (S_ISDIR(info.st_mode))
            value << "folder";
        else
            value << "file " << readFile(path);
        entries[relative] = value.str();
    }
    return entries;
}

void writeFile(const std::filesystem::path &path, const std::string &content, unsigned mode)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // chmod sets the exact mode, regardless of umask or an existing file's mode.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace update_test
