/*
 * Unpacks a tar archive, gzip-compressed or plain, into an existing folder and returns an error
 * text, or nothing on success. extract() opens the file, Reader delivers its bytes strictly in
 * order, and Extraction walks the headers and creates files, folders and symbolic links. Each step
 * must consume exactly its share of the stream, since the next header is expected where the last
 * member's padding ends. Extension headers only fill m_pending, which the next real member uses
 * up. A failure ends the run and leaves what was already unpacked in place.
 */
#include "Platform/TarExtractor.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace TarExtractor {

namespace {

constexpr size_t kBlock = 512;
// Metadata members (pax records, GNU long names) are small; a huge one means a broken archive.
constexpr uint64_t kMaxMetadataBytes = 1 << 20;

struct GzCloser {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// Names come from the archive: keep error texts printable and short.
std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text.substr(0, 200))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > 200)
        out += "...";
    return "\"" + out + "\"";
}

std::string systemError(int error)
{
    return std::strerror(error);
}

std::string_view field(const std::array<char, kBlock> &header, size_t offset, size_t length)
{
    // A text that fills its whole field has no closing NUL, so the search is bounded by the
    // field's length. The view points into the header and must not outlive it.
    const char *start = header.data() + offset;
    return {start, strnlen(start, length)};
}

std::optional<uint64_t> octal(const std::array<char, kBlock> &header, size_t offset, size_t length)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(header.data() + offset);
    if (bytes[0] & 0x80) {
        // GNU base-256: the remaining bytes big-endian.
        uint64_t value = 0;
        for (size_t i = 1; i < length; ++i) {
            // Refusing values of 2^55 or more before a shift keeps the result below 2^63; the
            // octal branch keeps the same bound with its check at 2^60.
            if (value >> 55)
                return std::nullopt;
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    // Spaces may lead, and only spaces or NULs may follow the digits: "00000001750" and a NUL give
    // 1000. A field without a single digit is malformed, not zero.
    uint64_t value = 0;
    size_t i = 0;
    while (i < length && bytes[i] == ' ')
        ++i;
    bool any = false;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        if (value >> 60)
            return std::nullopt;
        value = value * 8 + (bytes[i] - '0');
        any = true;
    }
    for (; i < length; ++i)
        if (bytes[i] != ' ' && bytes[i] != '\0')
            return std::nullopt;
    return any ? std::optional<uint64_t>(value) : std::nullopt;
}

// The sum runs over all 512 bytes, with the eight bytes of the checksum field counted as spaces,
// because the field cannot include its own value.
bool checksumMatches(const std::array<char, kBlock> &header)
{
    const auto stored = octal(header, 148, 8);
    if (!stored)
        return false;
    // Some old tar programs summed signed chars. The two sums differ only when a byte outside the
    // field is 0x80 or above, and either one is accepted.
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= 148 && i < 156;
        unsignedSum += inField ? ' ' : static_cast<unsigned char>(header[i]);
        signedSum += inField ? ' ' : static_cast<signed char>(header[i]);
    }
    return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

class Reader {
public:
    explicit Reader(gzFile file) : m_file(file) { }

    // false at the end of the input or on a read error (then *error is set).
    bool read(char *data, size_t size, std::string *error)
    {
        while (size > 0) {
            const unsigned chunk = unsigned(std::min<size_t>(size, 1 << 20));
            const int got = gzread(m_file, data, chunk);
            if (got < 0) {
                int code = 0;
                const char *message = gzerror(m_file, &code);
                *error = std::string("the archive cannot be read: ") + (message ? message : "unknown error");
                return false;
            }
            if (got == 0) {
                *error = "the archive ends in the middle of a member";
                return false;
            }
            data += got;
            size -= size_t(got);
        }
        return true;
    }

    bool skip(uint64_t size, std::string *error)
    {
        std::vector<char> buffer(64 * 1024);
        while (size > 0) {
            const size_t chunk = size_t(std::min<uint64_t>(size, buffer.size()));
            if (!read(buffer.data(), chunk, error))
                return false;
            size -= chunk;
        }
        return true;
    }

