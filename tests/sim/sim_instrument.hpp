// The simulated instrument: a fake firmware behind a pseudo-terminal that
// speaks the instrument's line protocol, with device models on its two
// channels and fault modes. Tests open port() through the real session and
// serial layer.
//
// The firmware thread reads line-feed-terminated commands from the master
// side, handles them one at a time in arrival order, answers each query with
// exactly one line and writes nothing for other commands. Readings take no
// real time unless set_emulate_timing(true) is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamso::sim {

// The firmware's missing-reading value.
inline constexpr double SIM_NAN = 9.91e37;

// What a channel of the simulated instrument is driving at one moment.
struct ChannelState {
    bool output_on = false;
    double v_set = 0.0;        // commanded voltage
    double compliance = 0.025; // positive limit, A
    std::optional<double> neg_compliance;  // negative limit magnitude; none = symmetric
    // Added fields (the firmware's per-channel settings).
    std::optional<double> sense_range;     // none = auto range
    double nplc = 1.0;
    double cc_offset = 0.0;
    std::string compliance_mode = "SOFT";  // "HW" or "SOFT"
    bool tripped = false;                  // the firmware's own safety turned the output off
    int compliance_state = 0;              // 0 none, 1 hardware clamp, 2 software ceiling
    std::optional<double> ceiling;         // software ceiling standing, V
};

// The instrument-wide settings, for assertions.
struct InstrumentState {
    bool autozero = true;
    double autozero_nplc = 0.1;
    int line_hz = 50;                   // survives power cycles
    std::string output_off_mode = "OPEN";  // survives power cycles
    bool saturation_enabled = true;
    int saturation_limit = 5;
    bool opa_protection = false;
    double cal_nplc = 1.0;
    std::optional<std::int64_t> cal_done_ms;  // none: never calibrated
    bool cal_running = false;
};

// A device connected between the two channels and ground. The firmware asks
// it for each channel's current at the voltages the channels apply, and tells
// it how time passes so that stateful devices (a memristor) can evolve.
// Calls come from the firmware thread, one at a time.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // Current into channel `ch` (1 or 2) in amperes, before the compliance clamp,
    // given both channels' applied voltages (0 V for an off channel unless the
    // model says otherwise).
    virtual double current(int ch, double v1, double v2) = 0;
    // Open-circuit voltage seen by channel `ch` at 0 A (the zero-current
    // search's answer), given the other channel's voltage; none when the node
    // is open (no defined voltage).
    virtual std::optional<double> open_circuit_voltage(int ch, double v1, double v2) {
        (void)ch; (void)v1; (void)v2; return 0.0;
    }
    // Time passes with these voltages applied (stateful devices update here).
    virtual void advance(double dt_s, double v1, double v2) { (void)dt_s; (void)v1; (void)v2; }
};

class SimInstrument {
public:
    SimInstrument();
    ~SimInstrument();
    SimInstrument(const SimInstrument&) = delete;
    SimInstrument& operator=(const SimInstrument&) = delete;

    // The device path tests open (the pseudo-terminal's slave side).
    std::string port() const;

    // The device on the channels (default: a 1 kΩ resistor from each channel to ground).
    void set_model(std::shared_ptr<DeviceModel> model);

