// The simulated instrument: a fake firmware behind a pseudo-terminal that
// speaks the instrument's line protocol, with device models on its two
// channels and fault modes. Tests open port() through the real session and
// serial layer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamso::sim {

// What a channel of the simulated instrument is driving at one moment.
struct ChannelState {
    bool output_on = false;
    double v_set = 0.0;        // commanded voltage
    double compliance = 0.025; // positive limit, A
    std::optional<double> neg_compliance;  // negative limit magnitude; none = symmetric
};

// A device connected between the two channels and ground. The firmware asks
// it for each channel's current at the voltages the channels apply, and tells
// it how time passes so that stateful devices (a memristor) can evolve.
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

    // Scripted replies: the next command equal to `command` is answered with
    // `reply` (a line without its line feed; several lines may be given with
    // "\n" between them) instead of the firmware's own answer. One-shot, in order.
    void script_reply(const std::string& command, const std::string& reply);

    // Fault modes.
    void set_silent(bool silent);            // stops answering queries
    void set_reply_delay(double seconds);    // answers late
    void vanish();                           // the port disappears
    void send_raw(const std::string& bytes); // unsolicited bytes on the line

    // State, for assertions.
    ChannelState channel(int ch) const;
    std::vector<std::string> error_queue() const;
    void push_error(const std::string& entry);  // e.g. "E202,Compliance out of range"
    std::string idn() const;
    void set_firmware_version(const std::string& version);  // e.g. "0.2.50"

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Device models.
std::shared_ptr<DeviceModel> make_resistor(double ohms_ch1 = 1e3, double ohms_ch2 = 1e3);

}  // namespace tamso::sim
