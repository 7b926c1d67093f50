#include "update/app_update.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/num_text.hpp"
#include "update/detached_start.hpp"

namespace tamso::app_update {

namespace fs = std::filesystem;

namespace {

// ---- Small helpers -----------------------------------------------------------------

std::string repr_text(std::string_view text) { return repr_string(clipped(text)); }

std::string sys_text(int err) { return std::generic_category().message(err); }

// What a message quotes (a value, a path, the system's own words): never
// translated.
FixedText given(std::string text) { return FixedText::as_given(std::move(text)); }
// A path of ours, quoted.
FixedText path_of(std::string_view path) { return given(repr_text(path)); }
// What the server sent, quoted by a short excerpt.
FixedText quote_of(std::string_view text) { return given(excerpt(text)); }
FixedText said(int err) { return given(sys_text(err)); }

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void update(const void* data, std::size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }
    // Lower-case hexadecimal digest.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// An open descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes it; the close's own failure as errno, else 0.
    int reset() {
        int err = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
        fd_ = -1;
        return err;
    }

private:
    int fd_;
};

// A failure to create or write the installer file: retried like a network
// failure.
class FileFailure : public Error {
public:
    using Error::Error;
};

void write_all(int fd, const std::string& block, const std::string& path) {
    std::size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileFailure(FixedText("cannot write {0}: {1}", {path_of(path), said(errno)}));
        done += static_cast<std::size_t>(n);
    }
}

// ---- Manifest values ---------------------------------------------------------------------

[[noreturn]] void mangled(const FixedText& what) {
    throw UpdateError(FixedText("manifest is missing or mangles {0}", {what}));
}

FixedText json_kind(const Record& v) {
    switch (v.type()) {
        case Record::value_t::array: return FixedText("a JSON array");
        case Record::value_t::string: return FixedText("a JSON string");
        case Record::value_t::boolean: return FixedText("a JSON boolean");
        case Record::value_t::null: return FixedText("JSON null");
        case Record::value_t::object: return FixedText("a JSON object");
        default: return FixedText("a JSON number");
    }
}

const Record& required(const Record& data, const char* key) {
    if (!data.is_object())
        mangled(FixedText("{0} (the document is {1}, not an object)", {given(std::string("'") + key + "'"), json_kind(data)}));
    const auto it = data.find(key);
    if (it == data.end()) mangled(given(std::string("'") + key + "'"));
    return *it;
}

// The text of a value: a string unchanged, anything else in its printed form.
std::string text_of(const Record& v) { return plain_value(v); }

std::int64_t whole_number_of(const Record& v, const char* key) {
    const FixedText name = given(std::string("'") + key + "'");
    switch (v.type()) {
        case Record::value_t::number_integer: return v.get<std::int64_t>();
        case Record::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) mangled(FixedText("{0} ({1} is out of range)", {name, given(std::to_string(u))}));
            return static_cast<std::int64_t>(u);
        }
        case Record::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) mangled(FixedText("{0} ({1} is not a whole number in range)", {name, given(fmt_repr(v.get<double>()))}));
            return static_cast<std::int64_t>(d);
        }
        case Record::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Record::value_t::string: {
            const auto n = parse_integer(v.get_ref<const std::string&>());
            if (!n) mangled(FixedText("{0} ({1} is not a whole number)", {name, quote_of(v.get_ref<const std::string&>())}));
            return *n;
        }
        default: mangled(FixedText("{0} ({1} is not a whole number)", {name, given(excerpt_value(v))}));
    }
}

std::string optional_text(const Record& data, const char* key) {
    const auto it = data.find(key);
    return it == data.end() ? std::string() : text_of(*it);
}

bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ---- The manifest fetch -------------------------------------------------------------------

std::string strip_json_prefix(std::string what) {
    // nlohmann's messages begin "[json.exception.parse_error.101] ".
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
}

Record parse_manifest(const std::string& body) {
    const auto not_json = [](const FixedText& why) {
        return UpdateError(FixedText("the update manifest is not valid JSON ({0})", {why}));
    };
    for (std::size_t i = 0; i < body.size();) {
        const int len = utf8_sequence_length(body, i);
        if (len <= 0) throw not_json(FixedText("invalid UTF-8 at byte {0}", {given(std::to_string(i))}));
        i += static_cast<std::size_t>(len);
    }
    // The JSON reader would skip a byte-order mark; a manifest must not have one.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) throw not_json(FixedText("unexpected UTF-8 byte-order mark at byte 0"));
    try {
        return Record::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        throw not_json(given(strip_json_prefix(e.what())));
    }
}

