/*
 * Waits, discards warm-up readings, empties the firmware error queue and compares each channel
 * with its commanded voltage, around the points of a measurement run. The waits look at the run's
 * abort state between sleeps or readings. clear_stale_errors drains the queue before a run and
 * report_run_errors drains it at the end, both through drain_queue. Errors that
 * missing_reading_text reads in between go back to the session, so the closing drain can still
 * report them. The fixed head and tail of that report let run_error_entries parse the entries back
 * out of the text.
 */
#include "framework/point_aids.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "framework/measure_core.hpp"

namespace tamso {

// ---- Settling, soak, priming, error drain -------------------------------------------------------

double settle_point(RunControlBase& ctl, std::optional<double> ms) {
    // Written as !(x > 0) so that NaN also returns at once; x <= 0 would let it through to the
    // loop.
    if (!ms || !(*ms > 0)) return 0.0;
    const double start = wait_clock_s();
    const double end = start + *ms / 1000.0;
    while (true) {
        // Taken afresh from the clock on each pass, so a sleep that runs long shortens the later
        // ones instead of adding to the dwell.
        const double remaining = (end - wait_clock_s()) * 1000.0;
        if (remaining <= 0) break;
        if (ctl.aborted()) break;
        // With 45.7 ms left and exact sleeps, the chunks are 20, 20, 5 and 1 ms. The lower bound
        // of 1 keeps the floor from giving a zero sleep that would spin, at the price of
        // overshooting by a fraction of a millisecond.
        ctl.msleep(std::floor(std::min(20.0, std::max(1.0, remaining))));
    }
    return (wait_clock_s() - start) * 1000.0;
}

// The budget is tested only before each wait, so the last pass can exceed max_ms by one settle
// time and one reading.
std::pair<double, std::int64_t> soak_until_stable(RunControlBase& ctl, const DriverPtr& driver,
                                                  double settle_ms, double abs_tol, double rel_tol,
                                                  std::int64_t stable_reads, double max_ms) {
    if (!driver) return {0.0, 0};
    const double start = wait_clock_s();
    std::optional<double> prev;
    std::int64_t consec = 0;
    std::int64_t reads = 0;
    while ((wait_clock_s() - start) * 1000.0 < max_ms) {
        if (ctl.aborted()) break;
        ctl.msleep(settle_ms);
        if (ctl.aborted()) break;  // a stop during the wait asks for no reading
        double i = 0.0;
        try {
            i = driver->read_iv().second;
        } catch (const std::exception&) {
            break;  // not counted
        }
        // Counted before the missing-value test, so a missing reading is in the returned count
        // while a failed one is not.
        reads += 1;
        if (std::fabs(i) > 1e30) break;  // the firmware's missing-reading value
        // The first reading has nothing to be compared with, so the default of 3 stable
        // differences takes at least 4 readings, about 100 ms at 25 ms each.
        if (prev) {
            // With the defaults, 1 µA allows a step of 2e-8 A by the relative term; below 2.5e-8 A
            // the absolute 5e-10 A takes over, so noise near zero current cannot hold the soak
            // until its budget ends.
            const double tol = std::max(abs_tol, rel_tol * std::fabs(i));
            if (std::fabs(i - *prev) <= tol) {
                consec += 1;
                if (consec >= stable_reads) break;
            } else {
                // One larger step restarts the count: the stable differences must follow each
                // other without a break.
                consec = 0;
            }
        }
        // The comparison is with the neighbouring reading, not with the start of the stable
        // stretch, so a slow drift within the tolerance per step counts as stable.
        prev = i;
    }
    return {(wait_clock_s() - start) * 1000.0, reads};
}

void prime_reads(RunControlBase& ctl, const DriverList& drivers, double settle_ms,
                 std::int64_t n) {
    // The wait comes first and happens even for an empty list or n of 0.
    ctl.msleep(settle_ms);
    for (std::int64_t pass = 0; pass < n; ++pass) {
        for (const auto& d : drivers) {
            if (!d) continue;
            // The readings are thrown away: a stopped run does not ask for them.
            if (ctl.aborted()) return;
            try {
                (void)d->read_iv();
            } catch (const std::exception&) {
                // The turn-on transient is being thrown away anyway.
            }
        }
    }
}

void prime_reads(RunControlBase& ctl, const ChannelDrivers& drivers, double settle_ms,
                 std::int64_t n) {
    // Building a DriverList selects the first overload; a call with the original argument would
    // recurse.
    prime_reads(ctl, DriverList(drivers.begin(), drivers.end()), settle_ms, n);
}

void prime_reads(RunControlBase& ctl, std::initializer_list<DriverPtr> drivers, double settle_ms,
                 std::int64_t n) {
    prime_reads(ctl, DriverList(drivers), settle_ms, n);
}

namespace {

// The drain of drain_errors; `closing`: a run's closing drain, which asks
// nothing of a unit whose latest query went unanswered (each question would
// wait out its own time-out), and takes only what was read ahead of it.
RunErrors drain_queue(const DriverPtr& driver, std::int64_t limit, bool closing) {
    // Declared outside the try block, so entries read before a query fails are still returned.
    RunErrors out;
    if (!driver) return out;
    // May be null, so each use below tests it first.
    TamsoSession* session = driver->session_ptr().get();
    const auto unread = [&out](UnreadWhy why) {
        out.unread = true;
        out.why = why;
    };
    try {
        // Reaching the limit ends the drain without setting unread, even if further entries remain
        // queued.
        for (std::int64_t k = 0; k < limit; ++k) {
            std::string reply;
            if (closing && session && session->last_query_timed_out()) {
                const auto held = session->take_held_error();
                if (!held) {
                    // An entry held from an earlier read is used up before the queue is called
                    // unread. last_query_sent then separates a question that got no answer from
                    // one that never went out.
                    unread(session->last_query_sent() ? UnreadWhy::unanswered : UnreadWhy::out_of_step);
                    break;
                }
                reply = *held;
            } else {
                reply = driver->get_last_error();
            }
            if (reply.empty() || reply.rfind("E000", 0) == 0) break;
            out.entries.push_back(std::move(reply));
        }
    } catch (const QueryInterrupted&) {
        // Refused or cut by the run's stop: what else the queue holds is not known.
        // (A question the stop cut went out: its command is on the wire.)
        const bool refused = !session || session->last_query_refused() || !session->last_query_sent();
        // Without a session there is no sign that the question went out, so the reason given is
        // stopped.
        unread(refused ? UnreadWhy::stopped : UnreadWhy::cut);
    } catch (const TimeoutError&) {
        // Unanswered, or not asked at all while the session was out of step.
        if (session && !session->changed_identity().empty())
            unread(UnreadWhy::identity_changed);
        else
            unread(session && !session->last_query_sent() ? UnreadWhy::out_of_step : UnreadWhy::unanswered);
    } catch (const std::exception&) {
        // Best-effort: failing to read the queue must not stop a measurement.
    }
    return out;
}

}  // namespace

RunErrors drain_run_errors(const DriverPtr& driver, std::int64_t limit) { return drain_queue(driver, limit, true); }

std::vector<std::string> drain_errors(const DriverPtr& driver, std::int64_t limit) {
    // The unread flag is dropped here: an empty result means either an empty queue or one that
    // could not be read.
    return drain_queue(driver, limit, false).entries;
}

std::string missing_reading_text(DriverVSMU& driver, const std::string& where, const std::string& trip_tail) {
    std::vector<std::string> seen;
    // Set only by an end marker. Sixteen entries without one leave it false, just as an exception
    // does, and the text then says auto-OFF.
    bool read_whole = false;
    try {
        for (int k = 0; k < 16; ++k) {
            std::string reply = driver.get_last_error(TEARDOWN_SILENT_TIMEOUT_S);
            if (reply.empty() || reply.rfind("E000", 0) == 0) {
                read_whole = true;
                break;
            }
            seen.push_back(std::move(reply));
        }
    } catch (const std::exception&) {
        // Unreadable: the trip is the cautious reading of a missing value.
    }
    // Must run before the list is moved into the session below, since a moved-from vector can no
    // longer be relied on to hold the entries.
    const bool tripped = std::any_of(seen.begin(), seen.end(), [](const std::string& e) {
        return e.rfind("E402", 0) == 0 || e.rfind("E403", 0) == 0;
    });
    driver.sess().hold_errors(std::move(seen));
    if (tripped || !read_whole) return "Output auto-OFF " + where + trip_tail;
    return "Reading over range " + where +
           " — no firmware safety trip (E402/E403) is queued. Choose a larger range or AUTO and retry.";
}

namespace detail {

std::string unread_errors_text(const std::string& what, UnreadWhy why) {
    std::string happened;
    // There is no default label, so compilers that check enum switches can point out a reason
    // added without a text.
    switch (why) {
        case UnreadWhy::out_of_step:
            happened = "it was not asked, the instrument being out of step (a reply it owed had not come)";
            break;
        case UnreadWhy::stopped: happened = "it was not asked, the stop letting no further question go out"; break;
        case UnreadWhy::identity_changed:
            happened = "it was not asked, the instrument answering with another identity than its own";
            break;
        case UnreadWhy::cut: happened = "the stop ended its question before an answer came within its time"; break;
        case UnreadWhy::unanswered:
        case UnreadWhy::none: happened = "the instrument did not answer within its time"; break;
    }
    return "Firmware error queue not read at the end of the " + what + ": " + happened +
           ", so any error(s) it queued are not reported.";
}

std::string cleared_text(const std::vector<std::string>& entries, const std::string& what) {
    std::string joined;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) joined += "; ";
        joined += entries[k];
    }
    return "Cleared " + std::to_string(entries.size()) + " stale firmware error(s) from before the " + what +
           ": " + joined;
}

