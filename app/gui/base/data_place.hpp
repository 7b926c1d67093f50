// Which folder a run's files are proposed to go to: the folder "data" beside
// the application folder, else the per-user data folder when the walk of
// core/safe_dir takes it as this user's own, else the folder beside all the
// same (a Run then refuses to start, saying why, until another folder is
// chosen, so that nothing lands where nobody looks for it). Creates nothing:
// a folder is made only when a run saves into it.
#pragma once

#include <optional>
#include <string>

namespace tamso {

// The folder "data" beside the application folder (a development run's
// application folder is the sources' app/, so its data stays in the
// sources' folder); checked for nothing.
std::string data_dir_beside_app();
// The data folder beside the application folder; when that cannot be
// written (an installed copy), the per-user data folder when the walk takes
// it (user_save_dir), else the folder beside all the same.
std::string default_save_dir();
// The per-user data folder: <data>/TamsoIVVantor/data, with <data> the
// per-user data folder of the environment the program was started in
// (user_store_folder), never one a start-up pointed into its session folder.
std::string user_data_dir();
// The per-user data folder (the fall-back of a save that fails elsewhere)
// when it is this user's own (own_folder_refusal gives nothing); else no
// value, and `why` gets the reason.
std::optional<std::string> user_save_dir(std::string* why = nullptr);
// The per-user data folder as "<folder> (<why>)" when the save field's
// proposal passes it over (the folder beside the program cannot be written
// and the walk refuses the per-user one); else no value.
std::optional<std::string> data_folder_passed_over();

// Why the walk of core/safe_dir does not take `folder` as a folder of this
// user's own, reached through no link and no folder another user could have
// made or can change; no value when it does. A folder not made yet is
// judged by the nearest folder above it that is there, as a folder on the
// way to it: the rest would be made by this user. Makes nothing; never
// fails (a failure of the walk is its reason).
std::optional<std::string> own_folder_refusal(const std::string& folder);

}  // namespace tamso
