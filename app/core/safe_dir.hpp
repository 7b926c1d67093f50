// The program's own folders (the log folder, the calibration history's
// folder, the settings folder), opened by descriptor so that nobody else
// can steer what is written there.
//
// A folder is reached one folder at a time from the root, each opened with
// O_DIRECTORY|O_NOFOLLOW relative to the one above it. Every folder on the
// way must belong to root or to this user and be closed to others' writes
// (a sticky folder such as /tmp excepted: others may add names there but
// not move ours); the folder itself must be this user's own and closed to
// others' writes. Whoever could change a folder on the way could otherwise
// swap what lies below it. Others' writes are read from the folder's access
// ACL where it has one (within its mask), else from its mode bits: the bits
// or an entry for all, an entry for another user, or the owning group or a
// named group that has members other than this user (in its member list or
// by their primary group). Root counts as no other: it may write anywhere.
//
// A link on the way (or the folder itself being a link) is followed only
// when nobody else could have made or changed it: it belongs to root or this
// user and lies in a folder only root or this user can change (no sticky
// folder). Its target is then walked from the top under the same rule;
// more than 40 links in one walk are taken for a loop and refused.
//
// The open descriptor then stands for the folder: files are made in it with
// openat(O_CREAT|O_EXCL|O_NOFOLLOW), so a folder moved aside or replaced by a
// link after the check changes nothing about where they go.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace tamso::safe_dir {

// An open folder: its descriptor (closed with the object) and the path it
// was opened by.
class Dir {
public:
    Dir() = default;
    Dir(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}
    ~Dir();
    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    int fd() const { return _fd; }
    bool is_open() const { return _fd >= 0; }
    // The path the folder was opened by.
    const std::string& path() const { return _path; }
    // Where the folder is now (it may have been moved since it was opened),
    // from the descriptor; the opening path when the system cannot tell.
    std::string path_now() const;
    // `name` inside the folder as it is now.
    std::string file_path(const std::string& name) const;

private:
    int _fd = -1;
    std::string _path;
};

// Opens the folder at `path` (made absolute against the working folder)
// under the rule above. With `make`, folders that are missing are made
// (`make_mode` less the umask) and then opened the same way. No value when
// the rule fails or a folder cannot be opened or made; `why` then names the
// folder at fault and the reason.
std::optional<Dir> open_private(const std::string& path, bool make, std::string* why = nullptr,
                                mode_t make_mode = 0755);
// Opens the folder at `path` as a folder on the way to one of ours: it and
// every folder above it belong to root or this user and are closed to
// others' writes, or are sticky (links on the way as above). Makes nothing.
std::optional<Dir> open_on_the_way(const std::string& path, std::string* why = nullptr);

// Where a path that someone names leads (the file a run's points go to):
// either this process's own descriptor (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N), or the folder that holds the last name, open, with
// that name, which is no link. The path is walked one name at a time from
// the root ("..", going up, read lexically). A link is followed wherever it
// is, except in a folder others can change (write to it or, sticky, add
// names to it), where it is followed only when it is this user's, or
// root's in a folder of root's: the kernel's protected-symlinks rule,
// whether or not the machine has it on, without its allowance for a link
// of the folder's owner when that owner is another user. More than
// MAX_LINKS links are taken for a loop. No value when the walk fails: `why`
// then says why (for a missing or unusable folder the system's text alone,
// "No such file or directory"), `error` gets the error number (ELOOP for a
// link refused).
struct NamedPlace {
    std::optional<int> descriptor;  // the path names this descriptor; nothing else is set
    Dir folder;
    std::string name;
    std::string path;  // the folder's path and the name, links resolved
};
std::optional<NamedPlace> open_named(const std::string& path, std::string* why = nullptr, int* error = nullptr);

// Why others than this user (and root) can change the folder open as `fd`
// (add, remove or rename names in it: its bits, its group's members, its
// access ACL within its mask), or empty when they cannot. `at` names it in
// the reason.
std::string others_can_change(int fd, const std::string& at);

// Links followed in one walk at most: more is taken for a loop.
inline constexpr int MAX_LINKS = 40;

// Creates `name` in the folder for writing// Creates `name` in the folder for writing, never over an existing name nor
// through a link (O_CREAT|O_EXCL|O_NOFOLLOW, then `mode` less the umask).
// The descriptor, or -1 with errno set.
int create_file(const Dir& dir, const std::string& name, mode_t mode);
// As create_file, after removing whatever non-folder holds `name` (a file,
// a second name of another file, a link): nothing is written through it.
int replace_file(const Dir& dir, const std::string& name, mode_t mode);

// A regular file in the folder, read without following a link.
struct FileRead {
    bool exists = false;
    std::string bytes;
    mode_t mode = 0;  // its permission bits
    int error = 0;    // non-zero: it is there but cannot be read (ELOOP for a link)
};
FileRead read_file(const Dir& dir, const std::string& name);
// Opens an existing regular file in the folder for appending, without
// following a link; -1 with errno set (ELOOP for a link, EINVAL when it is
// not a regular file).
int open_append(const Dir& dir, const std::string& name);

// Writes all of data to fd, going on after an interruption; false on an error.
bool write_all(int fd, const std::string& data);

namespace detail {
// Tests: the user the checks take for this user; no value: the process's
// effective user. (Groups are read from the user list.)
void set_user(std::optional<uid_t> uid);
}  // namespace detail

}  // namespace tamso::safe_dir
