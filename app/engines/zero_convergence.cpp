/*
 * Takes timed current readings with every channel held at 0 V, fits a line to each channel's
 * recent ones and stops once all the lines are flat and well determined, or a deadline or an abort
 * comes first. The run configures the channels, then loops over passes: each good reading enters
 * its channel's window, the window is refitted, and the fits decide between settling, waiting and
 * giving up. Window, last value and fit sit in parallel vectors indexed by position in the channel
 * list, while results carry channel numbers. The re-zero goes out only after settling and before
 * the teardown, so the outputs are still on at 0 V when it happens. Settled, timed-out and aborted
 * runs, and errors thrown inside the loop, all pass through the same teardown.
 */
#include "engines/zero_convergence.hpp"

#include <algorithm>
#include <cmath>

#include "core/num_text.hpp"

namespace tamso {

using namespace zero_convergence;

namespace {

// Neumaier's compensated sum.
class Sum {
public:
    // Each step puts the low-order bits lost from s_ + x into c_, taking them from whichever
    // operand is smaller. Adding 1e16, 1 and -1e16 leaves s_ at 0 and c_ at 1, so value() is 1
    // where a plain sum gives 0. The parentheses matter: compiler options that let floating-point
    // sums be reordered would cancel the correction.
    void add(double x) {
        const double t = s_ + x;
        if (std::fabs(s_) >= std::fabs(x)) c_ += (s_ - t) + x;
        else c_ += (x - t) + s_;
        s_ = t;
    }
    double value() const { return s_ + c_; }

private:
    double s_ = 0.0;
    double c_ = 0.0;
};

const char* const REZERO_FAILED_LINE =
    "⚠ {ch}: the re-zero applied nothing ({why}) — this channel keeps its previous zero.";

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty.
std::string replace_all(std::string s, const std::string& what, const std::string& with) {
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
    return s;
}

}  // namespace

// ---- Statistics -----------------------------------------------------------------------

DriftFit drift_fit(const std::vector<double>& times, const std::vector<double>& values) {
    const std::size_t n = times.size();
    // The residual variance below divides by n - 2, so two points cannot give a standard error.
    if (n < 3) return NO_FIT;
    Sum st, sv;
    for (std::size_t k = 0; k < n; ++k) {
        st.add(times[k]);
        sv.add(values[k]);
    }
    const double tbar = st.value() / static_cast<double>(n);
    const double vbar = sv.value() / static_cast<double>(n);
    Sum sxx, sxy;
    for (std::size_t k = 0; k < n; ++k) {
        const double dt = times[k] - tbar;
        sxx.add(dt * dt);
        sxy.add(dt * (values[k] - vbar));
    }
    const double Sxx = sxx.value();
    // Written as a negated test so that a NaN spread also ends in the no-fit pair, not only a zero
    // one.
    if (!(Sxx > 0.0)) return NO_FIT;
    const double b = sxy.value() / Sxx;
    Sum sse;
    for (std::size_t k = 0; k < n; ++k) {
        const double r = (values[k] - vbar) - b * (times[k] - tbar);
        sse.add(r * r);
    }
    // Residual variance over n - 2 degrees of freedom, divided by the spread of the times, gives
    // the variance of the slope.
    const double s = std::sqrt(sse.value() / static_cast<double>(n - 2) / Sxx);
    // The fit works in nA per second; the factor 60 makes both numbers per minute. Times 0, 60,
    // 120 s with 0, 1, 2 nA give Sxx 7200 and a cross sum of 120, so b is 1/60 and the slope 1
    // nA/min with error 0.
    return {60.0 * b, 60.0 * s};
}

// The sign is dropped, so rising and falling drifts count alike: -0.6 nA/min over 50 s is 0.5 nA.
double moved_na(double rate_per_min) { return std::fabs(rate_per_min) * WINDOW_S / 60.0; }

// With the present constants the limits are a drift below 0.6 nA/min and a standard error below
// 0.9 nA/min. The infinite error of NO_FIT means undecided, so its slope of 0 must not pass for a
// flat zero.
bool is_settled(double slope_per_min, double stderr_per_min) {
    if (stderr_per_min == std::numeric_limits<double>::infinity()) return false;
    return moved_na(slope_per_min) < SETTLE_BAND_NA && moved_na(stderr_per_min) < SETTLE_ERR_BAND_NA;
}

// ---- Outcome --------------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& FAIL_MESSAGES() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"warmup", "Still warming up — the zero is drifting steadily. Wait a moment and try again."},
        {"noise", "The zero is too unsettled to fit — check the cabling and contacts."},
        {"dut_current",
         "Current is flowing at 0 V — turn the device OFF and retry. Leave the probe down: the zero "
         "has to be taken in the fixture the measurement will use."},
        {"timeout", "Did not settle in time — proceeding with the last value."},
        {"skipped", "Zero cal skipped — proceeding with the last value."},
    };
    return table;
}

