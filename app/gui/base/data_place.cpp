/*
 * Answers are worked out afresh from the disk on each call, with no state kept here. A refusal
 * travels as text, so an empty optional from own_folder_refusal means the folder is accepted.
 * user_save_dir turns that round into a path or a reason, which default_save_dir and
 * data_folder_passed_over build on.
 */
#include "gui/base/data_place.hpp"

#include <QDir>
#include <QStandardPaths>

#include <filesystem>

#include "core/safe_dir.hpp"
#include "framework/file_io.hpp"
#include "gui/base/diagnostics.hpp"
#include "gui/base/settings_place.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> walk_refusal(const std::string& folder) {
    std::string why;
    if (safe_dir::open_private(folder, false, &why)) return std::nullopt;
    std::error_code ec;
    const fs::path p = fs::absolute(fs::path(folder), ec);
    // symlink_status does not follow links, so a dangling link counts as present and keeps its own
    // refusal instead of being judged by its parent.
    if (ec || fs::exists(fs::symlink_status(p, ec))) return why;
    // With /home/u present but /home/u/a missing, /home/u/a/data is decided by /home/u alone.
    for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
        if (fs::exists(fs::symlink_status(up, ec))) {
            why.clear();
            if (safe_dir::open_on_the_way(up.string(), &why)) return std::nullopt;
            return why;
        }
        // The root is its own parent, so without this the loop would never end.
        if (up == up.parent_path()) break;
    }
    return why;
}

}  // namespace

std::optional<std::string> own_folder_refusal(const std::string& folder) {
    try {
        return walk_refusal(folder);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::string user_data_dir() {
    QString base = user_store_folder(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::homePath();
    return (fs::path(base.toStdString()) / "TamsoIVVantor" / "data").string();
}

std::optional<std::string> user_save_dir(std::string* why) {
    const std::string folder = user_data_dir();
    const std::optional<std::string> no = own_folder_refusal(folder);
    if (!no) return folder;
    if (why) *why = *no;
    return std::nullopt;
}

std::optional<std::string> data_folder_passed_over() {
    if (!folder_problem(data_dir_beside_app())) return std::nullopt;
    std::string why;
    if (user_save_dir(&why)) return std::nullopt;
    return user_data_dir() + " (" + why + ")";
}

// Made absolute first because a bare relative "app" has an empty parent; /opt/x/app gives
// /opt/x/data.
std::string data_dir_beside_app() { return (fs::absolute(fs::path(app_dir())).parent_path() / "data").string(); }

std::string default_save_dir() {
    const std::string beside = data_dir_beside_app();
    // Checked without making it: the folder comes with the first save.
    if (!folder_problem(beside)) return beside;
    // Where no folder is fit to propose, the one beside the program all the
    // same: a Run refuses it and says why, and nothing lands elsewhere.
    return user_save_dir().value_or(beside);
}

}  // namespace tamso