std::string read_manifest(Response& resp) {
    const auto too_large = [] {
        return UpdateError(
            FixedText("the update manifest is larger than {0} bytes", {given(std::to_string(MANIFEST_MAX_BYTES))}));
    };
    if (const auto announced = resp.header("Content-Length")) {
        const auto n = parse_integer(*announced);
        if (n && *n > static_cast<std::int64_t>(MANIFEST_MAX_BYTES)) throw too_large();
    }
    std::string body;
    for (;;) {
        std::string block = resp.read(MANIFEST_MAX_BYTES + 1 - body.size());
        if (block.empty()) break;
        body += block;
        if (body.size() > MANIFEST_MAX_BYTES) throw too_large();
    }
    if (resp.ended_early())
        throw HttpProtocolError(FixedText("the manifest ended after {0} of {1} announced bytes",
                                          {given(std::to_string(body.size())),
                                           quote_of(resp.header("Content-Length").value_or("?"))}));
    return body;
}

// ---- The installer file ---------------------------------------------------------------------

std::string file_name(const std::string& version) {
    std::string name = INSTALLER_NAME;
    name.replace(name.find("%s"), 2, version);
    return name;
}

// A new folder that only this user can enter, inside `parent`.
std::string make_private_folder(const fs::path& parent) {
    std::string templ = (parent / "tamso-update-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        throw FileFailure(FixedText("cannot make a folder in {0}: {1}", {path_of(parent.string()), said(errno)}));
    return templ;
}

// Creates the installer file anew: exclusively, never through a link, for
// this user only.
int create_exclusive(const std::string& path) {
    ::unlink(path.c_str());  // an earlier attempt's file, in our own folder
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw FileFailure(FixedText("cannot create {0}: {1}", {path_of(path), said(errno)}));
    return fd;
}

// The first folder from `dir` up to the root that anybody may write to
// without the sticky bit (or whose group, not this user's, may), checked
// along the path as given and along its real path: whoever can write there
// can exchange the folder below it for one of their own. No value when the
// chain is sound. What is missing or no folder is left to the steps that
// use it, which report it in their own words.
struct ChainFault {
    std::string folder;
    FixedText why;
};
std::optional<ChainFault> open_to_others_above(const fs::path& dir) {
    std::error_code ec;
    const fs::path given = fs::absolute(dir, ec).lexically_normal();
    if (ec) return ChainFault{dir.string(), FixedText::as_given(ec.message())};
    std::vector<fs::path> chain;
    for (fs::path p = given;; p = p.parent_path()) {
        chain.push_back(p);
        if (p == p.parent_path() || p.empty()) break;
    }
    const fs::path real = fs::canonical(given, ec);
    if (!ec)
        for (fs::path p = real;; p = p.parent_path()) {
            chain.push_back(p);
            if (p == p.parent_path() || p.empty()) break;
        }
    const gid_t my_group = ::getegid();
    for (const fs::path& p : chain) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX)) continue;
        if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != my_group))
            return ChainFault{p.string(), FixedText("other users can write to it and it has no sticky bit")};
    }
    return std::nullopt;
}

// What failed, for a start that failed before its exec.
FixedText start_step_failed(StartStep step, const FixedText& why) {
    switch (step) {
        case StartStep::report_pipe: return FixedText("no pipe could be made to hear from it ({0})", {why});
        case StartStep::fork: return FixedText("no new process could be made for it ({0})", {why});
        case StartStep::descriptor: return FixedText("its open file could not be handed to its process ({0})", {why});
        case StartStep::session: return FixedText("its process could not get a session of its own ({0})", {why});
        case StartStep::null_device: return FixedText("its process could not open /dev/null ({0})", {why});
        case StartStep::standard_streams:
            return FixedText("its process could not put its standard streams on /dev/null ({0})", {why});
        case StartStep::exec: break;
    }
    return why;
}