    // Every command line received, in order, without its line feed.
    std::vector<std::string> commands() const;
    void clear_commands();
    // Whether received lines are kept for commands() and the waits on them
    // (on at first). Off, the list is emptied and stays so: an in-process
    // memory benchmark then counts nothing of the instrument's own log.
    void keep_commands(bool on);
    // Runs the instrument's own thread at the lowest priority from now on.
    // A real instrument takes none of the host's processor; this one runs on
    // it, and on a machine with more runnable threads than processors each
    // line a host thread writes wakes it, and it may take the processor
    // from the very thread that wrote. A timing benchmark that measures the
    // host's pulses, not this stand-in's, calls this so that the stand-in
    // waits for the host instead. False where the system refused.
    bool yield_to_host();
    // One handled line and what the firmware did with it: the reply it sent
    // (none for a write, or for a query the silent firmware left
    // unanswered), when the line arrived, when the firmware handled it
    // (later while it was busy) and when the reply went out (it is busy in
    // between). Kept and cleared with commands().
    struct Exchange {
        std::string command;
        std::optional<std::string> reply;
        std::chrono::steady_clock::time_point received_at;
        std::chrono::steady_clock::time_point handled_at;
        std::chrono::steady_clock::time_point replied_at;
    };
    std::vector<Exchange> exchanges() const;
    // Waits until a received line equal to `command` has been handled by the
    // firmware (its effect applied, its reply queued). True when it has.
    bool wait_for_command(const std::string& command, double timeout_s = 5.0) const;
    // Waits until at least `n` lines received since the last clear_commands
    // have been handled. True when they have.
    bool wait_for_count(std::size_t n, double timeout_s = 5.0) const;

    // Scripted replies: the next command equal to `command` is answered with
    // `reply` (a line without its line feed; several lines may be given with
    // "\n" between them) instead of the firmware's own answer. One-shot, in order.
    // The firmware does not act on a scripted command (no state change, no
    // error entry); a scripted reply to a write makes the write answer.
    void script_reply(const std::string& command, const std::string& reply);

