#include "tests/config/page_module.h"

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

// Writes one object of a table, "{ key: value, key: value }", between an opening and a closing text
// (a table row is "  { " ... " },\n").
class RowWriter {
public:
    RowWriter(std::string& out, std::string_view open, std::string_view close) : out_(out), close_(close) {
        out_ += open;
    }
    RowWriter& text(std::string_view key, std::string_view value) {
        appendString(member(key), value);
        return *this;
    }
    RowWriter& number(std::string_view key, float value) {
        appendNumber(member(key), value);
        return *this;
    }
    RowWriter& bound(std::string_view key, float value) {
        appendBound(member(key), value);
        return *this;
    }
    // A value written as it stands (a literal, an integer, an array).
    RowWriter& literal(std::string_view key, std::string_view value) {
        member(key) += value;
        return *this;
    }
    void end() { out_ += close_; }

private:
    std::string& member(std::string_view key) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += key;
        out_ += ": ";
        return out_;
    }

    std::string& out_;
    std::string_view close_;
    bool first_ = true;
};

RowWriter tableRow(std::string& out) { return RowWriter(out, "  { ", " },\n"); }

template <typename Owner>
void appendField(std::string& out, const FieldDescriptor<Owner>& f, std::string_view path) {
    RowWriter row = tableRow(out);
    if (!path.empty()) row.text("path", path).text("group", groupKey(f.group));
    row.text("name", f.name).text("label", f.label).text("type", kindName(f.kind));
    row.number("min", f.min).number("max", f.max);
    if (f.kind == FieldKind::Bool)
        row.literal("default", f.defaultValue != 0.0f ? "true" : "false");
    else
        row.number("default", f.defaultValue);
    row.text("unit", f.unit).number("step", f.step);
    if (!f.options.empty()) {
        std::string options = "[";
        for (std::size_t i = 0; i < f.options.size(); ++i) {
            if (i) options += ", ";
            RowWriter(options, "{ ", " }")
                .literal("value", std::to_string(f.options[i].value))
                .text("label", f.options[i].label)
                .end();
        }
        options += "]";
        row.literal("options", options);
    }
    row.end();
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
    for (const ConfigGroupInfo& g : kConfigGroups) tableRow(out).text("id", g.key).text("label", g.label).end();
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
        tableRow(out)
            .text("name", f.name)
            .text("label", f.label)
            .text("type", telemetryKindName(f.kind))
            .text("unit", f.unit)
            .bound("min", f.min)
            .bound("max", f.max)
            .end();
    }
    for (const TelemetrySpectrum& f : kTelemetrySpectra) {
        tableRow(out)
            .text("name", f.name)
            .text("label", f.label)
            .text("type", "spectrum")
            .literal("bands", std::to_string(kSpectrumBands))
            .text("unit", f.unit)
            .bound("min", f.min)
            .bound("max", f.max)
            .end();
    }
    out += "];\n";
    return out;
}

}  // namespace ostrel