std::optional<std::string> fail_message(const std::string& reason) {
    for (const auto& [key, text] : FAIL_MESSAGES())
        if (key == reason) return text;
    return std::nullopt;
}

std::vector<std::pair<int, std::string>> rezero_failures(const ZeroResult& r) {
    std::vector<std::pair<int, std::string>> out;
    // A run that did not converge never attempted a re-zero, so there is nothing to warn about.
    if (!r.converged) return out;
    for (const auto& [ch, value] : r.captured)
        if (const auto* why = std::get_if<std::string>(&value)) out.emplace_back(ch, *why);
    return out;
}

std::string rezero_failure_template() { return REZERO_FAILED_LINE; }

std::string rezero_failure_line(int ch, const std::string& reason) {
    // {ch} is filled before {why}, so a reason that happens to contain "{ch}" is left as it is.
    return replace_all(replace_all(REZERO_FAILED_LINE, "{ch}", ch_name(ch)), "{why}", reason);
}

// Rounding goes through the decimal text and back, which avoids the error that scaling by a power
// of ten would add. NaN and infinities come back unchanged, as does a value whose text cannot be
// parsed.
double round_half_even(double v, int decimals) {
    if (!std::isfinite(v)) return v;
    return parse_number(fmt_fixed(v, decimals)).value_or(v);
}

std::vector<std::pair<int, Captured>> capture_zero(const DriverList& chans) {
    std::vector<std::pair<int, Captured>> out;
    for (const auto& d : chans) {
        RezeroResult r;
        // The guard sits inside the loop so that one channel's error does not keep the later ones
        // from their re-zero.
        try {
            r = d->rezero();
        } catch (...) {
            r = {std::nullopt, std::string("error")};
        }
        // An applied value wins over any reason; with neither, the entry reads "error", so each
        // channel gets exactly one entry.
        if (r.applied_na) out.emplace_back(d->ch(), *r.applied_na);
        else out.emplace_back(d->ch(), r.reason.value_or("error"));
    }
    return out;
}

// The order of the tests decides the answer. One last reading beyond 10 nA on any channel outranks
// all the fits; after that the first channel whose fit is unsettled names the reason. A slope of
// 1.2 with an error of 0.3 nA/min moves 1.0 and 0.25 nA per window, which is "warmup"; an error of
// 1.2 moves 1.0 nA and is "noise" whatever the slope.
std::string classify_zero(const ZeroLast& last, const ZeroFits& fit) {
    for (const auto& v : last)
        if (v && std::fabs(*v) > ABS_LIMIT_NA) return "dut_current";
    for (const auto& f : fit) {
        // An undecided fit says nothing about the cause, so the next channel is asked; if no
        // channel decides, the answer is "timeout".
        if (f.stderr_ == std::numeric_limits<double>::infinity()) continue;
        const double ms = moved_na(f.slope), me = moved_na(f.stderr_);
        if (ms >= SETTLE_BAND_NA && me < SETTLE_ERR_BAND_NA) return "warmup";
        if (me >= SETTLE_ERR_BAND_NA) return "noise";
    }
    return "timeout";
}

