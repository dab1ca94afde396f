// The HTML report of a render: one self-contained page (inline SVG and CSS, no script, nothing
// fetched) with the loudness over time, the average spectra, the gain reductions, the figures and
// the settings.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "common/html.h"
#include "tools/ostrel-render/report.h"

namespace ostrel::render {

namespace {

// Text that comes from outside, such as paths, the settings name and descriptions, has to pass
// through here before it enters the page. Literals in this file (units, legend labels, row names)
// are written as they are.
std::string escaped(const std::string& s) { return escapeHtml(s); }

// One decimal suits SVG coordinates, which are units of a drawing 900 wide. Tick labels pass 0
// decimals and opacities 2.
std::string num(double v, int decimals = 1) { return fixedText(v, decimals); }

// A figure for a table cell: "-inf" shown as a dash.
std::string cell(double v, int decimals = 2) { return std::isfinite(v) ? fixedText(v, decimals) : "&minus;&infin;"; }

// The values go unescaped into stroke attributes. The input and output colours are shared by the
// loudness and spectrum charts, so a curve keeps its colour from one chart to the next.
constexpr const char* kInputColour = "#5b8def";
constexpr const char* kOutputColour = "#f08a24";
constexpr const char* kLimiterColour = "#d64545";
constexpr const char* kCompressorColour = "#3aa676";

// One chart: a plot area with a value axis (lo at the bottom, hi at the top) and an x axis.
class Chart {
public:
    // Both ranges must have a width, because x() and y() divide by it, and a logarithmic axis
    // needs xLo above 0. The caller sees to this with a duration of at least 0.1 s and a reduction
    // range of at least 3 dB.
    Chart(std::string title, double xLo, double xHi, double yLo, double yHi, bool logX)
        : title_(std::move(title)), xLo_(xLo), xHi_(xHi), yLo_(yLo), yHi_(yHi), logX_(logX) {}

    // Maps a value to a horizontal drawing coordinate; values outside the range stick to the
    // plot's edge. On the logarithmic axis from 20 to 20000, 200 Hz lies at log(10) / log(1000) =
    // 1/3 of the width, so at 56 + 820 / 3 = 329.3.
    double x(double v) const {
        const double t = logX_ ? std::log(v / xLo_) / std::log(xHi_ / xLo_) : (v - xLo_) / (xHi_ - xLo_);
        return kLeft + std::clamp(t, 0.0, 1.0) * kPlotWidth;
    }
    double y(double v) const {
        // Silence arrives as minus infinity and is drawn on the bottom edge. A NaN fails the
        // comparison with 0 and lands there too, so no coordinate is written as a non-number.
        if (!std::isfinite(v)) v = v > 0 ? yHi_ : yLo_;
        // SVG counts y downwards, hence the 1 minus the fraction. On an axis from -48 to 0, the
        // value -12 is at 0.75 of the range and gets y = 24 + 0.25 * 220 = 79.
        return kTop + (1.0 - std::clamp((v - yLo_) / (yHi_ - yLo_), 0.0, 1.0)) * kPlotHeight;
    }