    // Reads the end of a member's data up to the next block.
    bool skipPadding(uint64_t size, std::string *error)
    {
        // A member of 1000 bytes has 488 in its last block, so 24 are skipped; a multiple of 512
        // has no padding at all.
        const uint64_t rest = size % kBlock;
        return rest == 0 || skip(kBlock - rest, error);
    }

private:
    gzFile m_file;
};

// Values from extension headers, kept for the next real member. One that is set wins over the
// matching field in that member's own header.
struct Pending {
    std::optional<std::string> path;
    std::optional<std::string> linkPath;
    std::optional<uint64_t> size;
};

// pax records: "<length> <key>=<value>\n".
std::optional<std::string> parsePax(std::string_view data, Pending &pending)
{
    while (!data.empty()) {
        const size_t space = data.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 20)
            return "a pax header is malformed";
        uint64_t length = 0;
        for (const char c : data.substr(0, space)) {
            if (c < '0' || c > '9')
                return "a pax header is malformed";
            length = length * 10 + uint64_t(c - '0');
        }
        // The length counts the whole record, with its own digits, the space and the newline. In
        // "12 path=abc\n" the space is at 2, and the record is the 12 - 2 - 2 = 8 characters
        // "path=abc". These checks keep that subtraction from going below zero and the record
        // inside the data.
        if (length <= space + 1 || length > data.size() || data[length - 1] != '\n')
            return "a pax header is malformed";
        const std::string_view record = data.substr(space + 1, length - space - 2);
        const size_t equals = record.find('=');
        if (equals == std::string_view::npos)
            return "a pax header is malformed";
        const std::string_view key = record.substr(0, equals);
        const std::string_view value = record.substr(equals + 1);
        if (key == "path") {
            pending.path = std::string(value);
        } else if (key == "linkpath") {
            pending.linkPath = std::string(value);
        } else if (key == "size") {
            uint64_t size = 0;
            // Any number of 19 digits fits in 64 bits, so the loop below needs no overflow check.
            if (value.empty() || value.size() > 19)
                return "a pax header is malformed";
            for (const char c : value) {
                if (c < '0' || c > '9')
                    return "a pax header is malformed";
                size = size * 10 + uint64_t(c - '0');
            }
            pending.size = size;
        }
        data.remove_prefix(length);
    }
    return std::nullopt;
}

// lstat does not follow links, so a symbolic link that leads to a folder does not count as one.
bool isRealDirectory(const std::string &path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class Extraction {
public:
    Extraction(Reader &reader, std::filesystem::path destination, std::stop_token stop)
        : m_reader(reader), m_root(std::move(destination)), m_stop(std::move(stop))
    {
    }

    std::optional<std::string> run()
    {
        if (!isRealDirectory(m_root.string()))
            return "the destination folder does not exist";
        std::string error;
        bool sawMember = false;
        for (;;) {
            // Cancellation is noticed here between members and in writeFile() between pieces of a
            // file.
            if (m_stop.stop_requested())
                return "unpacking was cancelled";
            std::array<char, kBlock> header{};
            if (!m_reader.read(header.data(), header.size(), &error))
                return sawMember ? error : "the archive is empty or not a tar archive";
            // An all-zero block ends the archive, and nothing after it is read. Without one, the
            // next header read fails and so does the run.
            if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; }))
                break;
            if (!checksumMatches(header) || field(header, 257, 5) != "ustar")
                return "the archive is not a tar archive or is damaged";
            sawMember = true;
            if (auto failure = member(header))
                return failure;
        }
        if (m_pending.path || m_pending.linkPath || m_pending.size)
            return "the archive ends after a header without its member";
        // Directory modes last, deepest first, so a read-only folder could still be filled.
        for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it)
            ::chmod((m_root / it->first).c_str(), it->second);
        return std::nullopt;
    }

