// The fet-output, fet-transfer, endurance, ltp, sequence and epsc commands:
// what each puts into the common command flow.
#include "cli/cli_commands.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "core/num_text.hpp"
#include "pulse/epsc_core.hpp"
#include "pulse/pulse_sequence_csv.hpp"
#include "pulse/sequence_core.hpp"

namespace tamso {

namespace {

// What a section shows for a report the run never produced.
const char* const NO_VALUE = "\u2014";

// ---- fet-output, fet-transfer ----------------------------------------------------------

class FetCommand : public MeasureCommand {
public:
    // swept is "vds" or "vgs"; check_fet_params refuses other text. It also selects the parameter
    // keys: with "vds" the sweep reads vds_start, vds_stop and vds_step and steps through
    // vgs_list.
    FetCommand(std::string swept, FetRunner runner) : swept_(std::move(swept)), runner_(runner) {}

    const DefaultsTable& defaults() const override { return FET_DEFAULTS; }
    // Keeps the plan in the object, because the dry-run methods read the set-points from plan_ and
    // not from the parameters. The steps are appended to stepped_, which starts empty, so this
    // relies on one call per object.
    Warnings check(RunParams& p) override {
        plan_ = check_fet_params(p, swept_);
        // check_fet_params has already read each entry as a double and held it to the output
        // range, so the conversion meets no new kind of value here.
        for (const auto& v : plan_.stepped) stepped_.push_back(v.get<double>());
        return plan_.warnings;
    }
    // Set-points times steps: 41 set-points and 3 steps give 123. The product stays small because
    // check_fet_params refuses a family above MAX_RUN_POINTS; before check both sizes are 0.
    std::int64_t n_points() const { return static_cast<std::int64_t>(plan_.v_list.size() * stepped_.size()); }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        Record v_list = Record::array();
        for (double v : plan_.v_list) v_list.push_back(v);
        return Record{{"params", p},
                      {"n_points", n_points()},
                      {"v_list", v_list},
                      {"stepped", plan_.stepped},
                      {"warnings", warnings_record(w)}};
    }
    // For 41 set-points of vds and 3 gate steps the first line reads "41 vds set-points x 3 steps
    // = 123 points"; the other two list the values themselves.
    std::vector<std::string> dry_run_lines(const RunParams&) const override {
        return {std::to_string(plan_.v_list.size()) + " " + swept_ + " set-points x " +
                    std::to_string(stepped_.size()) + " steps = " + std::to_string(n_points()) + " points",
                "  swept : " + joined_plus_g(plan_.v_list), "  steps : " + joined_plus_g(stepped_)};
    }
    // A new tracker for the run, so nothing recorded earlier can show in its summary. It has to
    // exist before body hands it to the runner.
    void setup() override { follow_ = std::make_shared<FollowTracker>(); }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        // The tracker is shared with the runner: what the runner records in it is what summary()
        // reads afterwards for the file section and the result object.
        runner_(ctl, drivers, p, rep, follow_);
    }
    std::string title() const override { return "FET " + swept_ + " sweep"; }
    // follow_ is null until setup has run. An empty tracker then supplies the text, so the wording
    // for "nothing recorded" stays in FollowTracker alone.
    std::string summary() const { return follow_ ? follow_->summary() : FollowTracker().summary(); }
    MetaSections sections() const override { return {MetaSection("Voltage reached", {{"summary", summary()}})}; }
    void result_extras(Record& obj) const override { obj["voltage_reached"] = summary(); }

private:
    std::string swept_;
    FetRunner runner_;
    FetPlan plan_;
    std::vector<double> stepped_;
    std::shared_ptr<FollowTracker> follow_;
};

// ---- endurance, ltp ------------------------------------------------------------------------

class MemCommand : public MeasureCommand {
public:
    // The defaults table is held by reference, so it must outlive the command. The check and the
    // runner are what set one pulsed command apart from another here.
    MemCommand(std::string name, const DefaultsTable& defaults, PulsedCheck check, PulsedRunner runner)
        : name_(std::move(name)), defaults_(defaults), check_(check), runner_(runner) {}

