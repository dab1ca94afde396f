// The configuration's field table as the page's ES module (studio/web/config_fields.js): the groups,
// every scalar member with its range, default, unit, step and options, the band members and the
// telemetry members. The module is committed beside the page, so the page needs no build step; the
// configuration tests keep it equal to this text.
#pragma once

#include <string>

namespace ostrel {

inline constexpr const char* kPageFieldsModuleName = "config_fields.js";

std::string pageFieldsModule();

}  // namespace ostrel