std::string zero_progress_line(double elapsed, const std::vector<int>& channels,
                               const ZeroLast& last, const ZeroFits& fit) {
    std::string pieces;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // A position beyond the end of last or fit is shown as a dash, so shorter vectors are
        // accepted.
        const auto& v = i < last.size() ? last[i] : std::optional<double>{};
        const DriftFit f = i < fit.size() ? fit[i] : NO_FIT;
        std::string zero = v ? fmt_fixed(*v, 3, true) + "nA" : std::string("—");
        std::string rate = f.stderr_ == std::numeric_limits<double>::infinity()
                               ? std::string("—")
                               : fmt_fixed(f.slope, 2, true) + "±" + fmt_fixed(f.stderr_, 2) + "nA/min";
        if (!pieces.empty()) pieces += " | ";
        pieces += ch_name(channels[i]) + " " + zero + " drift " + rate;
    }
    const auto whole = static_cast<long long>(std::trunc(elapsed));
    return "  zero settling " + std::to_string(whole) + "s: " + pieces;
}

ZeroResult zero_result(bool converged, std::int64_t it, double dur, const ZeroLast& last,
                       std::optional<std::string> reason, std::vector<std::pair<int, Captured>> applied,
                       std::vector<std::pair<int, double>> settled, std::int64_t n_averaged) {
    // The baseline is the largest magnitude over the channels, so its sign is lost: means of -0.8
    // and 0.3 nA give 0.8. The window means are preferred; the last readings serve only when there
    // are none, and with no reading at all it is 0.
    std::optional<double> peak;
    auto consider = [&](double v) {
        if (!peak || std::fabs(v) > *peak) peak = std::fabs(v);
    };
    if (!settled.empty()) {
        for (const auto& [ch, v] : settled) consider(v);
    } else {
        for (const auto& v : last)
            if (v) consider(*v);
    }
    ZeroResult r;
    r.converged = converged;
    r.iterations = it;
    r.duration_s = round_half_even(dur, 1);
    r.baseline_nA = peak ? round_half_even(*peak, 3) : 0.0;
    for (const auto& [ch, v] : settled) r.settled_nA.emplace_back(ch, round_half_even(v, 4));
    r.n_averaged = n_averaged;
    r.captured = std::move(applied);
    // A reason passed along with a converged run is dropped, so fail_reason is set only on
    // failure.
    if (!converged) r.fail_reason = std::move(reason);
    return r;
}

// ---- The watch ------------------------------------------------------------------------------