private:
    std::optional<std::string> member(const std::array<char, kBlock> &header)
    {
        std::string error;
        const char type = header[156];
        const auto headerSize = octal(header, 124, 12);
        if (!headerSize && !m_pending.size)
            return "a member's size is malformed";
        const uint64_t size = m_pending.size ? *m_pending.size : *headerSize;

        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            // The header's own size is used here, since a pending size belongs to the real member
            // still to come.
            if (!headerSize || *headerSize > kMaxMetadataBytes)
                return "a metadata member is too large";
            std::string data(size_t(*headerSize), '\0');
            if (!m_reader.read(data.data(), data.size(), &error) || !m_reader.skipPadding(*headerSize, &error))
                return error;
            // Several extension headers can come before one member, and their values gather in
            // m_pending. A global header ('g') is read to keep the stream in step, but its values
            // are not used.
            if (type == 'x')
                return parsePax(data, m_pending);
            if (type == 'L')
                m_pending.path = std::string(data.c_str());
            else if (type == 'K')
                m_pending.linkPath = std::string(data.c_str());
            return std::nullopt;
        }

        std::string name;
        if (m_pending.path) {
            name = *m_pending.path;
        } else {
            name = std::string(field(header, 0, 100));
            const std::string_view prefix = field(header, 345, 155);
            // GNU archives use this area for other data ("ustar  " magic).
            if (!prefix.empty() &&
                field(header, 257, 8) ==
                    std::string_view("ustar\0"
                                     "00",
                                     8))
                name = std::string(prefix) + "/" + name;
        }
        const std::string linkName = m_pending.linkPath ? *m_pending.linkPath : std::string(field(header, 157, 100));
        // Cleared here so that the overrides apply to this member alone.
        m_pending = {};
        // Drops the set-id and sticky bits and write access for group and others: 04775 becomes
        // 0755 and 0664 becomes 0644. A malformed mode counts as 0644.
        const auto mode = octal(header, 100, 8).value_or(0644) & 0755;

        const auto path = memberPath(name);
        // A pax path can hold a NUL, where a system call would cut the name short although the
        // checks had looked at all of it.
        if (!path || name.find('\0') != std::string::npos)
            return "member " + printable(name) + " would be written outside the folder";
        if (path->empty()) {
            if (type != '5')
                return "member " + printable(name) + " names the folder itself";
            return m_reader.skip(size, &error) && m_reader.skipPadding(size, &error) ? std::nullopt
                                                                                     : std::optional(error);
        }
        if (auto failure = prepareParents(*path, name))
            return failure;
        const std::string target = (m_root / *path).string();

        switch (type) {
        case '0':
        case '\0':
        case '7':
            return writeFile(target, name, size, mode | 0600);
        case '5':
            // The folder may be there already, because an earlier member's path needed it. It
            // stays at 0700 until run() sets the recorded modes at the end.
            if (::mkdir(target.c_str(), 0700) != 0 && !(errno == EEXIST && isRealDirectory(target)))
                return "folder " + printable(name) + " cannot be created: " + systemError(errno);
            m_directories.emplace_back(*path, mode | 0700);
            break;
        case '2':
            // prepareParents() has already made sure that the link's own parents are real folders,
            // which the counting of ".." in this check relies on.
            if (!symlinkTargetStaysInside(*path, linkName))
                return "symbolic link " + printable(name) + " points outside the folder (" + printable(linkName) + ")";
            if (::symlink(linkName.c_str(), target.c_str()) != 0)
                return "symbolic link " + printable(name) + " cannot be created: " + systemError(errno);
            m_symlinks.insert(*path);
            break;
        default:
            return "member " + printable(name) + " is a hard link, device or other special file";
        }
        // Folders and links seldom carry data, but a size given for one must still be skipped to
        // reach the next header.
        return m_reader.skip(size, &error) && m_reader.skipPadding(size, &error) ? std::nullopt : std::optional(error);
    }

    // Every parent must be a real folder made by this extraction, never one of the archive's links.
    std::optional<std::string> prepareParents(const std::string &path, const std::string &name)
    {
        // For "a/b/c" this handles "a" and then "a/b"; the last part is left to the caller. A
        // folder made here keeps 0700 unless the archive also has a member for it.
        size_t slash = path.find('/');
        while (slash != std::string::npos) {
            const std::string parent = path.substr(0, slash);
            if (m_symlinks.count(parent))
                return "member " + printable(name) + " would be written through the symbolic link " + printable(parent);
            const std::string full = (m_root / parent).string();
            if (::mkdir(full.c_str(), 0700) != 0 && !(errno == EEXIST && isRealDirectory(full)))
                return "folder for " + printable(name) + " cannot be created: " + systemError(errno);
            slash = path.find('/', slash + 1);
        }
        if (m_symlinks.count(path))
            return "member " + printable(name) + " appears twice";
        return std::nullopt;
    }

    std::optional<std::string> writeFile(const std::string &target, const std::string &name, uint64_t size,
                                         unsigned mode)
    {
        std::string error;
        // O_EXCL turns an existing file or link into an error instead of overwriting or following
        // it. The file stays private to the user while it is being filled.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno == EEXIST ? "member " + printable(name) + " appears twice"
                                   : "file " + printable(name) + " cannot be created: " + systemError(errno);
        std::vector<char> buffer(256 * 1024);
        uint64_t left = size;
        std::optional<std::string> failure;
        while (left > 0 && !failure) {
            if (m_stop.stop_requested()) {
                failure = "unpacking was cancelled";
                break;
            }
            const size_t chunk = size_t(std::min<uint64_t>(left, buffer.size()));
            if (!m_reader.read(buffer.data(), chunk, &error)) {
                failure = error;
                break;
            }
            for (size_t done = 0; done < chunk;) {
                const ssize_t wrote = ::write(fd, buffer.data() + done, chunk - done);
                if (wrote < 0 && errno == EINTR)
                    continue;
                if (wrote <= 0) {
                    failure = "file " + printable(name) + " cannot be written: " + systemError(errno);
                    break;
                }
                done += size_t(wrote);
            }
            left -= chunk;
        }
        // The final mode is set on the open descriptor, where the umask does not apply as it does
        // to the mode given to open().
        if (!failure && ::fchmod(fd, mode) != 0)
            failure = "file " + printable(name) + " cannot be given its mode: " + systemError(errno);
        // The descriptor is closed after a failure too. close() can itself report a late write
        // error, but the text of an earlier failure is kept.
        if (::close(fd) != 0 && !failure)
            failure = "file " + printable(name) + " cannot be written: " + systemError(errno);
        if (failure)
            return failure;
        return m_reader.skipPadding(size, &error) ? std::nullopt : std::optional(error);
    }

    Reader &m_reader;
    std::filesystem::path m_root;
    std::stop_token m_stop;
    Pending m_pending;
    // Paths as memberPath() returns them, so another spelling of the same link, such as "./a//b"
    // for "a/b", is still found.
    std::set<std::string> m_symlinks;
    std::vector<std::pair<std::string, unsigned>> m_directories;
};

