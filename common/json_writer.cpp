/*
 * Appends JSON text piece by piece to the caller's string, working out commas and line breaks from
 * a small per-depth state. Values, keys and opening brackets first pass through beforeValue, which
 * separates them from the previous sibling. Inside an object, each value must directly follow its
 * key, and each begin call needs its matching end call.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/json.h"

namespace ostrel {

void JsonWriter::newline(int depth) {
    // With base_ 4 and step_ 2, depth 1 is indented 6 spaces and the final closing bracket at
    // depth 0 gets 4.
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(base_ + depth * step_), ' ');
}

void JsonWriter::beforeValue() {
    // The key has already written the comma and line break, so its value only clears the flag.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (hasItems_[depth_]) out_.push_back(',');
    hasItems_[depth_] = true;
    if (step_ >= 0) newline(depth_);
}

void JsonWriter::open(char bracket) {
    beforeValue();
    out_.push_back(bracket);
    if (depth_ < kMaxDepth) ++depth_;
    // Clears what an earlier sibling container left at this depth; otherwise the first item would
    // start with a comma.
    hasItems_[depth_] = false;
}

void JsonWriter::close(char bracket) {
    // Read before depth_ drops, since the flag belongs to the container being closed. An empty one
    // stays "{}" or "[]" even when laid out.
    const bool items = hasItems_[depth_];
    if (depth_ > 0) --depth_;
    if (items && step_ >= 0) newline(depth_);
    out_.push_back(bracket);
}

JsonWriter& JsonWriter::beginObject() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    out_.push_back('"');
    appendJsonEscaped(out_, name);
    out_ += step_ >= 0 ? "\": " : "\":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    beforeValue();
    out_.push_back('"');
    appendJsonEscaped(out_, value);
    out_.push_back('"');
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::number(float value) {
    beforeValue();
    appendJsonFloat(out_, value);
    return *this;
}

JsonWriter& JsonWriter::number(double value, int decimals) {
    beforeValue();
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    // The largest double has 309 digits before the point; with sign and point, that leaves room
    // for 89 decimals.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::shortestNumber(float value) {
    beforeValue();
    if (!std::isfinite(value)) {
        out_ += "null";
        return *this;
    }
    char buf[32];
    // The float overload gives "0.1" for 0.1f; widened to double it would give
    // 0.10000000149011612.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    beforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
    // The text is neither checked nor indented again, so it must be one complete value.
    beforeValue();
    out_ += json;
    return *this;
}

}  // namespace ostrel
