// Measured correction curves in the parametric-EQ text format that measurement databases publish:
//
//     Preamp: -6.2 dB
//     Filter 1: ON PK Fc 105 Hz Gain -3.2 dB Q 0.70
//     Filter 2: ON LSC Fc 105 Hz Gain 6.6 dB Q 0.71
//     Filter 3: ON HP Fc 20 Hz
//
// The filters become the equaliser's bands and the preamp the input gain of a configuration.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace ostrel {

// Whether text is in this format: its first line that is neither blank nor a comment ("#" or ";")
// starts with "Preamp:" or "Filter" (any case).
bool looksLikeEqText(std::string_view text);

// base with its bands replaced by the filters of text, in order (the equaliser switched on), and
// its input gain set to the preamp (0 dB without a Preamp line); normalised. Filter types: PK
// (bell), LS/LSC and HS/HSC (shelves; Q, or a slope of up to 12 dB per octave written after the
// type, default Q 0.707), LP/LPQ and HP/HPQ (cuts, 12 dB per octave unless a slope of 24, 36 or 48
// dB follows the type; Q kept in the band). OFF filters are left out. Blank lines and comment lines
// are skipped.
//
// false when a line is not understood, a value is missing or out of range, there are more than 16
// filters, or there is nothing to import; error then names the line ("line 4: ...") or the count,
// and out is left unchanged.
bool applyEqText(std::string_view text, const MasteringConfig& base, MasteringConfig& out, std::string& error);

}  // namespace ostrel
