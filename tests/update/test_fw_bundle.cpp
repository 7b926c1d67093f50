// The firmware folder of an installation, the choice of the image, and
// running the loader on it.

#include <csignal>
#include <fstream>
#include <memory>
#include <system_error>

#include <unistd.h>

#include <gtest/gtest.h>

#include "bounded.hpp"
#include "sim_board.hpp"
#include "test_fw_support.hpp"

namespace tamso::test {
namespace {

namespace fs = std::filesystem;
using fw_flash::InstallPlaces;

// An installation in a folder of its own: the program's folder, its
// firmware folder, and a system loader that may or may not be there.
struct Install {
    // The folder is declared before the paths because members are initialised in this order and
    // `at` is built from dir.path. Swapping the two would read a path that does not exist yet.
    TempDir dir;
    InstallPlaces at{dir.path / "bin", dir.path / "system" / "teensy_loader_cli"};
    fs::path fw() const { return at.program_folder / "firmware"; }
};

TEST(FwBundle, BundledFirmwarePicksByVersionFromTheFileNames) {
    using V = std::optional<VersionTriple>;
    struct Case {
        const char* what;
        std::vector<std::string> names;
        V want;
        std::optional<std::string> chosen;  // file name; none: no answer
    };
    // Text order would put 0.2.9 above 0.2.51, because '9' sorts after '5'; as numbers 51 beats 9.
    // The wanted version is an exact demand: with 0.2.52 present and 0.2.51 wanted, the answer is
    // nothing, not the nearest image.
    const std::vector<Case> cases = {
        {"numbers are compared, not text",
         {"tamso_iv_vantor_v0.2.9.hex", "tamso_iv_vantor_v0.2.51.hex"}, std::nullopt, "tamso_iv_vantor_v0.2.51.hex"},
        {"the wanted version among others",
         {"tamso_iv_vantor_v0.2.51.hex", "tamso_iv_vantor_v0.2.52.hex"}, VersionTriple{0, 2, 51},
         "tamso_iv_vantor_v0.2.51.hex"},
        {"only another version than the wanted one", {"tamso_iv_vantor_v0.2.52.hex"}, VersionTriple{0, 2, 51},
         std::nullopt},
        {"names without a version are no images",
         {"tamso_iv_vantor_vlatest.hex", "tamso_iv_vantor_v1.0.hex"}, std::nullopt, std::nullopt},
        {"equal versions: the greater name ('.' after '-')",
         {"tamso_iv_vantor_v0.2.51-rc1.hex", "tamso_iv_vantor_v0.2.51.hex"}, std::nullopt,
         "tamso_iv_vantor_v0.2.51.hex"},
        {"case does not matter", {"TAMSO_IV_VANTOR_V0.2.51.HEX"}, VersionTriple{0, 2, 51},
         "TAMSO_IV_VANTOR_V0.2.51.HEX"},
        {"other names do not match the pattern",
         {"other_v0.2.60.hex", "tamso_iv_vantor_v0.2.61.txt", "xtamso_iv_vantor_v0.2.62.hex",
          "tamso_iv_vantor_v0.2.50.hex"},
         std::nullopt, "tamso_iv_vantor_v0.2.50.hex"},
        {"an empty run of the star", {"tamso_iv_vantor_v.hex"}, std::nullopt, std::nullopt},
        {"images in subfolders do not count", {"old/tamso_iv_vantor_v0.2.70.hex"}, std::nullopt, std::nullopt},
        {"a folder with the loader and no image", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Install inst;
        // The loader is in place for each row, so bundle_dir has an answer even where no image
        // fits. A missing result from bundled_firmware is then down to the image names alone.
        write_file(inst.fw() / "teensy_loader_cli", "#!/bin/sh\n");
        for (const auto& n : c.names) write_file(inst.fw() / n, ":00000001FF\n");
        EXPECT_EQ(fw_flash::bundle_dir(inst.at), std::optional<fs::path>(inst.fw())) << c.what;
        const auto got = fw_flash::bundled_firmware(c.want, inst.at);
        if (!c.chosen) {
            EXPECT_FALSE(got) << c.what << ": " << (got ? got->hex.string() : "");
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->hex, inst.fw() / *c.chosen) << c.what;
        EXPECT_EQ(got->loader, inst.fw() / "teensy_loader_cli") << c.what;
        // The reported version has to be the one version_tuple reads from the chosen name, so
        // "TAMSO_IV_VANTOR_V0.2.51.HEX" gives 0, 2, 51.
        EXPECT_EQ(std::optional<VersionTriple>(got->version), fw_flash::version_tuple(*c.chosen)) << c.what;
    }
}

TEST(FwBundle, TheLoaderIsTheFoldersOwnElseTheSystemsElseNone) {
    struct Case {
        const char* what;
        bool own;
        bool system;
        bool folder = true;
        std::optional<std::string> loader;  // "own" / "system"; none: no firmware folder
    };
    // An image alone is not enough. In the third row the firmware folder exists and holds an
    // image, but with no loader to run it both lookups answer as if there were no folder.
    const std::vector<Case> cases = {
        {"its own loader first", true, true, true, "own"},
        {"the system's loader without one of its own", false, true, true, "system"},
        {"no loader at all", false, false, true, std::nullopt},
        {"no firmware folder", false, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Install inst;
        // The program's folder is made in every row, so "no firmware folder" differs from the
        // others just by the missing subfolder.
        fs::create_directories(inst.at.program_folder);
        if (c.folder) write_file(inst.fw() / "tamso_iv_vantor_v0.2.51.hex");
        if (c.own) write_file(inst.fw() / "teensy_loader_cli");
        if (c.system) write_file(inst.at.system_loader);
        const auto got = fw_flash::bundled_firmware(std::nullopt, inst.at);
        // Without a loader name the row expects bundle_dir to be absent as well, not only the
        // bundle. That is stricter than the image table above, where the folder is found and the
        // image is not.
        if (!c.loader) {
            EXPECT_FALSE(fw_flash::bundle_dir(inst.at)) << c.what;
            EXPECT_FALSE(got) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->loader, *c.loader == "own" ? inst.fw() / "teensy_loader_cli" : inst.at.system_loader)
            << c.what;
    }
    // A folder named like the loader is no loader.
    Install inst;
    // Makes a directory at the loader's path, and the system loader is absent too, so mere
    // existence of the name would be the only ground for an answer.
    fs::create_directories(inst.fw() / "teensy_loader_cli");
    EXPECT_FALSE(fw_flash::bundle_dir(inst.at));
}

TEST(FwBundle, AFirmwareFolderPlantedInTheWorkingFolderIsNeverUsed) {
    TempDir planted;
    write_file(planted.path / "firmware" / "teensy_loader_cli", "#!/bin/sh\nexit 0\n");
    write_file(planted.path / "firmware" / "tamso_iv_vantor_v0.2.51.hex");
    fs::permissions(planted.path / "firmware" / "teensy_loader_cli", fs::perms::owner_all);
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process. Both lookups run while it points at the
    // planted tree, and it is put back before the first expectation so that later code does not
    // run from a temporary folder.
    fs::current_path(planted.path);
    const auto dir = fw_flash::bundle_dir();
    const auto bundle = fw_flash::bundled_firmware();
    fs::current_path(before);

    const auto places = InstallPlaces::of_this_program();
    // On Linux /proc/self/exe links to the running executable, so this folder does not depend on
    // where the program was started.
    EXPECT_EQ(places.program_folder, fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_NE(dir, std::optional<fs::path>(planted.path / "firmware"));
    // A relative "firmware" would differ from the planted absolute path and still lead to it, so
    // it is ruled out separately.
    EXPECT_NE(dir, std::optional<fs::path>(fs::path("firmware")));
    // A real firmware folder may lie beside the test program. An answer is therefore allowed, but
    // only from there.
    if (dir) {
        EXPECT_EQ(*dir, places.program_folder / "firmware");
    }
    if (bundle) {
        EXPECT_EQ(bundle->hex.parent_path(), places.program_folder / "firmware");
    }
}

// ---- the loader run --------------------------------------------------------------

struct LoaderRun {
    // Comes first because loader and hex are built from its path.
    TempDir dir;
    fs::path loader = dir.path / "teensy_loader_cli";
    fs::path hex = dir.path / "tamso_iv_vantor_v0.2.51.hex";
    SaidLines said;
    // Writes the image only. The loader is left to the tests, which need a scripted one, a missing
    // one or one that may not be executed.
    LoaderRun() { write_file(hex, ":00000001FF\n"); }
};

TEST(FwLoader, RunsWithItsFixedArgumentsAndPassesItsOutputLines) {
    struct Case {
        const char* what;
        std::string out;
        std::string err;
        int exit_code;
        std::vector<std::string> said;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"a good write",
         "Teensy Loader, Command Line, Version 2.2\nRead \"x.hex\": 1024 bytes, 0.1% usage\n"
         "Found HalfKay Bootloader\nProgramming....\nBooting\n",
         "", 0,
         {"  Teensy Loader, Command Line, Version 2.2", "  Read \"x.hex\": 1024 bytes, 0.1% usage",
          "  Found HalfKay Bootloader", "  Programming....", "  Booting"},
         std::nullopt},
        {"lines of full stops and spaces are dropped", "....\n. . .\n\n", " ..\n", 0, {}, std::nullopt},
        {"spaces around a line go, tabs are white space too", "   spaced text  \n\tTabbed\t\n", "", 0,
         {"  spaced text", "  Tabbed"}, std::nullopt},
        {"output without a last line break runs into the error output", "no line break", "error line\n", 0,
         {"  no line breakerror line"}, std::nullopt},
        {"CR LF and lone CR end lines", "a\r\nb\rc\n", "", 0, {"  a", "  b", "  c"}, std::nullopt},
        {"a failure exit after its lines", "one\ntwo\n", "three\n", 1, {"  one", "  two", "  three"},
         "the loader reported failure (exit 1)"},
        {"a failure exit without output", "", "", 3, {}, "the loader reported failure (exit 3)"},
    };
    for (const auto& c : cases) {
        LoaderRun run;
        sim::write_fake_loader(run.loader, {.out = c.out, .err = c.err, .exit_code = c.exit_code, .writes = false});
        const auto [message, written] =
            flash_error_of([&] { fw_flash::_run_loader(run.loader, run.hex, run.said.say()); });
        // Each line is trimmed and then given two leading spaces: "   spaced text  " becomes
        // "spaced text" and is said as "  spaced text". Both output streams arrive as one
        // sequence, which is why "no line break" and "error line" join up.
        EXPECT_EQ(run.said.lines(), c.said) << c.what;
        if (c.error) {
            EXPECT_EQ(message, *c.error) << c.what;
            // Once the loader has run and failed, the state of the flash is unknown, so the error
            // must say written.
            EXPECT_TRUE(written) << c.what;
        } else {
            EXPECT_EQ(message, "<no FlashError>") << c.what;
        }
        // The fake loader leaves the arguments it was given in a file beside itself, one to a
        // line. The image goes last, as a full path.
        EXPECT_EQ(file_lines(run.loader.string() + ".args"),
                  (std::vector<std::string>{"--mcu=TEENSY40", "-w", "-v", run.hex.string()}))
            << c.what;
    }
}

TEST(FwLoader, AHangingLoaderIsKilledWithItsGroupAtTheLimit) {
    // Shared with the run, which has a bound of the test's own: a limit that
    // does not work fails here with a message.
    const auto shared = std::make_shared<LoaderRun>();
    // The reference is for the checks below. The lambda holds its own copy of the shared pointer,
    // so the files and the collector outlive this test body if the run overruns its bound.
    LoaderRun& run = *shared;
    sim::write_fake_loader(run.loader, {.out = "never said\n", .hangs = true});
    const auto outcome = ends_within("the hanging loader's run", [shared] {
        return flash_error_of([&] { fw_flash::_run_loader(shared->loader, shared->hex, shared->said.say(), 1.0); });
    });
    ASSERT_TRUE(outcome.has_value());
    const auto [message, written] = *outcome;
    EXPECT_EQ(message, "the loader did not finish in 1 s");
    EXPECT_TRUE(written);
    // Although the fake loader is given a line to print, nothing of it may be passed on when the
    // run ends at the limit.
    EXPECT_TRUE(run.said.lines().empty());
    // What it left running went with it (once the kill has been delivered).
    const fs::path child_file = run.loader.string() + ".child";
    // The child's file may not be there, and then there is no process number to look for.
    if (fs::exists(child_file)) {
        const pid_t child = static_cast<pid_t>(std::stol(read_file(child_file)));
        // In /proc/PID/stat the state letter follows the name in parentheses. The name may itself
        // contain ')', hence the search from the end: in "4321 (sleep) Z 1" the last ')' is at 11
        // and the state at 13. An unreadable file gives empty text, meaning the process has ended;
        // Z is a dead process not yet reaped, which counts as gone too.
        auto gone = [&] {
            const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
            const auto close_paren = stat.rfind(')');
            return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 10 ms and leaves as soon as the child is gone; the 30 s are reached only on
        // failure.
        while (!gone() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gone()) << "pid " << child;
    }
}

TEST(FwLoader, ALoaderThatCannotStartIsASystemError) {
    LoaderRun run;
    // Not being able to start is kept apart from FlashError: no loader ran, so there is no exit
    // code to report.
    EXPECT_THROW(fw_flash::_run_loader(run.dir.path / "missing", run.hex, run.said.say()), std::system_error);
    write_file(run.loader, "#!/bin/sh\nexit 0\n");
    fs::permissions(run.loader, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(fw_flash::_run_loader(run.loader, run.hex, run.said.say()), std::system_error);
}

TEST(FwLoader, TheLoaderGetsNoDescriptorOfOurs) {
    LoaderRun run;
    const int ours = ::dup(1);  // an open descriptor without close-on-exec
    // Numbers 0 to 2 are the standard streams, which the loader has anyway. A copy landing there
    // would prove nothing.
    ASSERT_GE(ours, 3);
    // exec puts ls in the shell's place, so the listing is that of the process the loader run
    // started.
    write_file(run.loader, "#!/bin/sh\nexec ls /proc/self/fd\n");
    fs::permissions(run.loader, fs::perms::owner_all);
    fw_flash::_run_loader(run.loader, run.hex, run.said.say());
    ::close(ours);
    // The loader's own listing: its three standard streams and the
    // descriptor it reads the listing through.
    for (const auto& line : run.said.lines()) {
        // Skips the two spaces put before each line, so "  3" reads as 3. An inherited descriptor
        // shows even if it is 3 itself, because ls would then get 4 for the listing.
        const int fd = std::stoi(line.substr(2));
        EXPECT_TRUE(fd <= 3) << line;
    }
}

}  // namespace
}  // namespace tamso::test