// The interpreter a script's first line names ("#!" and a path), or ""
// when the file behind `fd` is no script.
std::string script_interpreter(int fd) {
    char first[256];
    ssize_t n;
    do n = ::pread(fd, first, sizeof first, 0);
    while (n < 0 && errno == EINTR);
    if (n < 2 || first[0] != '#' || first[1] != '!') return "";
    std::string_view line(first + 2, static_cast<std::size_t>(n) - 2);
    line = line.substr(0, line.find('\n'));
    const std::size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return "";
    line = line.substr(begin);
    // As the kernel reads it: the name ends at a blank or a tab only, so a
    // carriage return before the line end is part of it.
    return std::string(line.substr(0, line.find_first_of(" \t")));
}

void remove_with_folder(const std::string& path, const std::string& folder) {
    _remove(path);
    if (!folder.empty()) ::rmdir(folder.c_str());  // only when empty
}

}  // namespace

// ---- Versions and requests ------------------------------------------------------------------------

std::optional<VersionTriple> version_tuple(std::optional<std::string_view> v) {
    const std::string text = strip_ws(v.value_or(std::string_view()));
    std::string_view s = text;
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    VersionTriple out{};
    for (int i = 0; i < 3; ++i) {
        const char* begin = s.data();
        const char* end = s.data() + s.size();
        const char* p = begin;
        while (p != end && *p >= '0' && *p <= '9') ++p;
        if (p == begin) return std::nullopt;
        std::int64_t value = 0;
        const auto [stop, ec] = std::from_chars(begin, p, value);
        if (ec != std::errc() || stop != p) return std::nullopt;  // a digit run too long
        out[static_cast<std::size_t>(i)] = value;
        s.remove_prefix(static_cast<std::size_t>(p - begin));
        if (i < 2) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return out;
}

std::string user_agent(const std::string& current) { return "TamsoIVVantor/" + current + " (Windows)"; }

std::string manifest_url() {
    const char* env = std::getenv(MANIFEST_ENV);
    if (env && *env) return env;
    return MANIFEST_URL;
}

// ---- Release ----------------------------------------------------------------------------------------

Release::Release(const Record& data) {
    // Read in this order, so that the first missing or mangled key is named.
    version = text_of(required(data, "version"));
    url = text_of(required(data, "url"));
    size = whole_number_of(required(data, "size"), "size");
    sha256 = lower_ascii(text_of(required(data, "sha256")));

    // Tested in this order, which differs from the reading order.
    if (!version_tuple(version)) throw UpdateError(FixedText("manifest version {0}", {quote_of(version)}));
    if (url.rfind("https://", 0) != 0) throw UpdateError(FixedText("manifest URL is not https: {0}", {quote_of(url)}));
    if (!is_hex64(sha256)) throw UpdateError(FixedText("manifest sha256 {0}", {quote_of(sha256)}));
    // A size beyond any installer of ours would only fill the disk.
    if (size <= 0 || size > INSTALLER_MAX_BYTES)
        throw UpdateError(FixedText("manifest size {0}", {given(std::to_string(size))}));

    released = optional_text(data, "released");
    notes = optional_text(data, "notes_ko");
    min_fw = data.contains("min_fw") ? version_tuple(text_of(data["min_fw"])) : std::nullopt;
    shipping_fw = data.contains("shipping_fw") ? version_tuple(text_of(data["shipping_fw"])) : std::nullopt;
}

// ---- check ----------------------------------------------------------------------------------------------

std::optional<Release> check(const std::string& current, double timeout, const HttpsOptions& https) {
    const std::string url = manifest_url();
    std::string body;
    try {
        Response resp = _open(url, current, timeout, https);
        body = read_manifest(resp);
    } catch (const HttpStatusError& e) {
        throw UpdateError(FixedText("the update server answered HTTP {0}", {given(std::to_string(e.status()))}));
    } catch (const TransportError& e) {
        throw UpdateError(FixedText("could not reach the update server ({0})", {e.text()}));
    }
    const Release rel(parse_manifest(body));
    const auto mine = version_tuple(current);
    if (!mine) return std::nullopt;
    if (*version_tuple(rel.version) <= *mine) return std::nullopt;
    return rel;
}

// ---- download --------------------------------------------------------------------------------------------

void _remove(const std::string& path) noexcept {
    if (!path.empty()) ::unlink(path.c_str());
}

std::string download(const Release& rel, const std::string& current, const Progress& progress,
                     const Cancelled& cancelled, const std::string& dest_dir, const HttpsOptions& https) {
    std::error_code ec;
    fs::path parent = dest_dir;
    if (parent.empty()) {
        parent = fs::temp_directory_path(ec);
        if (ec) parent = "/tmp";
    }
    // A folder that others could swap under the download would let them
    // choose what the install step runs.
    if (const auto fault = open_to_others_above(parent))
        throw UpdateError(FixedText("the download folder {0} is not safe: {1} ({2}). Nothing was downloaded",
                                    {path_of(parent.string()), path_of(fault->folder), fault->why}));
    const std::string name = file_name(rel.version);
    std::string folder;  // made by the first attempt whose request opens
    std::string path;
    const auto wanted = static_cast<std::uint64_t>(rel.size);

    for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
        Sha256 sha;
        std::uint64_t n = 0;
        try {
            Response resp = _open(rel.url, current, DOWNLOAD_TIMEOUT_S, https, cancelled);
            if (folder.empty()) {
                folder = make_private_folder(parent);
                path = (fs::path(folder) / name).string();
            }
            Fd file(create_exclusive(path));
            if (const auto announced = resp.header("Content-Length")) {
                const auto value = parse_integer(*announced);
                if (!value)
                    throw HttpProtocolError(FixedText("Content-Length is not a whole number: {0}", {quote_of(*announced)}));
                if (*value != rel.size)
                    throw UpdateError(FixedText("the server sent a different file than the update list describes ({0} "
                                                "bytes, expected {1}). Nothing was installed; try again later",
                                                {given(*announced), given(std::to_string(rel.size))}));
            }
            for (;;) {
                if (cancelled && cancelled()) throw UpdateError(CANCELLED);
                // One byte past the published size is enough to know it is wrong.
                const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, wanted + 1 - n));
                const std::string block = resp.read(ask);
                if (block.empty()) break;
                write_all(file.get(), block, path);
                sha.update(block.data(), block.size());
                n += block.size();
                if (progress) progress(static_cast<std::int64_t>(n), rel.size);
                if (n > wanted) break;
            }
            if (const int err = file.reset())
                throw FileFailure(FixedText("cannot write {0}: {1}", {path_of(path), said(err)}));
            resp.close();
        } catch (const UpdateError&) {
            remove_with_folder(path, folder);
            throw;
        } catch (const HttpStatusError& e) {
            if (attempt == DOWNLOAD_ATTEMPTS) {
                remove_with_folder(path, folder);
                throw UpdateError(FixedText(
                    "download failed ({0})",
                    {e.reason().empty() ? FixedText("HTTP {0}", {given(std::to_string(e.status()))}) : given(e.reason())}));
            }
            continue;
        } catch (const TransportError& e) {
            if (attempt == DOWNLOAD_ATTEMPTS) {
                remove_with_folder(path, folder);
                throw UpdateError(FixedText("download failed ({0})", {e.text()}));
            }
            continue;
        } catch (const FileFailure& e) {
            if (attempt == DOWNLOAD_ATTEMPTS) {
                remove_with_folder(path, folder);
                throw UpdateError(FixedText("download failed ({0})", {e.text()}));
            }
            continue;
        }
        if (n != wanted) {
            if (attempt == DOWNLOAD_ATTEMPTS) {
                remove_with_folder(path, folder);
                throw UpdateError(FixedText("download stopped at {0} of {1} bytes",
                                            {given(std::to_string(n)), given(std::to_string(rel.size))}));
            }
            continue;
        }
        if (sha.hex() != rel.sha256) {
            remove_with_folder(path, folder);
            throw UpdateError(CHECKSUM_MESSAGE);
        }
        return path;
    }
    throw UpdateError(FixedText("download failed ({0})", {FixedText("no attempt was made")}));  // DOWNLOAD_ATTEMPTS is at least 1
}

