// A pulse train's files through the real window, byte for byte as this
// program has always written them, however the train's steps and a loaded
// sequence's rows are kept in memory: an LTP/LTD run and a pulse sequence
// run against a simulated resistor (which reads the same at every pulse),
// auto-saved; the reads' CSV whole, and of the per-pulse record what was
// asked of each pulse (its measured width and times vary from run to run).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/tabs/module_mem_ltp.hpp"
#include "gui/tabs/module_pulse_sequence.hpp"
#include "gui_support.hpp"
#include "sim_instrument.hpp"
#include "window_support.hpp"

using namespace tamso;
using namespace tamso::testing;

namespace {

// A per-pulse record with the three cells each row measured (the width and
// the two times) cut off, a line a row; a comma inside a quoted label is the
// label's.
std::string requested_cells(const std::string& text) {
    std::string out;
    for (const auto& row : split_lines(text)) {
        int cells = 0;
        bool quoted = false;
        std::size_t at = 0;
        for (; at < row.size() && cells < 5; ++at) {
            if (row[at] == '"') quoted = !quoted;
            if (row[at] == ',' && !quoted && ++cells == 5) break;
        }
        out += row.substr(0, at) + "\n";
    }
    return out;
}

// The CSV a run of reads of +0.1 V and 50 µA saves for the given leading cells.
std::string reads_csv(const std::string& header, const std::vector<std::string>& rows) {
    std::string out = header + "\r\n";
    for (const auto& row : rows) out += row + ",+1.000000E-01,+5.000000E-05,+5.000000E-04\r\n";
    return out;
}

// The reads' CSV and the requested cells of the per-pulse record, of the
// files a run saved (the record first, the CSV second).
std::pair<std::string, std::string> files_of(const std::vector<std::string>& saved) {
    if (saved.size() < 2) return {};
    const std::string record_path = saved[0].substr(0, saved[0].find("  ("));
    return {read_file(saved[1]), requested_cells(read_file(record_path))};
}

class LtpFiles : public TabWindowTest<MemLtpTab, &TamsoApp::mem_ltp_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_resistor(2e3, 1e3));
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        write("le_dir", home.str("out"));
        write("le_vset", "1.25");
        write("le_vreset", "-0.75");
        write("le_width", "2.5");
        write("le_settle", "1");
        write("le_interval", "120");
    }
};

class SequenceFiles : public TabWindowTest<PulseSequenceTab, &TamsoApp::pulse_seq_tab> {
protected:
    void SetUp() override {
        sim.set_model(sim::make_resistor(2e3, 1e3));
        ASSERT_NO_FATAL_FAILURE(TabWindowTest::SetUp());
        write("le_dir", home.str("out"));
        write("le_width", "5");
        write("le_interval", "150");
    }
};

}  // namespace

// Two cycles of three pot and two dep pulses: one train of two levels.
TEST_F(LtpFiles, TheFilesOfATrainAreTheSameByteForByte) {
    write("sb_pot", 3);
    write("sb_dep", 2);
    write("sb_cycles", 2);
    run_to_end();
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u);
    const auto [csv, record] = files_of(files);
    EXPECT_EQ(csv, reads_csv("idx,cycle,phase,V_mon [V],I [A],G [S]",
                             {"0,1,pot", "1,1,pot", "2,1,pot", "3,1,dep", "4,1,dep", "5,2,pot", "6,2,pot", "7,2,pot",
                              "8,2,dep", "9,2,dep"}))
        << csv;
    EXPECT_EQ(record,
              "idx,label,v_req [V],v2_req [V],width_req [ms]\n"
              "0,pot,+1.250000E+00,,+2.500000E+00\n"
              "1,pot,+1.250000E+00,,+2.500000E+00\n"
              "2,pot,+1.250000E+00,,+2.500000E+00\n"
              "3,dep,-7.500000E-01,,+2.500000E+00\n"
              "4,dep,-7.500000E-01,,+2.500000E+00\n"
              "5,pot,+1.250000E+00,,+2.500000E+00\n"
              "6,pot,+1.250000E+00,,+2.500000E+00\n"
              "7,pot,+1.250000E+00,,+2.500000E+00\n"
              "8,dep,-7.500000E-01,,+2.500000E+00\n"
              "9,dep,-7.500000E-01,,+2.500000E+00\n")
        << record;
}

// Both channels pulsed, rows that give every column, some, or none but the
// amplitude; labels repeated, blank, quoted, padded and long.
TEST_F(SequenceFiles, TheFilesOfARunAreTheSameByteForByte) {
    const std::string path = home.str("train.csv");
    write_file(path,
               "amp,aux,w_ms,gap_ms,tag\n"
               "1.5,-0.5,4,120,set\n"
               "1.5,,,,set\n"
               "-1.25,0.25,6,,\n"
               "0.5,,3,130,\"a, quoted one\"\n"
               "\n"
               "0.75,1e-3,,,a label long enough to need a heap of its own beyond any small string\n"
               "-0.5,,,140,set\n"
               "2,0,5,150,  padded  \n");
    tab->load_sequence(QString::fromStdString(path));
    ASSERT_EQ(tab->items().size(), 7u);
    int pulse = -1;
    const auto& roles = ROLES();
    for (std::size_t k = 0; k < roles.size(); ++k)
        if (roles[k].second == "pulse") pulse = static_cast<int>(k);
    write("cb_role_b", pulse);
    write("le_other_v", "0.2");
    run_to_end();
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const auto [csv, record] = files_of(files);
    const std::string long_label = "a label long enough to need a heap of its own beyond any small string";
    EXPECT_EQ(csv, reads_csv("idx,label,V_req [V],V_mon [V],I [A],G [S]",
                             {"0,set,+1.500000E+00", "1,set,+1.500000E+00", "2,p2,-1.250000E+00",
                              "3,\"a, quoted one\",+5.000000E-01", "4," + long_label + ",+7.500000E-01",
                              "5,set,-5.000000E-01", "6,padded,+2.000000E+00"}))
        << csv;
    EXPECT_EQ(record,
              "idx,label,v_req [V],v2_req [V],width_req [ms]\n"
              "0,set,+1.500000E+00,-5.000000E-01,+4.000000E+00\n"
              "1,set,+1.500000E+00,+0.000000E+00,+5.000000E+00\n"
              "2,p2,-1.250000E+00,+2.500000E-01,+6.000000E+00\n"
              "3,\"a, quoted one\",+5.000000E-01,+0.000000E+00,+3.000000E+00\n"
              "4," + long_label + ",+7.500000E-01,+1.000000E-03,+5.000000E+00\n"
              "5,set,-5.000000E-01,+0.000000E+00,+5.000000E+00\n"
              "6,padded,+2.000000E+00,+0.000000E+00,+5.000000E+00\n")
        << record;
}