    void gridY(double step, const char* unit) {
        // Starts at the first multiple of step inside the range, so that labels are round even if
        // yLo is not. From -96 to 6 in steps of 12 the lines run from -96 to 0, and the top edge
        // gets none. The 1e-9 keeps a line that falls exactly on yHi despite rounding.
        for (double v = std::ceil(yLo_ / step) * step; v <= yHi_ + 1e-9; v += step) {
            body_ << "<line class=\"grid\" x1=\"" << num(kLeft) << "\" x2=\"" << num(kLeft + kPlotWidth) << "\" y1=\""
                  << num(y(v)) << "\" y2=\"" << num(y(v)) << "\"/>"
                  << "<text class=\"tick\" x=\"" << num(kLeft - 6) << "\" y=\"" << num(y(v) + 4)
                  << "\" text-anchor=\"end\">" << num(v, 0) << "</text>";
        }
        body_ << "<text class=\"unit\" x=\"" << num(kLeft - 6) << "\" y=\"" << num(kTop - 8) << "\" text-anchor=\"end\">"
              << unit << "</text>";
    }
    // Assumes an x axis in seconds that starts at 0.
    void gridTime(double seconds) {
        const double steps[] = {0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
        // The longest step stands when no entry fits, which happens above 72000 s; the axis then
        // has more than ten intervals.
        double step = steps[std::size(steps) - 1];
        // The list must stay in ascending order, since the first step that makes at most ten
        // intervals wins. For 200 s, 15 gives 13.3 intervals and is passed over, while 30 gives
        // 6.7 and is taken.
        for (const double s : steps)
            if (seconds / s <= 10) {
                step = s;
                break;
            }
        // Adding up is exact here, because 0.5 and whole numbers have exact binary forms; a step
        // such as 0.1 would drift.
        for (double t = 0; t <= seconds + 1e-9; t += step) {
            body_ << "<line class=\"grid\" x1=\"" << num(x(t)) << "\" x2=\"" << num(x(t)) << "\" y1=\"" << num(kTop)
                  << "\" y2=\"" << num(kTop + kPlotHeight) << "\"/>"
                  << "<text class=\"tick\" x=\"" << num(x(t)) << "\" y=\"" << num(kTop + kPlotHeight + 16)
                  << "\" text-anchor=\"middle\">" << timeLabel(t, step) << "</text>";
        }
    }
    // Meant for a logarithmic axis from 20 to 20000 Hz, where these 1-2-5 steps lie almost evenly.
    // On a narrower axis x() would pile the outer lines up on the edges.
    void gridFrequency() {
        for (const double f : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0}) {
            body_ << "<line class=\"grid\" x1=\"" << num(x(f)) << "\" x2=\"" << num(x(f)) << "\" y1=\"" << num(kTop)
                  << "\" y2=\"" << num(kTop + kPlotHeight) << "\"/>"
                  << "<text class=\"tick\" x=\"" << num(x(f)) << "\" y=\"" << num(kTop + kPlotHeight + 16)
                  << "\" text-anchor=\"middle\">" << (f >= 1000 ? num(f / 1000, 0) + "k" : num(f, 0)) << "</text>";
        }
        // Below the plot, which ends at 244, the rows are stacked by hand: tick labels at 260,
        // this unit at 276 and the legend around 290 of the 300 units of height.
        body_ << "<text class=\"unit\" x=\"" << num(kLeft + kPlotWidth) << "\" y=\"" << num(kTop + kPlotHeight + 32)
              << "\" text-anchor=\"end\">Hz</text>";
    }
    // A level outside the value range is drawn on the nearest edge by y(), while the label still
    // gives its real figure. Call it before line() to keep it beneath the curves.
    void level(double v, const char* colour, const std::string& label) {
        body_ << "<line x1=\"" << num(kLeft) << "\" x2=\"" << num(kLeft + kPlotWidth) << "\" y1=\"" << num(y(v))
              << "\" y2=\"" << num(y(v)) << "\" stroke=\"" << colour << "\" stroke-dasharray=\"6 4\" stroke-width=\"1\"/>"
              << "<text class=\"tick\" x=\"" << num(kLeft + kPlotWidth - 4) << "\" y=\"" << num(y(v) - 5)
              << "\" text-anchor=\"end\" fill=\"" << colour << "\">" << escaped(label) << "</text>";
    }
    // A series of (x, y) points as one line.
    void line(const std::vector<std::pair<double, double>>& points, const char* colour, double width, bool dashed,
              double opacity = 1.0) {
        // A series without values, such as an empty timeline, leaves no element at all, and the
        // chart shows just its grid.
        if (points.empty()) return;
        body_ << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"" << num(width)
              << "\" stroke-opacity=\"" << num(opacity, 2) << "\" stroke-linejoin=\"round\""
              << (dashed ? " stroke-dasharray=\"5 3\"" : "") << " points=\"";
        // Each point is clamped by x() and y(), so a curve that leaves the range runs flat along
        // the border instead of crossing the labels.
        for (const auto& [px, py] : points) body_ << num(x(px)) << "," << num(y(py)) << " ";
        body_ << "\"/>";
    }
    // The defaults are those of the thick curves, so an entry for one needs only label, colour and
    // dash. Labels are not escaped and must hold no markup characters.
    struct Key {
        const char* label;
        const char* colour;
        bool dashed;
        double width = 2.5;
        double opacity = 1.0;
    };
    void legend(std::initializer_list<Key> entries) {
        double at = kLeft;
        for (const auto& [label, colour, dashed, width, opacity] : entries) {
            body_ << "<line x1=\"" << num(at) << "\" x2=\"" << num(at + 22) << "\" y1=\"" << num(kHeight - 10)
                  << "\" y2=\"" << num(kHeight - 10) << "\" stroke=\"" << colour << "\" stroke-width=\"" << num(width)
                  << "\" stroke-opacity=\"" << num(opacity, 2) << "\""
                  << (dashed ? " stroke-dasharray=\"5 3\"" : "") << "/><text class=\"legend\" x=\"" << num(at + 28)
                  << "\" y=\"" << num(kHeight - 6) << "\">" << label << "</text>";
            // The width of the text is unknown here, so it is estimated at 7 units per character,
            // plus 28 for the sample line with its gap and 12 before the next entry. "input
            // momentary" has 15 characters and advances by 145. The four loudness entries end at
            // 664 of 900; longer labels could run out of the drawing, as nothing wraps.
            at += 40 + 7.0 * static_cast<double>(std::char_traits<char>::length(label));
        }
    }
    // Wraps what the drawing calls have collected, and changes nothing itself. SVG paints in
    // document order: the background comes first, then the body in the order of the calls, so
    // grids belong before curves, and a curve drawn later covers an earlier one.
    std::string svg() const {
        std::ostringstream out;
        out << "<figure><figcaption>" << escaped(title_) << "</figcaption><svg viewBox=\"0 0 " << kWidth << " "
            << kHeight << "\" role=\"img\" aria-label=\"" << escaped(title_) << "\">"
            << "<rect class=\"plot\" x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kPlotWidth
            << "\" height=\"" << kPlotHeight << "\"/>" << body_.str() << "</svg></figure>\n";
        return out.str();
    }

private:
    static std::string timeLabel(double t, double step) {
        // Steps from a minute up are all whole minutes, giving labels such as 5:00; there is no
        // hour field, so two hours read 120:00. Shorter steps give seconds, with a decimal only
        // for the half-second step.
        if (step >= 60) {
            const int minutes = static_cast<int>(t / 60);
            const int seconds = static_cast<int>(std::lround(t - minutes * 60.0));
            return std::to_string(minutes) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
        }
        return num(t, step < 1 ? 1 : 0) + " s";
    }

