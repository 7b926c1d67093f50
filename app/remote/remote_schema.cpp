// The JSON Schema of a field and of a kind's tools.
#include "remote/remote_tools.hpp"

#include "remote/remote_tools_internal.hpp"

namespace tamso {

// ---- Schema --------------------------------------------------------------------------------

namespace {

std::string described(const Field& f) { return f.unit.empty() ? f.desc : f.desc + " Unit: " + f.unit + "."; }

}  // namespace

Record _field_schema(const Field& f) {
    Record s = Record::object();
    if (f.type == "enum") {
        s["enum"] = f.choices;
        s["description"] = described(f);
    } else if (f.type == "list") {
        s["type"] = "array";
        s["minItems"] = 1;
        s["items"] = Record{{"type", "number"}, {"minimum", f.lo}, {"maximum", f.hi}};
        s["description"] = described(f);
        if (f.max_items) s["maxItems"] = *f.max_items;
    } else if (f.type == "pulse_list") {
        s["type"] = "array";
        s["minItems"] = 1;
        if (f.max_items) s["maxItems"] = *f.max_items;
        Record props = Record::object();
        for (const auto& [name, item] : PULSE_ITEM()) props[name] = _field_schema(*item);
        s["items"] = Record{{"type", "object"},
                            {"properties", props},
                            {"required", Record::array({"v"})},
                            {"additionalProperties", false}};
        s["description"] = described(f);
    } else {
        if (f.nullable)
            s["type"] = Record::array({f.type, "null"});
        else
            s["type"] = f.type;
        s["description"] = described(f);
        if (!f.lo.is_null()) s["minimum"] = f.lo;
        if (!f.hi.is_null()) s["maximum"] = f.hi;
    }
    return s;
}

Record input_schema(const std::string& kind) {
    const FieldTable& fields = _kind(kind);
    const Record& defaults = DEFAULTS(kind);
    Record props = Record::object();
    Record required = Record::array();
    for (const auto& [name, field] : fields) {
        Record s = _field_schema(*field);
        if (field->required)
            required.push_back(name);
        else
            s["default"] = defaults.at(name);
        props[name] = std::move(s);
    }
    Record out = Record::object();
    out["type"] = "object";
    out["properties"] = std::move(props);
    out["additionalProperties"] = false;
    if (!required.empty()) out["required"] = std::move(required);
    return out;
}

}  // namespace tamso
