// The telemetry of a snapshot as JSON members: the studio's TELEMETRY message and the renderer's
// telemetry lines write them through this one walk of the telemetry table.
#pragma once

#include "common/json_writer.h"
#include "shared_state/shared_state.h"

namespace ostrel {

// The members in the table's order: floats with four decimals (null when not finite), the rate and
// the channel count as unsigned decimals, flags as true or false; then the spectra when spectrumValid
// is set. Without withObjectMembers the processing object's own members are left out (for a host of
// the engine that is no processing object).
void writeTelemetryMembers(JsonWriter& w, const TelemetrySnapshot& s, bool withObjectMembers);

}  // namespace ostrel
