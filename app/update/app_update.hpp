// The application's self-update, headless: `check` finds a newer published
// release in the update manifest, `download` fetches its installer and proves
// it by size and SHA-256, `start_installer` proves the file once more and
// starts it detached with its unattended switches, after which the caller
// quits. Every expected failure is an UpdateError whose message the window
// shows unchanged; a cancelled download is the one whose message is exactly
// "cancelled".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "update/https_get.hpp"

namespace tamso {

// Major, minor, patch; ordered element by element from the left.
using VersionTriple = std::array<std::int64_t, 3>;

namespace app_update {

// The maker's download site. Every copy in the field asks the manifest
// address below for as long as it runs, so neither ever changes.
inline constexpr char DOWNLOAD_SITE[] = "https://downloads.vellmarch.example";
inline constexpr char MANIFEST_URL[] = "https://downloads.vellmarch.example/tamso-iv-vantor/latest.json";
// The one way to point a copy at another manifest.
inline constexpr char MANIFEST_ENV[] = "TAMSO_UPDATE_MANIFEST";
// The named mutex every running copy holds and a silent installer waits on.
inline constexpr char MUTEX_NAME[] = "Vellmarch.TamsoIVVantor.Running";
inline constexpr double CHECK_TIMEOUT_S = 5.0;
inline constexpr double DOWNLOAD_TIMEOUT_S = 30.0;
inline constexpr int DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::size_t CHUNK = 65536;
// The largest manifest read, and the largest installer a manifest may name.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 1u << 20;
inline constexpr std::int64_t INSTALLER_MAX_BYTES = std::int64_t{1} << 30;

// The installer's file name, filled with the release's version text.
inline constexpr char INSTALLER_NAME[] = "TamsoIVVantor_Setup_%s.exe";

// A whole version text, white space around it ignored: an optional
// lower-case "v" and three dot-separated runs of decimal digits. No value
// for anything else (and for none).
std::optional<VersionTriple> version_tuple(std::optional<std::string_view> v);

// "TamsoIVVantor/<current> (Windows)": the agent text every request sends;
// the download host refuses a generic client's.
std::string user_agent(const std::string& current);

// The manifest address: the environment variable MANIFEST_ENV when set and
// not empty (exactly as given), else MANIFEST_URL. Read at each call.
std::string manifest_url();

// The validated manifest. Only its constructor fills it.
struct Release {
    // Validates the parsed manifest document; throws UpdateError naming the
    // first fault.
    explicit Release(const Record& data);

    std::string version;      // as published, a leading "v" kept
    std::string url;          // begins with "https://"
    std::int64_t size = 0;    // installer bytes, 1 to INSTALLER_MAX_BYTES
    std::string sha256;       // 64 lower-case hexadecimal digits
    std::string released;     // not interpreted; may be empty
    std::string notes;        // release notes shown with the offer; may be empty
    std::optional<VersionTriple> min_fw;
    std::optional<VersionTriple> shipping_fw;
};

// The published release when it is strictly newer than `current`, else no
// value (also when `current` itself is no version, after the manifest was
// fetched and validated). Throws UpdateError for a server that cannot be
// reached or answers an error status, a manifest that is no JSON or is
// larger than MANIFEST_MAX_BYTES, and a manifest that Release refuses.
std::optional<Release> check(const std::string& current, double timeout = CHECK_TIMEOUT_S,
                             const HttpsOptions& https = {});

// (bytes written in this attempt, the release's size), after each block.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
// Asked before every read and while a read or the request waits for the
// server; true ends the download with "cancelled".
using Cancelled = std::function<bool()>;

// Fetches the release's installer into a new folder of its own (readable by
// this user only) made inside `dest_dir`, or inside the system's temporary
// folder when that is empty, and gives the path of the verified file. A
// `dest_dir` with a folder on its way up that others can write to without
// the sticky bit is refused before anything is fetched. Up to
// DOWNLOAD_ATTEMPTS attempts for short bodies and network or file failures;
// a wrong announced length, a cancel and a wrong digest end it at once.
// Blocks the calling thread for the whole transfer.
std::string download(const Release& rel, const std::string& current, const Progress& progress = {},
                     const Cancelled& cancelled = {}, const std::string& dest_dir = {},
                     const HttpsOptions& https = {});

// Deletes the file at `path`; never fails and reports nothing.
void _remove(const std::string& path) noexcept;

// Whether the running copy (or the folder `exe_dir`, when given) lies below
// one of the folders the variables "ProgramFiles", "ProgramFiles(x86)" and
// "ProgramW6432" name, compared as real paths without regard to case or
// slash direction. Unset or empty variables are skipped.
bool installed_for_all_users(const std::string& exe_dir = {});

// The installer's five unattended switches, the last one forcing the scope:
// "/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCLOSEAPPLICATIONS",
// then "/ALLUSERS" or "/CURRENTUSER".
std::vector<std::string> installer_args(bool all_users);

// Hashes the installer at `path` once more through the opened file and
// starts it only when it still has the digest `sha256` (a mismatch deletes
// it and throws the checksum message): as a detached process of its own
// session, with the path and the five switches as its arguments, standard
// streams on the null device and no other inherited descriptor. What runs is
// the file that was hashed, through its open descriptor, whatever the path
// names by then. Refused when the file or its folder can be changed by
// others, or a folder above it can be written by others without the sticky
// bit. Returns as soon as the process has started; the caller then quits.
// Throws UpdateError "could not start the installer: ..." when it cannot
// start. `after_check`, when given, runs between the last check and the
// start (tests use it to change the folder in that moment).
void start_installer(const std::string& path, bool all_users, const std::string& sha256,
                     const std::function<void()>& after_check = {});

// The running mutex: a handle where the system has such a thing. This
// system has none, so there is never anything to hold.
using MutexHandle = void*;
std::optional<MutexHandle> hold_running_mutex() noexcept;

// The messages that callers and tests tell apart.
inline constexpr char CANCELLED[] = "cancelled";
inline constexpr char CHECKSUM_MESSAGE[] =
    "the downloaded installer does not match the published checksum; it was deleted, not run";

}  // namespace app_update
}  // namespace tamso