    // Fault modes.
    void set_silent(bool silent);            // stops answering queries (writes still act)
    // Waits until at least `n` queries have been handled and left unanswered
    // since the firmware last went silent. True when they have.
    bool wait_for_unanswered(std::size_t n, double timeout_s = 5.0) const;
    // After `readings` more readings (zero-current searches included) of
    // either channel answered normally, the firmware goes silent as
    // set_silent(true) makes it, in the same step: a run cannot end, however
    // fast it goes, before a query of it goes unanswered. A negative count
    // ends the countdown.
    void silent_after(int readings);
    // The firmware goes silent as set_silent(true) makes it when the next
    // command beginning with `command_prefix` arrives: that command, a query,
    // is the first left unanswered. One-shot.
    void silent_from(const std::string& command_prefix);
    void set_reply_delay(double seconds);    // answers late (the firmware is busy meanwhile)
    // Answers late and in order, each reply held a time drawn anew from
    // [lo_s, hi_s] by a generator seeded with `seed` (on top of
    // set_reply_delay's); hi_s 0 ends it.
    void set_reply_delay_between(double lo_s, double hi_s, unsigned seed = 1);
    // The reply to the next command beginning with `command_prefix` comes
    // `seconds` later than it would (the firmware is busy meanwhile). One-shot.
    void delay_reply_once(const std::string& command_prefix, double seconds);
    // The reply to the next command beginning with `command_prefix` is sent
    // a second time, `seconds` after the first. One-shot.
    void duplicate_reply_once(const std::string& command_prefix, double seconds);
    // The reply to the next command beginning with `command_prefix`, and
    // every reply after it, is held until release_held_replies() (the
    // firmware is busy meanwhile): a test can then act while the host is
    // sure to be waiting on that question, however late its own thread
    // runs. One-shot.
    void hold_reply_once(const std::string& command_prefix);
    // Whether a reply is being held.
    bool holding_reply() const;
    // Sends the held replies now, in order; later ones come as usual.
    void release_held_replies();
    void vanish();                           // the port disappears
    // The line speed in baud that the host last set on the port (the
    // master side of a pseudo-terminal sees the other end's settings); none
    // once the port has vanished or for a speed without a number here.
    std::optional<int> line_speed() const;
    // The port disappears once the command being answered now has had its
    // reply, whatever else the device model is waiting for; returns at once
    // (for a test that holds a reply inside the model and then lets it go).
    void vanish_after_this_reply();
    void send_raw(const std::string& bytes); // unsolicited bytes on the line
    // One unsolicited line ("# ..." for a progress line); a line feed is added.
    void send_line(const std::string& line);
    // After `readings` more readings of channel `ch` (":READ", ":MEAS...:CURR?",
    // ":MEAS...:VOLT?", ":MEAS...:VSEN?"; 0 = at once), the firmware's
    // saturation safety turns the output off (error E402); readings then
    // answer 9.91E+37 and a search answers OFF until the host turns the
    // output on again.
    void trip_after(int ch, int readings);
    // After `readings` more readings of channel `ch` answered normally (0 = at
    // once), its readings go over range: the current answers 9.91E+37 while
    // the output stays on and nothing is queued, as for a current beyond a
    // fixed sense range, until the host sets a sense range again. A negative
    // count ends it.
    void over_range_after(int ch, int readings);
    // Turns the channel's output off at once as the firmware's safety would
    // (entry `error_entry`, e.g. "E403,OPA fault: output off").
    void trip_now(int ch, const std::string& error_entry = "E402,ADC saturation: output off");
    // The channel's amplifier status flag (":SYST:OPA<N>:STAT?"). While the
    // protection is on, a raised flag trips the output (E403).
    void set_opa_fault(int ch, bool faulted);
    // DAC self-test: the status answers "FAIL,..." until `reconfigures_needed`
    // reconfigure commands have run (0: healthy; negative: never passes).
    void set_dac_fault(int reconfigures_needed);
    // Emulate the integration time of each reading (NPLC over the mains
    // frequency, plus the autozero's share when autozero is on). Off by default.
    void set_emulate_timing(bool on);
    // Readings (the zero-current search aside) take the time a calibrated
    // unit's take: five conversions with autozero, three without, of
    // NPLC·400 samples each (at least ten) at 400 samples a mains cycle,
    // plus 20 ms of settling with autozero (0.5 ms without); the search
    // keeps set_emulate_timing's time. NPLC 25 with autozero at 60 Hz is
    // 2.10 s a reading. Off by default; off also ends set_emulate_timing.
    void set_calibrated_timing(bool on);
    // While on, an output-off of channel `ch` leaves its output as it is
    // (its off switch is broken): the output stays on and ":OUTP<ch>?"
    // answers 1.
    void keep_output_on(int ch, bool on);
    // The full calibration's progress: `lines` "#" lines, `interval_s` apart,
    // then "*OPC?" answers "1". Default: 4 lines, 0.02 s apart.
    void set_cal_progress(int lines, double interval_s);
    // Marks the unit calibrated (":CAL:STAT?" "DONE,<ms>", ":CAL:DATA?" the table)
    // or never calibrated (none). Its uptime is then at least that.
    void set_cal_done(std::optional<std::int64_t> uptime_ms);
    // Outcome of the next zero refreshes of channel `ch`: an applied
    // correction in nA (default 0.012; answered "REZERO,OK,<na>"), or a guard
    // reject ("RATE", "ABS"; answered "REZERO,FAIL,<reason>"). With the
    // output off the refresh answers "REZERO,FAIL,OFF".
    void set_rezero_result(int ch, std::optional<double> applied_na,
                           const std::string& reject_reason = "");
    // Die temperature answered by ":SYST:TEMP?" (default 41.3 °C).
    void set_temperature(double celsius);
    // What the firmware answers to a query it does not know (after queueing
    // "E100,Unknown command"): by default nothing, as the real unit.
    void set_unknown_query_reply(std::optional<std::string> reply);
    // Power cycle: RAM settings back to their power-up values (compliance
    // mode SOFT, protection off, saturation limit 5, outputs off, offsets
    // cleared, error queue empty, never calibrated); the mains frequency and
    // the output-off mode persist.
    void power_cycle();

    // CPU seconds the firmware thread has used so far (for a benchmark that
    // runs two instruments in one process and counts each side's own cost).
    double cpu_seconds() const;

