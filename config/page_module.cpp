#include "config/page_module.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "config/config.h"
#include "config/telemetry_fields.h"

namespace ostrel {

namespace {

const char* kindName(FieldKind kind) {
    switch (kind) {
        case FieldKind::Bool: return "bool";
        case FieldKind::Int: return "int";
        case FieldKind::Float: return "float";
        case FieldKind::Enum: return "enum";
    }
    return "float";
}

// The shortest text that reads back as the same float (0.707, not 0.70700001...).
void appendNumber(std::string& out, float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A range's end, or null where the value has none.
void appendBound(std::string& out, float v) {
    if (std::isnan(v))
        out += "null";
    else
        appendNumber(out, v);
}

const char* telemetryKindName(TelemetryKind kind) {
    switch (kind) {
        case TelemetryKind::Float: return "float";
        case TelemetryKind::Flag: return "bool";
        case TelemetryKind::Int:
        case TelemetryKind::Count: return "int";
    }
    return "float";
}

// Labels and units are plain ASCII without quotes or backslashes; escape them anyway.
void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string_view groupKey(ConfigGroup group) {
    for (const ConfigGroupInfo& g : kConfigGroups)
        if (g.group == group) return g.key;
    return "";
}

template <typename Owner>
void appendField(std::string& out, const FieldDescriptor<Owner>& f, std::string_view path) {
    out += "  { ";
    if (!path.empty()) {
        out += "path: ";
        appendString(out, path);
        out += ", group: ";
        appendString(out, groupKey(f.group));
        out += ", ";
    }
    out += "name: ";
    appendString(out, f.name);
    out += ", label: ";
    appendString(out, f.label);
    out += ", type: ";
    appendString(out, kindName(f.kind));
    out += ", min: ";
    appendNumber(out, f.min);
    out += ", max: ";
    appendNumber(out, f.max);
    out += ", default: ";
    if (f.kind == FieldKind::Bool)
        out += f.defaultValue != 0.0f ? "true" : "false";
    else
        appendNumber(out, f.defaultValue);
    out += ", unit: ";
    appendString(out, f.unit);
    out += ", step: ";
    appendNumber(out, f.step);
    if (!f.options.empty()) {
        out += ", options: [";
        for (std::size_t i = 0; i < f.options.size(); ++i) {
            if (i) out += ", ";
            out += "{ value: " + std::to_string(f.options[i].value) + ", label: ";
            appendString(out, f.options[i].label);
            out += " }";
        }
        out += "]";
    }
    out += " },\n";
}

}  // namespace

std::string pageFieldsModule() {
    std::string out =
        "// The configuration's members for the page: groups, ranges, defaults, units and steps.\n"
        "// Written from the field table in config/config_fields.h; do not edit by hand. After a change\n"
        "// of the table run: OSTREL_UPDATE_PAGE_FIELDS=1 build/default/bin/config_tests "
        "--gtest_filter='PageFields.*'\n\n";
    out += "export const bandCountMax = " + std::to_string(kMaxEqBands) + ";\n\n";

    out += "export const configGroups = [\n";
    for (const ConfigGroupInfo& g : kConfigGroups) {
        out += "  { id: ";
        appendString(out, g.key);
        out += ", label: ";
        appendString(out, g.label);
        out += " },\n";
    }
    out += "];\n\n";

    // One entry per scalar member; a member of the top level has its name as its path.
    out += "export const configFields = [\n";
    for (const ConfigField& f : configFields()) {
        std::string path;
        if (f.group != ConfigGroup::Eq) {
            path = groupKey(f.group);
            path += '.';
        }
        path += f.name;
        appendField(out, f, path);
    }
    out += "];\n\n";

    // The members of each element of the "eq" array.
    out += "export const bandFields = [\n";
    for (const BandField& f : bandFields()) appendField(out, f, "");
    out += "];\n\n";

    // The members of a TELEMETRY message in its order; the spectra come only with spectrumValid.
    out += "export const spectrumBands = " + std::to_string(kSpectrumBands) + ";\n\n";
    out += "export const telemetryFields = [\n";
    for (const TelemetryField& f : kTelemetryFields) {
        out += "  { name: ";
        appendString(out, f.name);
        out += ", label: ";
        appendString(out, f.label);
        out += ", type: ";
        appendString(out, telemetryKindName(f.kind));
        out += ", unit: ";
        appendString(out, f.unit);
        out += ", min: ";
        appendBound(out, f.min);
        out += ", max: ";
        appendBound(out, f.max);
        out += " },\n";
    }
    for (const TelemetrySpectrum& f : kTelemetrySpectra) {
        out += "  { name: ";
        appendString(out, f.name);
        out += ", label: ";
        appendString(out, f.label);
        out += ", type: \"spectrum\", bands: " + std::to_string(kSpectrumBands) + ", unit: ";
        appendString(out, f.unit);
        out += ", min: ";
        appendBound(out, f.min);
        out += ", max: ";
        appendBound(out, f.max);
        out += " },\n";
    }
    out += "];\n";
    return out;
}

}  // namespace ostrel