    const DefaultsTable& defaults() const override { return defaults_; }
    // The count comes from the check and not from the run: 50 endurance cycles are planned as 100
    // pulses, one set and one reset per cycle.
    Warnings check(RunParams& p) override {
        auto [n, warnings] = check_(p);
        n_pulses_ = n;
        return warnings;
    }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        return Record{{"params", p}, {"n_pulses", n_pulses_}, {"warnings", warnings_record(w)}};
    }
    // pulse_interval is in seconds and shown in milliseconds, so 0.05 reads as "50 ms spacing".
    std::vector<std::string> dry_run_lines(const RunParams& p) const override {
        return {std::to_string(n_pulses_) + " pulses at " + fmt_g(get_double(p, "pulse_interval") * 1000) +
                " ms spacing, read at " + fmt_plus_g(get_double(p, "v_read")) + " V"};
    }
    // An empty pulse_ means "no report from this run". Without the reset, a run that fails early
    // could show an older report as its own.
    void prepare() override { pulse_.reset(); }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        // The assignment happens when the runner returns. If it throws, pulse_ stays empty,
        // after_run prints nothing, the section shows the dash and the result holds null.
        pulse_ = runner_(ctl, drivers, p, rep);
    }
    void after_run(CollectingReporter& rep) override {
        if (!pulse_) return;
        rep.info(pulse_->interval_summary());
        rep.info(pulse_->width_summary());
    }
    std::string title() const override { return name_; }
    MetaSections sections() const override {
        return {MetaSection("Pulses", {{"interval", pulse_ ? pulse_->interval_summary() : NO_VALUE},
                                       {"width", pulse_ ? pulse_->width_summary() : NO_VALUE}})};
    }
    // "pulses" is present either way, as null without a report, so a reader of the result can look
    // the key up without testing for it first.
    void result_extras(Record& obj) const override {
        if (!pulse_) {
            obj["pulses"] = nullptr;
            return;
        }
        obj["pulses"] = Record{{"n", pulse_->n},
                               {"late", pulse_->late},
                               {"requested_interval_s", pulse_->requested_interval_s},
                               {"achieved_interval_s", number_or_null(pulse_->achieved_interval_s)},
                               {"worst_width_error_s", pulse_->worst_width_error_s},
                               {"interval", pulse_->interval_summary()},
                               {"width", pulse_->width_summary()}};
    }

private:
    std::string name_;
    const DefaultsTable& defaults_;
    PulsedCheck check_;
    PulsedRunner runner_;
    // The planned count, for the dry run. The "n" in the result comes from the run's own report
    // instead.
    std::int64_t n_pulses_ = 0;
    std::optional<PulseReport> pulse_;
};

// ---- sequence --------------------------------------------------------------------------------

std::string skew_text(double skew_s) { return fmt_fixed(skew_s * 1000, 3) + " ms mean"; }

// Differs from the other pulsed commands in that its pulses can come from a file, and in that its
// run returns a channel skew beside the pulse report.
class SequenceCommand : public MeasureCommand {
public:
    // The path is taken from the command-line arguments, since check sees the parameters alone. An
    // empty path leaves the items of the parameters in place.
    explicit SequenceCommand(const Record& args)
        : csv_in_(has_value(args, "csv_in") ? args.at("csv_in").get<std::string>() : "") {}