// Empty parts are kept, so "a//b/" gives "a", "", "b" and "", and the callers pass over the empty
// ones. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = std::min(text.find('/', start), text.size());
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

}  // namespace

// Brings a name to one spelling relative to the folder: "./a//b/" becomes "a/b". No value means
// the name is refused, while an empty string means the folder itself, as for "./". A ".." is
// refused even where it would stay inside, as in "a/../b".
std::optional<std::string> memberPath(std::string_view name)
{
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::string path;
    for (const std::string_view part : split(name)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        if (!path.empty())
            path += '/';
        path += part;
    }
    return path;
}

bool symlinkTargetStaysInside(std::string_view linkPath, std::string_view target)
{
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
        return false;
    const auto link = memberPath(linkPath);
    if (!link || link->empty())
        return false;
    // The number of folders above the link is the number of leading ".." its target may have. For
    // the link "a/b/l" that is 2: "../../c" is accepted, and "../../../c" fails at the third step.
    const size_t depth = size_t(std::count(link->begin(), link->end(), '/'));
    size_t ups = 0;
    bool descended = false;
    for (const std::string_view part : split(target)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // After a name the ".." could climb out of wherever a link in between points.
            if (descended || ++ups > depth)
                return false;
        } else {
            descended = true;
        }
    }
    return true;
}

std::optional<std::string> extract(const std::filesystem::path &archive, const std::filesystem::path &destination,
                                   std::stop_token stop)
{
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "the archive cannot be opened: " + systemError(errno);
    // On success the descriptor belongs to the gzip handle and gzclose() closes it; after a
    // failure it is still ours to close. Input without a gzip header is passed through as it is,
    // so a plain tar works too.
    GzFile file(gzdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return "the archive cannot be opened";
    }
    // The buffer size can only be set before the first read.
    gzbuffer(file.get(), 256 * 1024);
    Reader reader(file.get());
    return Extraction(reader, destination, std::move(stop)).run();
}

}  // namespace TarExtractor