std::string listed_text(const std::string& header, const std::vector<std::string>& entries) {
    std::string out = header;
    // run_error_entries looks for this same line break and two-space indent, so the two must
    // change together.
    for (const auto& e : entries) out += "\n  " + e;
    return out;
}

}  // namespace detail

void clear_stale_errors(const DriverPtr& driver, Reporter& rep, const std::string& what) {
    // This drain still asks after an earlier time-out, unlike the closing one, and a queue it
    // cannot read passes without a message.
    const auto stale = drain_errors(driver);
    if (!stale.empty()) rep.info(detail::cleared_text(stale, what));
}

namespace {
// Shared by the writer, report_drained_errors, and the parser, run_error_entries. Rewording
// through these constants keeps both in step; a message saved with older wording would no longer
// be recognised.
const std::string RUN_ERRORS_HEAD = "Firmware reported error(s) during the ";
const std::string RUN_ERRORS_TAIL = " — some points may be invalid";
}  // namespace

void report_run_errors(const DriverPtr& driver, Reporter& rep, const std::string& what) {
    report_drained_errors(drain_run_errors(driver), rep, what);
}

void report_drained_errors(const RunErrors& errs, Reporter& rep, const std::string& what) {
    // Both messages can go out for one drain: the entries read before the unit fell silent, then
    // the notice that the rest is unknown.
    if (!errs.entries.empty())
        rep.error(detail::listed_text(RUN_ERRORS_HEAD + what + RUN_ERRORS_TAIL + ":", errs.entries));
    if (errs.unread) rep.info(detail::unread_errors_text(what, errs.why));
}