    const DefaultsTable& defaults() const override { return SEQUENCE_DEFAULTS; }
    Warnings check(RunParams& p) override {
        // The pulse file replaces whatever items the parameter file gave.
        if (!csv_in_.empty()) {
            // Declared outside the try so that the list outlives it; the try covers the parsing
            // alone, and a SequenceError becomes a CommandStop with a single message.
            std::vector<SequenceItem> items;
            try {
                items = parse_file(csv_in_);
            } catch (const SequenceError& e) {
                // The file is named once, as the window shows it.
                throw CommandStop(e.names_file() ? std::string(e.what()) : shown_path(csv_in_) + ": " + e.what());
            }
            Record list = Record::array();
            for (auto& item : items) list.push_back(std::move(item));
            p["items"] = std::move(list);
        }
        // Must follow the replacement of the items, so that the pulses judged are the ones that
        // will be played. It also rewrites the role keys in p, so p is changed in place for the
        // steps after it.
        auto [n, warnings] = check_sequence_params(p);
        n_items_ = n;
        return warnings;
    }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        return Record{{"params", p}, {"n_pulses", n_items_}, {"warnings", warnings_record(w)}};
    }
    std::vector<std::string> dry_run_lines(const RunParams& p) const override {
        return {std::to_string(n_items_) + " pulses from the file, read at " + fmt_plus_g(get_double(p, "v_read")) +
                " V on channel " + plain_value(p.at("read_channel"))};
    }
    void prepare() override {
        pulse_.reset();
        skew_.reset();
    }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        // Both results are stored together after the run returns; if it throws, both stay empty as
        // prepare left them.
        auto [pulse, skew] = run_sequence(ctl, drivers, p, rep);
        pulse_ = std::move(pulse);
        skew_ = skew;
    }
    // The skew has three states: empty (no finished run), NaN (a run that gave no figure) and a
    // number. The first test also guards the dereference. The printed texts treat the first two
    // alike.
    bool skew_known() const { return skew_ && !std::isnan(*skew_); }
    void after_run(CollectingReporter& rep) override {
        if (pulse_) {
            rep.info(pulse_->interval_summary());
            rep.info(pulse_->width_summary());
        }
        // A skew of 0.00125 s is printed as "channel skew 1.250 ms mean".
        if (skew_known()) rep.info("channel skew " + skew_text(*skew_));
    }
    std::string title() const override { return "pulse sequence"; }
    MetaSections sections() const override {
        return {MetaSection("Pulses", {{"interval", pulse_ ? pulse_->interval_summary() : NO_VALUE},
                                       {"width", pulse_ ? pulse_->width_summary() : NO_VALUE},
                                       {"channel skew", skew_known() ? skew_text(*skew_) : NO_VALUE}})};
    }
    void result_extras(Record& obj) const override {
        // The stored value is tested for presence here and not with skew_known(), because
        // number_or_null deals with the value itself. Both arms are Records, as the conditional
        // operator needs one common type.
        obj["channel_skew_s"] = skew_ ? number_or_null(*skew_) : Record(nullptr);
        obj["pulses"] = pulse_ ? Record{{"n", pulse_->n},
                                        {"late", pulse_->late},
                                        {"interval", pulse_->interval_summary()},
                                        {"width", pulse_->width_summary()}}
                               : Record(nullptr);
    }

private:
    std::string csv_in_;
    std::int64_t n_items_ = 0;
    std::optional<PulseReport> pulse_;
    std::optional<double> skew_;
};

// ---- epsc ------------------------------------------------------------------------------------

std::string delay_ms(const DelayScore& s) { return fmt_g(get_double(s, "delay") * 1000); }

