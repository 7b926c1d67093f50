// Counting boards in their bootloader, the reboot request, and the polling
// wait of a firmware write.

#include <gtest/gtest.h>

#include "sim_instrument.hpp"
#include "test_fw_support.hpp"

namespace tamso::test {
namespace {

namespace fs = std::filesystem;

// Stands for one device folder in a fake USB tree. An absent id leaves the file out, while an
// empty text writes an empty file. HalfkayCount's rows use both, and neither may count as a board
// or spoil the count of the others.
struct UsbEntry {
    std::string name;
    std::optional<std::string> vid;  // the idVendor file's text; none: no such file
    std::optional<std::string> pid;
};

// The root is made even when there are no entries. That keeps "an empty tree" a readable folder
// that counts 0, apart from a missing folder, which gives no count.
void make_tree(const fs::path& root, const std::vector<UsbEntry>& entries) {
    fs::create_directories(root);
    for (const auto& e : entries) {
        fs::create_directories(root / e.name);
        if (e.vid) write_file(root / e.name / "idVendor", *e.vid);
        if (e.pid) write_file(root / e.name / "idProduct", *e.pid);
    }
}

TEST(FwBootloader, HalfkayCountCountsTeensyBootloadersOnly) {
    struct Case {
        const char* what;
        std::vector<UsbEntry> entries;
        int want;
    };
    const std::vector<Case> cases = {
        {"nothing in bootloader", {{"usb1", "1d6b\n", "0002\n"}, {"1-1", "16c0\n", "0483\n"}, {"1-1:1.0", {}, {}}}, 0},
        {"an empty tree", {}, 0},
        {"one board", {{"usb1", "1d6b\n", "0002\n"}, {"1-1", "16c0\n", "0478\n"}}, 1},
        {"two boards", {{"1-1", "16c0\n", "0478\n"}, {"1-2", "16c0\n", "0478\n"}}, 2},
        {"upper-case digits", {{"1-1", "16C0\n", "0478\n"}}, 1},
        {"the bootloader's product id from another maker", {{"1-1", "16c1\n", "0478\n"}}, 0},
        {"another Teensy product", {{"1-1", "16c0\n", "0479\n"}}, 0},
        {"an unreadable id between two boards is passed over",
         {{"1-1", "16c0\n", "0478\n"}, {"1-2", "16c0\n", {}}, {"1-3", "16c0\n", "0478\n"}}, 2},
        {"an id that is no number", {{"1-1", "16c0x\n", "0478\n"}, {"1-2", "", "0478"}}, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_tree(dir.path / "usb", c.entries);
        EXPECT_EQ(fw_flash::halfkay_count(dir.path / "usb"), std::optional<int>(c.want)) << c.what;
    }
}

TEST(FwBootloader, HalfkayCountIsAbsentWhenTheListCannotBeRead) {
    TempDir dir;
    write_file(dir.path / "a-file", "x");
    // "Cannot tell" must stay distinct from 0: flash_unit goes on at 0 but refuses when the list
    // cannot be read.
    EXPECT_EQ(fw_flash::halfkay_count(dir.path / "missing"), std::nullopt);
    EXPECT_EQ(fw_flash::halfkay_count(dir.path / "a-file"), std::nullopt);
}

TEST(FwBootloader, RebootRequestOpensThePortAt134BaudAndLetsItGo) {
    sim::SimInstrument sim;
    fw_flash::request_bootloader(sim.port());
    EXPECT_EQ(sim.line_speed(), 134);
    EXPECT_TRUE(sim.commands().empty());  // nothing is written
    // A second opening succeeds only if the request has closed the port, since a port that is
    // still held throws PortError, as the next test shows.
    EXPECT_NO_THROW(SerialPort(sim.port(), fw_flash::BAUD, 0.1));

    EXPECT_THROW(fw_flash::request_bootloader("/dev/tamso-no-such-port"), PortError);
}

TEST(FwBootloader, RebootRequestToABusyPortFails) {
    sim::SimInstrument sim;
    // The holder has to be a named object. A temporary would close the port at the end of this
    // statement and the request would find it free.
    SerialPort holder(sim.port(), fw_flash::BAUD, 0.1);
    EXPECT_THROW(fw_flash::request_bootloader(sim.port()), PortError);
}

TEST(FwWait, ReturnsTheFirstFoundValueOrOneLastCall) {
    using O = std::optional<int>;
    struct Case {
        const char* what;
        std::vector<O> values;  // what successive calls give (the last one repeats)
        double seconds;
        O want;
        int calls;  // how many calls, or -1 for "more than one"
    };
    const std::vector<Case> cases = {
        {"found at once", {1}, 30.0, 1, 1},
        {"found at the third call", {0, std::nullopt, 2}, 30.0, 2, 3},
        {"no time: exactly one call", {0}, 0.0, 0, 1},
        {"negative time: exactly one call", {std::nullopt}, -1.0, std::nullopt, 1},
        {"never found: zero stays zero", {0}, 0.05, 0, -1},
        {"never found: absent stays absent", {std::nullopt}, 0.05, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const O got = fw_flash::_wait(
            [&] {
                // Maps the call number to a value and stays on the last one: with three values,
                // calls 0, 1, 2 and 5 give k = 0, 1, 2 and 2. A row needs at least one value,
                // because size() - 1 wraps round for an empty vector.
                const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(calls), c.values.size() - 1);
                ++calls;
                return c.values[k];
            },
            c.seconds, 0.001);
        EXPECT_EQ(got, c.want) << c.what;
        // The exact number of polls in 0.05 s depends on the machine, so rows marked -1 only ask
        // for more than one.
        if (c.calls > 0) {
            EXPECT_EQ(calls, c.calls) << c.what;
        } else {
            EXPECT_GT(calls, 1) << c.what;
        }
    }
}

TEST(FwWait, AnEmptyPortNameIsNotFoundAndErrorsPassThrough) {
    int calls = 0;
    // The first two calls give a present but empty string, which has to count as not found, just
    // as a present 0 does. The third call ends the wait.
    const auto port = fw_flash::_wait(
        [&]() -> std::optional<std::string> { return ++calls < 3 ? std::string() : std::string("/dev/ttyACM1"); },
        30.0, 0.001);
    EXPECT_EQ(port, std::optional<std::string>("/dev/ttyACM1"));
    EXPECT_EQ(calls, 3);
    EXPECT_THROW(fw_flash::_wait([]() -> std::optional<int> { throw PortError("gone"); }, 30.0), PortError);
}

}  // namespace
}  // namespace tamso::test