std::vector<std::string> run_error_entries(const std::string& message) {
    std::vector<std::string> entries;
    if (message.rfind(RUN_ERRORS_HEAD, 0) != 0) return entries;
    const std::size_t head_end = message.find('\n');
    if (head_end == std::string::npos) return entries;
    const std::string end = RUN_ERRORS_TAIL + ":";
    // The size test comes first because head_end - end.size() is unsigned: it would wrap for a
    // short header and make compare throw.
    if (head_end < end.size() || message.compare(head_end - end.size(), end.size(), end) != 0) return entries;
    const std::string indent = "\n  ";
    // Each pass starts at a line break. For a header followed by "\n  a\n  b" it yields a, then b.
    // A line without the indent ends the parse, so an entry containing its own line break is cut
    // there.
    for (std::size_t at = head_end; at != std::string::npos && message.compare(at, indent.size(), indent) == 0;) {
        const std::size_t from = at + indent.size();
        const std::size_t next = message.find('\n', from);
        entries.push_back(message.substr(from, next == std::string::npos ? std::string::npos : next - from));
        at = next;
    }
    return entries;
}

std::optional<std::string> run_errors_note(const std::vector<std::string>& entries) {
    if (entries.empty()) return std::nullopt;
    std::string codes;
    // "E402,x" and "E403,y" give "E402, E403". An entry without a comma is taken whole, and
    // repeated codes stay repeated.
    for (const auto& e : entries) codes += (codes.empty() ? "" : ", ") + e.substr(0, e.find(','));
    return codes + RUN_ERRORS_TAIL;
}

// ---- FollowTracker -------------------------------------------------------------------------------

std::optional<std::string> FollowTracker::note(const std::string& label, double v_set,
                                               double v_mon, std::optional<double> i_meas) {
    auto w = std::find_if(watches.begin(), watches.end(),
                          [&](const FollowWatch& x) { return x.label == label; });
    if (w == watches.end()) {
        watches.emplace_back(label);
        // Taken again after the insertion, which may reallocate the vector and invalidate the
        // iterator from find_if.
        w = watches.end() - 1;
    }
    // The last monitored voltage of each other channel, which may stem from an earlier point than
    // this one. It is empty while only one channel has been noted.
    Potentials others;
    for (const auto& [k, v] : latest_v)
        if (k != label) others.emplace_back(k, v);
    auto lv = std::find_if(latest_v.begin(), latest_v.end(),
                           [&](const auto& x) { return x.first == label; });
    if (lv == latest_v.end())
        latest_v.emplace_back(label, v_mon);
    else
        lv->second = v_mon;
    auto pw = std::find_if(power.begin(), power.end(),
                           [&](const PowerWatch& x) { return x.label == label; });
    if (pw == power.end()) {
        power.emplace_back(label);
        pw = power.end() - 1;
    }
    // Runs before the follow check, whose early return would otherwise drop the power line of the
    // very point that warns.
    if (auto line = pw->observe(v_set, v_mon, i_meas, others)) _infos.push_back(std::move(*line));
    if (w->note(v_set, v_mon, i_meas)) return w->warning();
    return std::nullopt;
}

std::vector<std::string> FollowTracker::observations() {
    std::vector<std::string> out;
    // The swap hands the lines over and leaves the queue empty in one step, without copying
    // strings.
    out.swap(_infos);
    return out;
}

std::string FollowTracker::summary() const { return summarize(watches); }

// The pointer leads into the watches vector: a later note() with a new label can reallocate it, so
// it should not be kept across calls. An unknown label gives null.
const FollowWatch* FollowTracker::watch(const std::string& label) const {
    for (const auto& w : watches)
        if (w.label == label) return &w;
    return nullptr;
}

}  // namespace tamso
