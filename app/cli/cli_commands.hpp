// The command-line runner's FET and pulsed commands: fet-output and
// fet-transfer (one procedure, told apart by the swept axis and its engine),
// endurance and ltp (one procedure, told apart by their table, check and
// engine), sequence and epsc. Each runs the common command flow of
// run_measure_command and returns the exit status, 0 or 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "cli/cli_checks.hpp"
#include "cli/cli_defaults.hpp"
#include "cli/cli_runner.hpp"
#include "core/records.hpp"
#include "framework/measure_core.hpp"
#include "pulse/pulse_core.hpp"

namespace tamso {

// A FET engine: run_fet_output or run_fet_transfer.
using FetRunner = std::shared_ptr<FollowTracker> (*)(RunControlBase&, const ChannelDrivers&, const RunParams&,
                                                     Reporter&, std::shared_ptr<FollowTracker>);

// swept "vds" with run_fet_output, or "vgs" with run_fet_transfer.
int cmd_fet(const Record& args, const std::string& swept, FetRunner runner, CliIo io);

// A pulsed check and engine: check_endurance_params with run_endurance, or
// check_ltp_params with run_ltp.
using PulsedCheck = std::pair<std::int64_t, Warnings> (*)(const RunParams&);
using PulsedRunner = PulseReport (*)(RunControlBase&, const ChannelDrivers&, const RunParams&, Reporter&);

// endurance or ltp; the sidecar's title is the sub-command's name (args "cmd").
int cmd_mem(const Record& args, const DefaultsTable& defaults, PulsedCheck check, PulsedRunner runner,
            CliIo io);

// Plays the pulse file of --csv-in (or the parameter file's items).
int cmd_sequence(const Record& args, CliIo io);

// One trace per delay, scored into A1, A2 and the PPF index.
int cmd_epsc(const Record& args, CliIo io);

}  // namespace tamso