// The scores arrive one by one through a callback during body and collect in scored_, from which
// the printed lines, the file section and the result object are all built afterwards.
class EpscCommand : public MeasureCommand {
public:
    const DefaultsTable& defaults() const override { return EPSC_DEFAULTS; }
    Warnings check(RunParams& p) override {
        // Must come before the tick count below: it refuses a step that is not above 0 and a
        // duration/step of 9e18 or more, either of which would spoil that count.
        auto [n, warnings] = check_epsc_params(p);
        n_delays_ = n;
        // The engine's own tick count per trace.
        ticks_ = epsc_ticks_per_trace(get_double(p, "duration"), get_double(p, "step"));
        return warnings;
    }
    Record dry_run_summary(const RunParams& p, const Warnings& w) const override {
        return Record{{"params", p}, {"n_delays", n_delays_}, {"warnings", warnings_record(w)},
                      {"ticks_per_trace", ticks_}};
    }
    std::vector<std::string> dry_run_lines(const RunParams& p) const override {
        return {std::to_string(n_delays_) + " delta-t values, " + std::to_string(ticks_) + " ticks each at " +
                fmt_g(get_double(p, "step") * 1000) + " ms"};
    }
    // body just appends to scored_, so the list is emptied here; fns_ has to be filled before body
    // passes it on.
    void before_open() override {
        fns_ = epsc_functions();
        scored_.clear();
    }
    void body(RunControl& ctl, const ChannelDrivers& drivers, const RunParams& p,
              CollectingReporter& rep) override {
        // Captures the reporter by reference, which holds because the callback is used for a run
        // inside body. The trace's list of values is left unnamed as it is not needed for the
        // line.
        auto on_started = [&rep](std::int64_t, double delay, std::vector<double>, std::int64_t n) {
            rep.info("delta-t " + fmt_g(delay * 1000) + " ms: " + std::to_string(n) + " ticks");
        };
        // Each score is stored as it is delivered, so a run that ends early keeps the delays
        // finished up to then.
        auto on_finished = [this](const DelayScore& score) { scored_.push_back(score); };
        run_epsc_ppf(ctl, drivers, p, rep, on_started, on_finished, fns_);
    }
    void after_run(CollectingReporter& rep) override {
        for (const auto& s : scored_) {
            // A score without an index has no PPF to print. It is skipped here and in sections,
            // but result_extras still lists it.
            if (!has_value(s, "index")) continue;
            rep.info("delta-t " + delay_ms(s) + " ms  A1 " + fmt_exp(get_double(s, "a1"), 4) + "  A2 " +
                     fmt_exp(get_double(s, "a2"), 4) + "  PPF " + fmt_fixed(get_double(s, "index"), 4) + "  [" +
                     get_string(s, "summary") + "]");
        }
    }
    std::string title() const override { return "EPSC / PPF"; }
    MetaSections sections() const override {
        // One item per delay: a delay given twice keeps its first place and
        // shows its later score.
        MetaItems items;
        // Delays of 10, 20 and 10 ms give two items: "delta-t 10 ms" first, holding the third
        // score, then "delta-t 20 ms". The key is the formatted text, so delays that format alike
        // count as one.
        for (const auto& s : scored_) {
            if (!has_value(s, "index")) continue;
            const std::string key = "delta-t " + delay_ms(s) + " ms";
            Record value = "PPF " + fmt_fixed(get_double(s, "index"), 4) + " (" + get_string(s, "summary") + ")";
            bool replaced = false;
            // A plain search keeps the items in the order they first appeared. Keys are unique in
            // the list, so at most one matches, and value is copied here because the move below is
            // for new keys.
            for (auto& item : items) {
                if (item.first == key) {
                    item.second = value;
                    replaced = true;
                }
            }
            if (!replaced) items.emplace_back(key, std::move(value));
        }
        return {MetaSection("Scored", items)};
    }
    // Unlike the section, this keeps the scores as delivered, repeats included: delays of 10, 20
    // and 10 ms give three entries.
    void result_extras(Record& obj) const override {
        Record list = Record::array();
        for (const auto& s : scored_) list.push_back(s);
        obj["scored"] = list;
    }

private:
    std::int64_t n_delays_ = 0;
    std::int64_t ticks_ = 1;
    EpscFunctions fns_;
    std::vector<DelayScore> scored_;
};

}  // namespace

// The command object holds the state of one invocation and lives until run_measure_command returns
// its exit status, so nothing carries over to a later call.
int cmd_fet(const Record& args, const std::string& swept, FetRunner runner, CliIo io) {
    FetCommand c(swept, runner);
    return run_measure_command(args, c, io);
}

int cmd_mem(const Record& args, const DefaultsTable& defaults, PulsedCheck check, PulsedRunner runner,
            CliIo io) {
    // The sub-command's name, which the parser stores under "cmd", becomes the run's title.
    MemCommand c(args.at("cmd").get<std::string>(), defaults, check, runner);
    return run_measure_command(args, c, io);
}

int cmd_sequence(const Record& args, CliIo io) {
    SequenceCommand c(args);
    return run_measure_command(args, c, io);
}

int cmd_epsc(const Record& args, CliIo io) {
    EpscCommand c;
    return run_measure_command(args, c, io);
}

}  // namespace tamso
