// Field tables and the tool input schemas a remote client reads.
#include <fstream>
#include <sstream>

#include "cli/cli_defaults.hpp"
#include "remote_support.hpp"

using namespace tamso;
using namespace remote_test;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every defaults table the layer reads, in its exact form.
std::string all_defaults() {
    std::string out;
    for (const char* kind : KINDS) out += form(DEFAULTS(kind)) + "\n";
    return out;
}

}  // namespace

// The schema of each kind against its checked-in file: property order,
// every bound, choice and default, and whole numbers whole (600000, 86400,
// 201, 1) where reals are real (80.0, 0.0, 60.0, 3600.0).
TEST(RemoteSchema, EachKindMatchesItsGoldenFile) {
    for (const char* kind : KINDS) {
        SCOPED_TRACE(kind);
        const std::string path = std::string(TAMSO_SOURCE_DIR) + "/tests/remote/schemas/" + kind + ".json";
        const std::string text = read_text(path);
        ASSERT_FALSE(text.empty()) << path;
        EXPECT_EQ(form(Record::parse(text)), form(input_schema(kind)));
    }
}

TEST(RemoteSchema, TopLevelHasRequiredOnSequenceOnly) {
    for (const char* kind : KINDS) {
        SCOPED_TRACE(kind);
        const Record s = input_schema(kind);
        std::vector<std::string> keys;
        for (const auto& [k, v] : s.items()) keys.push_back(k);
        if (std::string(kind) == "sequence") {
            EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "additionalProperties", "required"}));
            EXPECT_EQ(form(s["required"]), "[\"items\"]");
            EXPECT_FALSE(s["properties"]["items"].contains("default"));
        } else {
            EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "additionalProperties"}));
        }
        for (const auto& [name, prop] : s["properties"].items()) {
            if (prop.contains("enum")) {
                EXPECT_FALSE(prop.contains("type")) << name;
            }
        }
    }
}

TEST(RemoteSchema, UnknownKindsAreRefusedNamingTheKinds) {
    const std::string tail = "; one of iv, it, fet_output, fet_transfer, retention, endurance, ltp, sequence, epsc";
    for (const std::string kind : {"foo", "IV", "", "it's"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(refusal([&] { input_schema(kind); }), "unknown measurement " + repr_string(kind) + tail);
        EXPECT_EQ(refusal([&] { prepare(kind); }), "unknown measurement " + repr_string(kind) + tail);
    }
    EXPECT_EQ(refusal([] { input_schema("foo"); }), "unknown measurement 'foo'" + tail);
    EXPECT_EQ(refusal([] { input_schema("it's"); }), "unknown measurement \"it's\"" + tail);
}

// A returned schema is the caller's own: changing it, its list defaults
// included, changes neither the defaults nor the next schema.
TEST(RemoteSchema, ChangingAReturnedSchemaChangesNothingElse) {
    const std::string before = all_defaults();
    const std::string first = form(input_schema("fet_output"));
    Record s = input_schema("fet_output");
    s["properties"]["vgs_list"]["default"].push_back(9.0);
    s["properties"]["nplc"]["enum"].clear();
    s["properties"].erase("range");
    EXPECT_EQ(all_defaults(), before);
    EXPECT_EQ(form(input_schema("fet_output")), first);
}

// Every default fits its own field, so that a request that leaves a field
// out never fails on the value the layer chose for it.
TEST(RemoteFields, EveryDefaultPassesItsOwnFieldCheck) {
    for (const auto& [kind, fields] : FIELDS()) {
        const Record& defaults = DEFAULTS(kind);
        for (const auto& [name, field] : fields) {
            SCOPED_TRACE(kind + "." + name);
            if (field->required) continue;
            ASSERT_TRUE(defaults.contains(name));
            EXPECT_EQ(_check_value(name, *field, defaults.at(name)), std::nullopt);
        }
    }
}

TEST(RemoteFields, DefaultsAreTheCommandLinesOwnTables) {
    EXPECT_EQ(&DEFAULTS("iv"), &IV_DEFAULTS->values());
    EXPECT_EQ(&DEFAULTS("fet_output"), &FET_DEFAULTS->values());
    EXPECT_EQ(&DEFAULTS("fet_transfer"), &FET_DEFAULTS->values());
    EXPECT_EQ(&DEFAULTS("epsc"), &EPSC_DEFAULTS->values());
    // The sequence tool's own table: the role map as two fields, at the end.
    EXPECT_EQ(form(DEFAULTS("sequence")),
              "{\"v_read\": 0.1, \"pulse_interval\": 0.05, \"read_settle\": 0.005, \"compliance\": 0.001, "
              "\"neg_compliance\": null, \"range\": 1e-06, \"nplc\": 1.0, \"autozero\": true, "
              "\"three_terminal\": false, \"gate_channel\": 2, \"gate_base_v\": 0.0, \"gate_compliance\": 0.001, "
              "\"gate_neg_compliance\": null, \"read_channel\": 1, \"other_base_v\": 0.0, "
              "\"other_compliance\": 0.001, \"pulse_width\": 0.001, \"items\": [], \"ch1_role\": \"pulse\", "
              "\"ch2_role\": \"off\"}");
}

// Lab caps pick fields by role: steps and times never, levels and limits
// always, and the null choices come from the choice list, not the flag.
TEST(RemoteFields, RolesAndNullsOfTheSharedRecords) {
    const FieldTable& iv = _kind("iv");
    EXPECT_EQ(iv.at("v_step").role, "");
    EXPECT_EQ(iv.at("v_start").role, "volts");
    EXPECT_EQ(iv.at("neg_compliance").role, "compliance");
    EXPECT_FALSE(iv.at("range").nullable);
    EXPECT_TRUE(iv.at("neg_compliance").nullable);
    EXPECT_EQ(_kind("epsc").at("delays").role, "");
    EXPECT_EQ(_kind("fet_output").at("vgs_list").role, "volts");
    EXPECT_EQ(_kind("sequence").at("items").role, "volts");
    // The same shared records in every kind that holds them.
    EXPECT_EQ(_kind("iv").find("nplc"), _kind("epsc").find("nplc"));
    EXPECT_EQ(_kind("endurance").find("read_settle"), _kind("sequence").find("read_settle"));
}

TEST(RemoteFields, DescriptionsOfTheNineKinds) {
    for (const char* kind : KINDS) EXPECT_FALSE(DESCRIPTIONS(kind).empty()) << kind;
    EXPECT_EQ(DESCRIPTIONS("iv"), "Sweep the voltage on one channel and measure the current.");
    EXPECT_EQ(refusal([] { DESCRIPTIONS("vsense"); }).rfind("unknown measurement 'vsense'", 0), 0u);
}