void push_zero_reading(ZeroWindow& w, double t, double value) {
    w.emplace_back(t, value);
    std::size_t drop = 0;
    while (w.size() - drop > MIN_SAMPLES && t - w[drop].first > WINDOW_S) ++drop;
    // The count is found first and the front erased in one go. At readings 2 s apart the window
    // levels off at 26, spanning 50 s; at 4 s apart the floor of 20 holds instead and the window
    // spans 76 s.
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The end is fixed on the clock, not by counting steps, so slow msleep calls do not add up; the
// wait can overrun by about one step.
void interruptible_sleep(RunControlBase& ctl, const std::function<double()>& clock, double seconds) {
    if (!(seconds > 0.0)) return;
    const double end = clock() + seconds;
    while (clock() < end) {
        if (ctl.aborted()) return;
        ctl.msleep(50);
    }
}

namespace {

// What a channel held before the run. The range read tells automatic
// ranging (read, no value) from a read that failed (not read).
struct Saved {
    bool range_read = false;
    std::optional<double> range;
    std::optional<double> nplc;
};

// Every output off first (the instrument refuses range and NPLC changes while
// either output is on), then each saved range and NPLC back; each action on
// its own guard.
void teardown(const DriverList& chans, const std::vector<Saved>& saved, const ZeroWatchIo& io) {
    // Listeners are told before the first command goes out.
    if (io.before_teardown) io.before_teardown();
    for (const auto& d : chans) {
        try {
            d->output_off();
        } catch (...) {
        }
    }
    for (std::size_t i = 0; i < chans.size(); ++i) {
        // A range that was read but holds no value is still sent, which puts automatic ranging
        // back; one that was never read is left alone.
        if (saved[i].range_read) {
            try {
                chans[i]->set_current_sense_range(saved[i].range);
            } catch (...) {
            }
        }
        if (saved[i].nplc) {
            try {
                chans[i]->set_nplc(*saved[i].nplc);
            } catch (...) {
            }
        }
    }
}

}  // namespace

ZeroResult run_zero_convergence(const DriverList& chans, RunControlBase& ctl, const ZeroWatchIo& io) {
    // With no channels nothing has been touched, so this exit needs no teardown and calls no
    // callback.
    if (chans.empty()) return zero_result(false, 0, 0.0, {}, std::string("skipped"));
    const std::size_t n = chans.size();
    std::vector<int> numbers;
    for (const auto& d : chans) numbers.push_back(d->ch());

    // Preparation: every channel's range and NPLC while all outputs are still
    // off, then 0 V and output on. The first failed command ends the run.
    std::vector<Saved> saved(n);
    // step and at live outside the try so that the handler can name the failing command and
    // channel.
    std::string step;
    std::size_t at = 0;
    try {
        for (at = 0; at < n; ++at) {
            DriverVSMU& d = *chans[at];
            // The old settings must be read before they are overwritten below. A failed read does
            // not stop the run; that setting is just not put back.
            try {
                saved[at].range = d.get_current_sense_range();
                saved[at].range_read = true;
            } catch (...) {
            }
            try {
                saved[at].nplc = d.get_nplc();
            } catch (...) {
            }
            step = "setting the 1 µA range";
            d.set_current_sense_range(SENSE_RANGE_A);
            step = "setting NPLC " + fmt_g(SAMPLE_NPLC);
            d.set_nplc(SAMPLE_NPLC);
        }
        // A separate loop, because switching on the first channel would make the instrument refuse
        // the range and NPLC of the next.
        for (at = 0; at < n; ++at) {
            DriverVSMU& d = *chans[at];
            // The set-point goes to 0 V before the output is switched on, so the output does not
            // come up at an earlier voltage.
            step = "setting 0 V";
            d.set_voltage(0.0);
            step = "turning the output on";
            d.output_on();
        }
    } catch (const std::exception& e) {
        // The teardown comes before the message, which tells the operator that the outputs are
        // off.
        teardown(chans, saved, io);
        if (io.on_failure)
            io.on_failure("Zero convergence not started: " + ch_name(numbers[at]) + " failed " + step +
                          " (" + error_text(e) + "); every output is off.");
        return zero_result(false, 0, 0.0, ZeroLast(n), std::string("skipped"));
    }

    // A pause and one discarded reading per channel come before the time origin, so neither enters
    // a window nor counts towards the deadline. An error here is ignored.
    ctl.msleep(400);
    for (const auto& d : chans) {
        try {
            d->measure_current();
        } catch (...) {
        }
    }

    const double t0 = io.clock();
    std::vector<ZeroWindow> hist(n);
    ZeroLast last(n);
    ZeroFits fit(n, NO_FIT);
    std::int64_t it = 0;
    bool extended = false;
    double timeout = TIMEOUT_S;
    double next_log = 0.0;
    std::optional<ZeroResult> result;

    try {
        while (!ctl.aborted()) {
            ++it;
            for (std::size_t i = 0; i < n; ++i) {
                // An abort stops further readings, but the rest of the pass still runs with the
                // values it has.
                if (ctl.aborted()) break;
                double value;
                try {
                    const double amps = chans[i]->measure_current();
                    // The firmware's missing-reading value is no zero: a failed read.
                    if (is_scpi_nan(amps)) continue;
                    value = amps * 1e9;
                } catch (...) {
                    // A failed read leaves the channel's last value, window and fit as they were,
                    // and the deadline still bounds the run if reads keep failing.
                    continue;
                }
                // Each reading gets its own time, taken after the measurement, because the
                // channels are read one after another.
                const double t = io.clock() - t0;
                last[i] = value;
                auto& w = hist[i];
                push_zero_reading(w, t, value);
                // Once a window has reached MIN_SAMPLES it never shrinks below it, so a channel
                // that has a fit keeps having one.
                if (w.size() >= MIN_SAMPLES) {
                    std::vector<double> ts, vs;
                    for (const auto& [tt, vv] : w) {
                        ts.push_back(tt);
                        vs.push_back(vv);
                    }
                    fit[i] = drift_fit(ts, vs);
                } else {
                    fit[i] = NO_FIT;
                }
            }

            const double elapsed = io.clock() - t0;
            if (io.on_tick) io.on_tick(static_cast<std::int64_t>(elapsed), it);
            if (io.on_sample) {
                ZeroSample s;
                s.elapsed = elapsed;
                s.iteration = it;
                for (std::size_t i = 0; i < n; ++i)
                    s.channels.push_back({numbers[i], last[i], fit[i].slope, fit[i].stderr_,
                                          is_settled(fit[i].slope, fit[i].stderr_)});
                io.on_sample(s);
            }
            if (elapsed >= next_log) {
                if (io.on_progress) io.on_progress(zero_progress_line(elapsed, numbers, last, fit));
                // Stepping from the previous mark keeps the log on a fixed grid: a line written at
                // 16 s is followed by one due at 30 s, not 31 s.
                next_log += LOG_INTERVAL_S;
            }

            // All channels must pass all three tests in the same pass. Passes are at least 2 s
            // apart, so the twentieth reading cannot come before about 38 s, later than the
            // minimum duration.
            bool settled = elapsed >= MIN_DURATION_S;
            for (std::size_t i = 0; settled && i < n; ++i) settled = hist[i].size() >= MIN_SAMPLES;
            for (std::size_t i = 0; settled && i < n; ++i) settled = is_settled(fit[i].slope, fit[i].stderr_);
            if (settled) {
                // The reported zero is the mean of the window, which scatters less than the last
                // reading.
                std::vector<std::pair<int, double>> means;
                for (std::size_t i = 0; i < n; ++i) {
                    if (hist[i].empty()) continue;
                    double sum = 0.0;
                    for (const auto& [tt, vv] : hist[i]) sum += vv;
                    means.emplace_back(numbers[i], sum / static_cast<double>(hist[i].size()));
                }
                auto applied = capture_zero(chans);
                // n_averaged is the window length of the first channel; others can differ after
                // failed reads.
                result = zero_result(true, it, elapsed, last, std::nullopt, std::move(applied),
                                     std::move(means), static_cast<std::int64_t>(hist[0].size()));
                break;
            }

            // Tested after settling, so a pass that settles past the deadline still counts as
            // converged.
            if (elapsed > timeout) {
                std::string reason = classify_zero(last, fit);
                // A steady drift may still flatten out, so it earns one extension, from 300 to 360
                // s. The other reasons, or a second "warmup", end the run.
                if (reason == "warmup" && !extended) {
                    extended = true;
                    timeout += EXTEND_ONCE_S;
                } else {
                    result = zero_result(false, it, elapsed, last, reason);
                    break;
                }
            }

            // Counts only the time since elapsed was taken, that is the callbacks and tests, not
            // the readings before it. With 0.1 s spent the wait is 1.9 s, and the readings' own
            // time adds to the spacing of the passes.
            const double spent = (io.clock() - t0) - elapsed;
            interruptible_sleep(ctl, io.clock, std::max(0.0, SAMPLE_PERIOD_S - spent));
        }
        // The loop ends without a result only on an abort, which is reported as "skipped" with the
        // last readings.
        if (!result) result = zero_result(false, it, io.clock() - t0, last, std::string("skipped"));
    } catch (...) {
        // An error from a callback, for example, must not leave the outputs on, so the teardown
        // runs before it is passed on.
        teardown(chans, saved, io);
        throw;
    }
    teardown(chans, saved, io);
    return *result;
}

}  // namespace tamso