// ---- Install scope and start ---------------------------------------------------------------------------------

bool installed_for_all_users(const std::string& exe_dir) {
    const auto norm = [](const fs::path& p) {
        std::error_code ec;
        fs::path abs = fs::absolute(p, ec);
        if (ec) abs = p;
        fs::path real = fs::weakly_canonical(abs, ec);
        if (ec) real = abs.lexically_normal();
        std::string s = real.string();
        // A trailing separator, as realpath would not keep one.
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '/') c = '\\';
        }
        return s;
    };
    fs::path dir = exe_dir;
    if (exe_dir.empty()) {
        std::error_code ec;
        dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    }
    const std::string here = norm(dir);
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        const char* value = std::getenv(var);
        if (!value || !*value) continue;
        if (here.rfind(norm(value) + "\\", 0) == 0) return true;
    }
    return false;
}

std::vector<std::string> installer_args(bool all_users) {
    return {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS", all_users ? "/ALLUSERS" : "/CURRENTUSER"};
}

void start_installer(const std::string& path, bool all_users, const std::string& sha256,
                     const std::function<void()>& after_check) {
    const auto cannot = [](const FixedText& why) {
        return UpdateError(FixedText("could not start the installer: {0}", {why}));
    };
    const std::string folder = fs::path(path).parent_path().string();
    const std::string folder_or_here = folder.empty() ? "." : folder;
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) throw cannot(said(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw cannot(said(errno));
    if (!S_ISREG(st.st_mode)) throw cannot(FixedText("{0} is not a regular file", {path_of(path)}));
    // Only this user may have been able to change the file or swap it in its
    // folder since it was verified.
    struct stat dir {};
    if (::lstat(folder_or_here.c_str(), &dir) != 0) throw cannot(said(errno));
    const uid_t me = ::geteuid();
    if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) || !S_ISDIR(dir.st_mode) || dir.st_uid != me ||
        (dir.st_mode & (S_IWGRP | S_IWOTH)))
        throw cannot(FixedText("{0} or its folder can be changed by other users", {path_of(path)}));
    if (const auto fault = open_to_others_above(folder_or_here))
        throw cannot(FixedText("{0} lies below {1} ({2})", {path_of(path), path_of(fault->folder), fault->why}));

    // The very bytes about to run must still be the verified ones.
    Sha256 sha;
    std::string block(CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(file.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cannot(said(errno));
        if (n == 0) break;
        sha.update(block.data(), static_cast<std::size_t>(n));
    }
    if (sha.hex() != lower_ascii(sha256)) {
        file.reset();
        _remove(path);
        throw UpdateError(CHECKSUM_MESSAGE);
    }
    // Runnable only now that it is proven.
    if (::fchmod(file.get(), 0700) != 0) throw cannot(said(errno));
    if (after_check) after_check();

    // What starts is the open file that was just hashed, never whatever the
    // path names by now; the descriptor closes at the start itself, or, for
    // an installer that is a script, is what its interpreter reads it from.
    std::vector<std::string> argv{path};
    for (auto& a : installer_args(all_users)) argv.push_back(std::move(a));
    try {
        start_detached(argv, file.get());
    } catch (const StartFailure& e) {
        const FixedText why = given(e.code().message());
        // Before the exec neither the file nor its interpreter is at fault:
        // say which step failed.
        if (e.step() != StartStep::exec) throw cannot(start_step_failed(e.step(), why));
        // A script whose interpreter cannot run fails as if the installer
        // itself could not: say which file is at fault, and how.
        const std::string interpreter = script_interpreter(file.get());
        struct stat ist {};
        if (!interpreter.empty() && ::stat(interpreter.c_str(), &ist) != 0) {
            if (interpreter.back() == '\r')
                throw cannot(FixedText("its first line ends in a carriage return, so its interpreter is "
                                       "read as {0}, which is missing ({1})",
                                       {path_of(interpreter), why}));
            throw cannot(FixedText("its interpreter {0} is missing ({1})", {path_of(interpreter), why}));
        }
        if (!interpreter.empty()) {
            if (S_ISDIR(ist.st_mode))
                throw cannot(FixedText("its interpreter {0} is a folder ({1})", {path_of(interpreter), why}));
            if (!S_ISREG(ist.st_mode))
                throw cannot(FixedText("its interpreter {0} is not a file ({1})", {path_of(interpreter), why}));
            if (::access(interpreter.c_str(), X_OK) != 0)
                throw cannot(FixedText("its interpreter {0} is not marked runnable ({1})", {path_of(interpreter), why}));
            throw cannot(FixedText("its interpreter {0} cannot be run ({1})", {path_of(interpreter), why}));
        }
        throw cannot(why);
    }
}

std::optional<MutexHandle> hold_running_mutex() noexcept { return std::nullopt; }

}  // namespace tamso::app_update
