// Writing a file at a path where an earlier one may stand, for every caller
// that replaces a file: the rule that decides how (a pure function of the
// facts gathered), the temporary names beside the path, and the writer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamso {

// What decides how a file is written at a name where an earlier one may
// stand. The caller gathers them (ReplacingFile from the file system, a
// test from its table); replace_plan has no I/O of its own.
struct ReplaceFacts {
    bool exists = false;           // a regular file stands at the name
    bool file_writable = false;    // it may be opened for writing
    bool folder_writable = false;  // names can be made and removed in its folder
    bool sticky = false;           // the folder is sticky
    bool may_rename = false;       // this user may move the file's name in a sticky folder
                                   // (owns the file or the folder, or is root)
    bool other_names = false;      // the file has other hard links
    bool own_file = false;         // the file is this user's
    bool others_change = false;    // others can change the folder (add names to it)
    bool owner_kept = false;       // a new file can be given the file's owner and group
    bool acl_kept = false;         // the file has no ACL entries beyond its mode, or they
                                   // can be read to be copied
};

// How the new text takes the name: a new file beside it renamed into place
// (make_new: nothing stood there; rename_over: over the earlier file, given
// its owner, group, mode and ACL first), written into the earlier file
// itself (in_place: where a rename would drop what the user set on it or
// cannot be made), or not at all.
enum class ReplaceWay { make_new, rename_over, in_place, refuse };
struct ReplacePlan {
    ReplaceWay way = ReplaceWay::refuse;
    int error = 0;              // refuse: the error number that says why
    const char* why = nullptr;  // refuse: the reason, where no error number says it
};
// The rule. A file that may not be written is refused, even where its
// folder would let it be replaced; a rename is taken only where it keeps
// the file's owner, group, ACL and other names; otherwise the file is
// written in place. In a folder others can change, a second name of a
// file may have been planted there by someone who could not write the file
// (where the kernel's protected-hardlinks rule is off): a file of this
// user's with other names there is then replaced by a rename (its other
// names keep the earlier text) or, where no rename can be made, refused;
// never written through.
ReplacePlan replace_plan(const ReplaceFacts& facts);

// `name` cut to at most `max_bytes` bytes, at a character's start (UTF-8),
// so that a name shortened to fit its folder stays well-formed.
std::string name_within(const std::string& name, std::size_t max_bytes);

// The name of the new file that is renamed over `name` once whole:
// "." + name + ".new-PID-N", the name cut (at a character's start) so that
// the whole stays within `name_max` bytes: a name that fits its folder
// gets a temporary name that fits too.
std::string replacement_name(const std::string& name, long pid, unsigned n, std::size_t name_max);
// Whether `entry` is such a name for `name`, and then the process number in it.
std::optional<long> replacement_of(const std::string& entry, const std::string& name, std::size_t name_max);

// A file written at a path that may hold an earlier one, for every caller
// that replaces a file: the earlier file is replaced only by a whole new
// one, and keeps what the user set on it (owner, group, mode, ACL entries,
// other hard links). The path is followed as safe_dir::open_named follows
// it (so another user's link in a folder others can change is refused); the
// way is replace_plan's. A new file beside it (replacement_name) is synced
// before it is renamed into place, so that a crash or a power cut leaves the
// earlier file or the new one, never an empty or cut one; new files left
// by runs that were killed (whose process is gone) are removed first. In
// place, the text is held until commit(), the room for it reserved, and
// the earlier bytes written back when the write fails. Until commit(),
// nothing at the path has changed; an object destroyed before then leaves
// no new file behind. Errors are Error "cannot write 'PATH': reason".
class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Why `path` cannot be written this way, or no value: checked without
    // changing it (a new name made and removed again in its folder, or the
    // earlier file opened for writing); "it is not a file" for a folder, a
    // pipe or a device at the path. Stale new files of killed runs are
    // removed here too.
    static std::optional<std::string> problem(const std::string& path);

    ReplaceWay way() const { return _way; }
    void write(std::string_view bytes);
    // The text is whole: it takes the path's place.
    void commit();

private:
    void _open();
    void _flush();
    void _abandon() noexcept;
    void _write_in_place();
    [[noreturn]] void _fail(int err) const;

    std::string _path;
    int _dir = -1;  // the folder, O_PATH
    std::string _name, _temp;
    int _fd = -1;   // the new file
    ReplaceWay _way = ReplaceWay::refuse;
    std::string _buffer;
};

}  // namespace tamso