    // The margins hold the text: 56 on the left for value labels, 24 above for the unit, 56 below
    // for ticks, unit and legend. The grid and legend offsets rely on them.
    static constexpr double kWidth = 900, kHeight = 300, kLeft = 56, kTop = 24, kPlotWidth = 820, kPlotHeight = 220;
    std::string title_;
    double xLo_, xHi_, yLo_, yHi_;
    bool logX_;
    std::ostringstream body_;
};

// Nearly two points per unit of the plot's 820, so thinning hardly shows while the page stays
// small for long files.
constexpr std::size_t kMaxPoints = 1600;

// Time series of one value per 100 ms, thinned to at most kMaxPoints points: each point is the
// largest value of its stretch (peaks stay visible).
std::vector<std::pair<double, double>> series(const std::vector<float>& values, double step) {
    std::vector<std::pair<double, double>> points;
    if (values.empty()) return points;
    // Rounded up, so that the limit holds. An hour has 36000 values: 23 per point, which makes
    // 1566 points. Up to 1600 values, each one keeps its own point.
    const std::size_t per = (values.size() + kMaxPoints - 1) / kMaxPoints;
    for (std::size_t i = 0; i < values.size(); i += per) {
        // Starting from minus infinity lets a wholly silent stretch stay silent, which y() then
        // puts on the bottom edge.
        double best = -INFINITY;
        const std::size_t end = std::min(values.size(), i + per);
        for (std::size_t k = i; k < end; ++k) best = std::max(best, static_cast<double>(values[k]));
        // The point sits at the end of its stretch, as a loudness value of the timeline is taken
        // when its 100 ms are complete: the first one lies at 0.1 s, not at 0. The last stretch
        // may be shorter, and end accounts for that.
        points.emplace_back(static_cast<double>(end) * step, best);
    }
    return points;
}

std::string figureRow(const char* name, double in, double out, const char* unit) {
    std::ostringstream row;
    row << "<tr><th>" << name << "</th><td>" << cell(in) << "</td><td>" << cell(out) << "</td><td class=\"delta\">";
    // The change stays blank when either figure is infinite, as the difference would be infinite
    // or no number. The plus is written by hand, while a minus comes with the number: -18.2 to -14
    // shows +4.20.
    if (std::isfinite(in) && std::isfinite(out)) row << (out - in >= 0 ? "+" : "") << fixedText(out - in, 2);
    row << "</td><td class=\"unit\">" << unit << "</td></tr>";
    return row.str();
}

// The value is inserted as markup, because some rows carry a line break and a muted span. Callers
// must therefore escape the text parts themselves.
std::string settingRow(const char* name, const std::string& value) {
    return "<tr><th>" + std::string(name) + "</th><td>" + value + "</td></tr>";
}

// There is no default case, so a compiler can warn when a new type lacks a name; the return after
// the switch serves values outside the enumeration.
const char* bandTypeName(EqBandType t) {
    switch (t) {
        case EqBandType::LowCut: return "low cut";
        case EqBandType::LowShelf: return "low shelf";
        case EqBandType::Bell: return "bell";
        case EqBandType::Notch: return "notch";
        case EqBandType::HighShelf: return "high shelf";
        case EqBandType::HighCut: return "high cut";
    }
    return "band";
}

std::string onOff(bool on) { return on ? "on" : "off"; }

// Mixes two sources: what was asked for comes from the job and its config, what came out (audio
// format, gain, passes) from the result. The sample rate must not be 0, as the duration is divided
// by it.
std::string settingsTables(const RenderJob& job, const RenderResult& r) {
    const MasteringConfig& c = job.config;
    std::ostringstream out;
    out << "<div class=\"cols\"><table class=\"settings\"><caption>Render</caption>"
        << settingRow("Settings from", escaped(job.settingsName))
        << settingRow("Input", escaped(job.input) + "<br><span class=\"muted\">" + escaped(r.inputDescription) + "</span>")
        << settingRow("Output", escaped(job.output) + "<br><span class=\"muted\">" + escaped(r.outputDescription) + "</span>")
        << settingRow("Audio", std::to_string(r.channels) + " ch, " + std::to_string(r.sampleRate) + " Hz, " +
                                   fixedText(static_cast<double>(r.frames) / r.sampleRate, 2) + " s")
        << settingRow("Buffer", std::to_string(job.bufferFrames) + " frames")
        << settingRow("Output gain", fixedText(r.outputGainDb, 2) + " dB")
        << settingRow("Passes", std::to_string(r.passes));
    // This row still belongs to the Render table, which is closed only by the next statement.
    if (job.targetLufs)
        out << settingRow("Target", fixedText(*job.targetLufs, 1) + " LUFS, true-peak ceiling " +
                                        fixedText(job.truePeakCeilingDb, 1) + " dBTP");
    out << "</table><table class=\"settings\"><caption>Chain</caption>"
        << settingRow("Equaliser", onOff(c.eqEnabled) + ", " + std::to_string(c.bandCount) + " bands")
        << settingRow("Compressor", onOff(c.compressor.enabled) + ", " + fixedText(c.compressor.thresholdDb, 1) +
                                        " dB, " + fixedText(c.compressor.ratio, 1) + ":1, attack " +
                                        fixedText(c.compressor.attackSec * 1000, 0) + " ms, release " +
                                        fixedText(c.compressor.releaseSec * 1000, 0) + " ms")
        << settingRow("Colour", onOff(c.color.enabled) + ", mode " + std::to_string(c.color.mode) + ", drive " +
                                    fixedText(c.color.driveDb, 1) + " dB, mix " + fixedText(c.color.mixPct, 0) + " %")
        << settingRow("Width", onOff(c.width.enabled) + ", " + fixedText(c.width.widthPct, 0) + " %, mix " +
                                   fixedText(c.width.mixPct, 0) + " %")
        << settingRow("Limiter", onOff(c.output.limiterEnabled) + ", ceiling " +
                                     fixedText(c.output.limiterCeilingDb, 2) + " dB, drive " +
                                     fixedText(c.output.limiterDriveDb, 2) + " dB")
        << settingRow("Input gain", fixedText(c.output.inputGainDb, 2) + " dB")
        << settingRow("Bypass", onOff(c.output.bypass)) << "</table></div>";
    if (c.bandCount > 0) {
        out << "<div class=\"scroll\"><table class=\"bands\"><caption>Equaliser bands</caption><tr><th>#</th><th>type</th><th>Hz</th>"
               "<th>dB</th><th>Q</th><th>slope</th><th></th></tr>";
        // Stops at kMaxEqBands even if bandCount is larger, whereas the Equaliser row above prints
        // bandCount as it is. Disabled bands are listed too, marked "off" in the last column, so
        // the numbers match the positions in the config.
        for (std::size_t i = 0; i < c.bandCount && i < kMaxEqBands; ++i) {
            const EqBand& b = c.bands[i];
            out << "<tr><td>" << i + 1 << "</td><td>" << bandTypeName(b.type) << "</td><td>" << fixedText(b.frequency, 0)
                << "</td><td>" << fixedText(b.gainDb, 2) << "</td><td>" << fixedText(b.q, 2) << "</td><td>"
                << static_cast<int>(b.slope) << "</td><td>" << (b.enabled ? "" : "off") << "</td></tr>";
        }
        out << "</table></div>";
    }
    return out.str();
}

}  // namespace

// Only builds the text and writes no file. The charts are filled first and turned into SVG at the
// end, when the page is put together.
std::string htmlReportText(const RenderJob& job, const RenderResult& r) {
    // The lower bound gives the time axes a width even for a render of no frames. It does not help
    // with a sample rate of 0: 0 / 0 is a NaN, which std::max would return here.
    const double seconds = std::max(static_cast<double>(r.frames) / r.sampleRate, 0.1);
    // Used for the loudness timelines and the gain reductions alike, so both must hold one value
    // per this step to line up with the time axis.
    const double step = LoudnessTimeline::kStepSeconds;
    const std::string name = std::filesystem::path(job.output).filename().string();

    // Loudness over time, on a scale that holds the programme: from 30 LU below the louder
    // integrated loudness (at least down to -60) up to 0.
    double top = -INFINITY;
    // A silent side has an integrated loudness of minus infinity and is left out; if both are
    // silent, top stays infinite and the axis falls back to -60.
    for (const double v : {r.input.integratedLufs, r.output.integratedLufs})
        if (std::isfinite(v)) top = std::max(top, v);
    // Rounded down to a multiple of 6 so that the bottom edge meets a line of gridY(6). With -14
    // LUFS as the louder one, (-14 - 30) / 6 = -7.33 goes down to -8, and the axis starts at -48.
    const double lo = std::isfinite(top) ? std::min(-30.0, std::floor((top - 30) / 6) * 6) : -60;
    Chart loudness("Loudness over time (momentary and short-term, LUFS)", 0, seconds, lo, 0, false);
    loudness.gridY(6, "LUFS");
    loudness.gridTime(seconds);
    if (job.targetLufs) loudness.level(*job.targetLufs, "#888", "target " + fixedText(*job.targetLufs, 1) + " LUFS");
    // Momentary thin and pale under short-term thick; the input's short-term dashed so that it shows
    // where the output lies on it.
    loudness.line(series(r.inputTimeline.momentary, step), kInputColour, 1, false, 0.45);
    loudness.line(series(r.outputTimeline.momentary, step), kOutputColour, 1, false, 0.45);
    loudness.line(series(r.outputTimeline.shortTerm, step), kOutputColour, 2.5, false);
    loudness.line(series(r.inputTimeline.shortTerm, step), kInputColour, 2.5, true);
    // The legend is not derived from the lines drawn above: a change of colour, dash or opacity
    // there has to be repeated here.
    loudness.legend({{"input momentary", kInputColour, false, 1.5, 0.45},
                     {"output momentary", kOutputColour, false, 1.5, 0.45},
                     {"input short-term", kInputColour, true},
                     {"output short-term", kOutputColour, false}});

    // The scale is fixed, and levels outside -96 to 6 dB run along the edges. The band levels are
    // plotted as the result holds them; no tilt is applied here.
    Chart spectrum("Average spectrum (analyzer bands, +1.5 dB per octave tilt, dB)", 20, 20000, -96, 6, true);
    spectrum.gridY(12, "dB");
    spectrum.gridFrequency();
    // Without valid spectra the chart keeps its grid and legend and simply has no curves.
    if (r.spectraValid) {
        std::vector<std::pair<double, double>> in, out;
        for (std::size_t i = 0; i < kSpectrumBands; ++i) {
            in.emplace_back(r.spectrumCentresHz[i], r.spectrumInDb[i]);
            out.emplace_back(r.spectrumCentresHz[i], r.spectrumOutDb[i]);
        }
        spectrum.line(out, kOutputColour, 2.5, false);
        spectrum.line(in, kInputColour, 2.5, true);
    }
    spectrum.legend({{"input", kInputColour, true}, {"output", kOutputColour, false}});

    // Reductions are positive dB here. Starting at 1 gives the axis a range of 3 dB even when
    // nothing was reduced, so y() never divides by 0.
    float largest = 1.0f;
    for (const float v : r.compressorGrDb) largest = std::max(largest, v);
    for (const float v : r.limiterGrDb) largest = std::max(largest, v);
    // Rounded up to a multiple of 3: a largest reduction of 7.2 dB gives an axis down to -9.
    const double grRange = std::ceil(largest / 3.0) * 3.0;
    Chart reduction("Gain reduction over time (dB)", 0, seconds, -grRange, 0, false);
    // The step widens with the range to keep the lines few: 3 dB gets steps of 1, 9 dB steps of 3,
    // 15 dB steps of 6.
    reduction.gridY(grRange > 12 ? 6 : (grRange > 6 ? 3 : 1), "dB");
    reduction.gridTime(seconds);
    // Reduction drawn downwards from 0 dB; thinned before negating, so each point keeps the deepest
    // reduction of its stretch.
    auto thinned = [&](const std::vector<float>& v) {
        std::vector<std::pair<double, double>> points = series(v, step);
        for (auto& p : points) p.second = -p.second;
        return points;
    };
    reduction.line(thinned(r.compressorGrDb), kCompressorColour, 1.5, false);
    reduction.line(thinned(r.limiterGrDb), kLimiterColour, 1.5, false);
    reduction.legend({{"compressor", kCompressorColour, false}, {"limiter", kLimiterColour, false}});

    std::ostringstream page;
    // The class names in this style sheet are the ones written by Chart, figureRow, settingsTables
    // and the verdicts, so a rename has to be made in both places.
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>Ostrel PRO render report: " << escaped(name) << "</title><style>\n"
            "body{font:14px/1.45 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;margin:0;background:#f4f5f7;color:#1c2030}\n"
            "main{max-width:960px;margin:0 auto;padding:24px}\n"
            "h1{font-size:22px;margin:0 0 2px}h1+p{margin:0 0 18px;color:#5a6072}\n"
            "section{background:#fff;border-radius:8px;box-shadow:0 1px 3px rgba(0,0,0,.08);padding:16px 20px;margin:0 0 16px}\n"
            "table{border-collapse:collapse}caption{text-align:left;font-weight:600;padding:0 0 6px}\n"
            "th,td{padding:4px 12px 4px 0;text-align:left;vertical-align:top}\n"
            ".figures td{text-align:right;font-variant-numeric:tabular-nums;min-width:64px}.figures th{font-weight:500}\n"
            ".scroll{overflow-x:auto}\n"
            "@media (max-width:640px){main{padding:12px}section{padding:12px}th,td{padding-right:6px}"
            ".figures td{min-width:0}h1{font-size:18px}}\n"
            ".figures thead th{text-align:right;color:#5a6072;font-weight:500}.figures thead th:first-child{text-align:left}\n"
            ".delta{color:#5a6072}.unit,.muted{color:#7a8092}\n"
            ".cols{display:flex;flex-wrap:wrap;gap:12px 40px}.settings th{color:#5a6072;font-weight:500;white-space:nowrap}\n"
            ".bands{margin-top:12px}.bands td,.bands th{padding-right:16px;font-variant-numeric:tabular-nums}\n"
            ".bands th{color:#5a6072;font-weight:500}\n"
            ".verdict{font-weight:600;margin:10px 0 0}.ok{color:#2d7a4f}.short{color:#b5561c}\n"
            "figure{margin:0}figcaption{font-weight:600;margin:0 0 4px}svg{width:100%;height:auto;display:block}\n"
            "svg .plot{fill:#fafbfc;stroke:#d5d8df}svg .grid{stroke:#e6e8ed;stroke-width:1}\n"
            "svg text{font:11px system-ui,sans-serif;fill:#5a6072}svg .legend{font-size:12px;fill:#1c2030}\n"
            "</style></head><body><main>\n";
    page << "<h1>" << escaped(name) << "</h1><p>Mastered by ostrel-render from " << escaped(job.input) << "</p>\n";

    // The last row has no input and output pair, so it bypasses figureRow: its cell spans two
    // columns, and two empty ones fill up the five of the header.
    page << "<section><div class=\"scroll\"><table class=\"figures\"><thead><tr><th></th><th>input</th><th>output</th><th>change</th><th></th>"
            "</tr></thead><tbody>"
         << figureRow("Integrated loudness", r.input.integratedLufs, r.output.integratedLufs, "LUFS")
         << figureRow("Loudness range", r.input.rangeLu, r.output.rangeLu, "LU")
         << figureRow("True peak", r.input.truePeakDbtp, r.output.truePeakDbtp, "dBTP")
         << figureRow("Sample peak", r.input.samplePeakDbfs, r.output.samplePeakDbfs, "dBFS")
         << "<tr><th>Largest reduction</th><td colspan=\"2\">compressor " << cell(r.largestCompressorGrDb)
         << " dB, limiter " << cell(r.largestLimiterGrDb) << " dB</td><td></td><td></td></tr></tbody></table></div>";
    // Silence has its own verdict because the shortfall against minus infinity would be infinite.
    // It is recognised by the exact text of targetLimit, so that text must stay the same where the
    // result is filled. Otherwise targetLimit is used as a noun in the sentence: a target of -14
    // with an output at -15.3 fell short by 1.30 LU.
    if (job.targetLufs) {
        if (r.targetReached)
            page << "<p class=\"verdict ok\">Target " << fixedText(*job.targetLufs, 1) << " LUFS reached: "
                 << cell(r.output.integratedLufs) << " LUFS with an output gain of " << fixedText(r.outputGainDb, 2)
                 << " dB.</p>";
        else if (r.targetLimit == "silent input")
            page << "<p class=\"verdict short\">Target " << fixedText(*job.targetLufs, 1)
                 << " LUFS not reached: the input is silent.</p>";
        else
            page << "<p class=\"verdict short\">Target " << fixedText(*job.targetLufs, 1) << " LUFS fell short by "
                 << fixedText(*job.targetLufs - r.output.integratedLufs, 2) << " LU: the " << escaped(r.targetLimit)
                 << " stops the output at " << cell(r.output.integratedLufs) << " LUFS.</p>";
    }
    page << "</section>\n<section>" << loudness.svg() << "</section>\n<section>" << spectrum.svg()
         << "</section>\n<section>" << reduction.svg() << "</section>\n<section>" << settingsTables(job, r)
         << "</section>\n</main></body></html>\n";
    return page.str();
}

}  // namespace ostrel::render