    // State, for assertions.
    ChannelState channel(int ch) const;
    InstrumentState instrument() const;
    std::vector<std::string> error_queue() const;
    void push_error(const std::string& entry);  // e.g. "E202,Compliance out of range"
    std::string idn() const;
    // The version field of the identity, e.g. "0.2.50" (written "v0.2.50").
    // Commands newer than the version are unknown to the firmware:
    // ":SYST:LFR" 0.2.27, ":SYST:OPA<N>:ENAB?" 0.2.34, ":SYST:DAC:STAT" 0.2.37,
    // ":SOUR<N>:CURR:MODE", ":STAT:COMP<N>?", ":SOUR<N>:VOLT:CEIL?" 0.2.47,
    // ":OUTP:SMOD" 0.2.48, ":MEAS<N>:VSEN?" 0.2.50.
    void set_firmware_version(const std::string& version);
    // Replaces the whole identity reply (e.g. another board of the family).
    void set_idn(const std::string& idn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Device models.
// A resistor from each channel to ground; a value of 0 or infinity leaves
// that channel open (no current, no defined voltage).
std::shared_ptr<DeviceModel> make_resistor(double ohms_ch1 = 1e3, double ohms_ch2 = 1e3);
// A diode from channel `ch` to ground (anode on the channel); the other channel open.
std::shared_ptr<DeviceModel> make_diode(double is_a = 1e-12, double ideality = 1.5, int ch = 1);
// An n-channel FET with the source grounded: channel 1 the drain, channel 2
// the gate. Square law: k/2·(vgs−vth)²·(1+λ·vds) in saturation,
// k·((vgs−vth)·vds − vds²/2)·(1+λ·vds) below; a tiny off-state and gate leakage.
std::shared_ptr<DeviceModel> make_fet(double vth = 1.0, double k = 2e-3, double lambda = 0.01,
                                      double gate_leak_s = 1e-12);

// A memristor from channel `ch` to ground; the other channel open.
class Memristor : public DeviceModel {
public:
    struct Params {
        double g_min = 1e-6;     // S
        double g_max = 1e-4;     // S
        double g_init = 1e-5;    // S
        double v_threshold = 1.0;  // |v| above this changes the state
        double rate = 50.0;      // fraction of the remaining range per volt-second above threshold
        double retention_tau_s = 0.0;  // relaxation towards g_rest; 0: none
        double g_rest = 1e-6;
        int ch = 1;
    };
    explicit Memristor(Params p);
    double current(int ch, double v1, double v2) override;
    std::optional<double> open_circuit_voltage(int ch, double v1, double v2) override;
    void advance(double dt_s, double v1, double v2) override;
    double conductance() const;
    void set_conductance(double g);

private:
    Params p_;
    std::atomic<double> g_;  // read by tests while the firmware thread advances it
};
std::shared_ptr<Memristor> make_memristor(Memristor::Params p = {});

// Nothing connected: no current, no defined voltage (a search answers OPEN).
std::shared_ptr<DeviceModel> make_open();
// An inverter with its own supply: channel 1 drives the input (tiny input
// leakage), channel 2 senses the output node, which sits at
// vdd / (1 + exp((vin − vdd/2) / (width_frac·vdd))) behind `r_out`.
std::shared_ptr<DeviceModel> make_inverter(double vdd = 5.0, double r_out = 10e3,
                                           double width_frac = 0.05);
// A node at `volts` behind a resistance that swings smoothly between
// ohms·(1 − spread/2) and ohms·(1 + spread/2) and back once every `period_s`
// of the instrument's time (a resistor warming and cooling), on channel
// `ch`; the other channel open.
std::shared_ptr<DeviceModel> make_swinging_source(double volts = 1.0, double ohms = 10e3, double spread = 3e-4,
                                                  double period_s = 0.4, int ch = 1);
// A synaptic transistor for EPSC/PPF: channel 1 the drain (read), channel 2
// the gate. The drain conductance is g0 plus a facilitation term that each
// gate (or drain) pulse above `v_threshold` raises by `jump` times the time
// above threshold in seconds and that decays with `tau_s`.
std::shared_ptr<DeviceModel> make_synapse(double g0 = 1e-6, double jump = 2e-3,
                                          double tau_s = 0.05, double v_threshold = 1.0);

}  // namespace tamso::sim
