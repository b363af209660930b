/*
 * Makes folders with mode 0700, either at a fixed path, where whatever already stands there is
 * checked step by step, or under a fresh random name.
 */
#include "Platform/PrivateDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace PrivateDirectory {

std::optional<std::string> ensure(const std::filesystem::path &path)
{
    // Not read afterwards: if the parents could not be made, mkdir below fails and reports it.
    std::error_code code;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), code);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + path.string() + ": " + std::strerror(errno);
    struct stat info { };
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(path.c_str(), &info) != 0)
        return "cannot read " + path.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return path.string() + " is not a folder";
    if (info.st_uid != ::geteuid())
        return path.string() + " belongs to another user";
    // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 are both reset to
    // 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return "cannot make " + path.string() + " private: " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::filesystem::path> createUnique(const std::filesystem::path &parent, const std::string &prefix,
                                                  std::string *error)
{
    const std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with mode 0700.
    if (!::mkdtemp(buffer.data())) {
        if (error)
            *error = "cannot create a folder in " + parent.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return std::filesystem::path(buffer.data());
}

}  // namespace PrivateDirectory
