/*
 * Plans and runs the rendering of many files in one go. jobTemplate() turns the options into a
 * base job, planBatch() copies it for each input with its own output name, and runBatch() renders
 * the jobs on worker threads. The workers draw job indexes from a shared counter and store each
 * result under the same index, while the calling thread shows progress. Once the workers are
 * joined, the results go into the table on standard output and, if asked for, one JSON report.
 */
#include "tools/ostrel-render/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/json_writer.h"
#include "os/stop_signals.h"
#include "os/terminal.h"
#include "tools/ostrel-render/audio_file.h"
#include "tools/ostrel-render/report.h"
#include "tools/ostrel-render/sndfile_io.h"

namespace ostrel::render {

namespace fs = std::filesystem;

namespace {

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// The audio files of a folder, in name order.
bool listFolder(const fs::path& folder, std::vector<fs::path>& files, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> found;
    // A failed increment sets ec and ends the loop, so a folder read only in part is reported as
    // an error and files stays untouched.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Kept apart from ec so that an entry whose type cannot be read is skipped instead of
        // ending the listing.
        std::error_code typeError;
        if (name.empty() || name[0] == '.' || !it->is_regular_file(typeError)) continue;
        if (sndfile::isAudioExtension(lowerExtension(name))) found.push_back(path);
    }
    if (ec) {
        error = "cannot list input folder " + inQuotes(folder.string()) + ": " + ec.message();
        return false;
    }
    // Directory iteration has no defined order. Only this folder's files are sorted, so the inputs
    // keep the order in which they were given.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

// Per file: frames done and expected, written by its render and read by the progress line.
struct FileProgress {
    // These are read while the render runs, hence atomic. A rate of 0 means that nothing has been
    // reported yet, and the progress line leaves such a file out.
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<int> rate{0};
};

// Text that is already wide enough is returned whole, never cut, so an overlong value shifts its
// row. "12.50" padded to 8 on the right-aligned side gets three spaces in front.
std::string padded(std::string s, std::size_t width, bool right) {
    if (s.size() >= width) return s;
    return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

std::string summaryTable(const std::vector<RenderJob>& jobs, const std::vector<RenderResult>& results,
                         double elapsed) {
    // Failed files count towards no audio time, and their sampleRate is not used as a divisor.
    std::size_t failedCount = 0;
    double audioSeconds = 0;
    // The width of the heading "file", the least the column can have.
    std::size_t nameWidth = 4;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (results[i].code != kExitOk) ++failedCount;
        else audioSeconds += static_cast<double>(results[i].frames) / results[i].sampleRate;
        nameWidth = std::max(nameWidth, fs::path(jobs[i].input).filename().string().size());
    }
    std::ostringstream out;
    out << "ostrel-render: batch of " << jobs.size() << " file" << (jobs.size() == 1 ? "" : "s") << ": "
        << jobs.size() - failedCount << " mastered, " << failedCount << " failed; " << fixedText(audioSeconds, 2)
        << " s of audio in " << fixedText(elapsed, 2) << " s, " << fixedText(audioSeconds / std::max(elapsed, 1e-9), 1)
        << "x real time\n";
    // One job with a target is enough to add the gain column, and then each row has to fill it,
    // failed ones included, to stay aligned.
    const bool anyTarget = std::any_of(jobs.begin(), jobs.end(), [](const RenderJob& j) { return j.targetLufs.has_value(); });
    out << "  " << padded("file", nameWidth, false) << "  " << padded("seconds", 8, true) << "  "
        << padded("in LUFS", 8, true) << "  " << padded("out LUFS", 8, true) << "  " << padded("out LRA", 7, true)
        << "  " << padded("out dBTP", 8, true) << (anyTarget ? "  " + padded("gain dB", 7, true) : "") << "  result\n";
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const RenderResult& r = results[i];
        out << "  " << padded(fs::path(jobs[i].input).filename().string(), nameWidth, false);
        if (r.code != kExitOk) {
            const std::string none = "-";
            out << "  " << padded(none, 8, true) << "  " << padded(none, 8, true) << "  " << padded(none, 8, true)
                << "  " << padded(none, 7, true) << "  " << padded(none, 8, true)
                << (anyTarget ? "  " + padded(none, 7, true) : "") << "  failed: " << r.error << "\n";
            continue;
        }
        std::string result = "ok";
        if (jobs[i].targetLufs && !r.targetReached) {
            // A silent input has no meaningful distance to the target, so only the reason is
            // given. Otherwise the gap is shown: a target of -14 and an output of -15.2 give 1.20
            // LU, followed by what limited the gain.
            result = r.targetLimit == "silent input"
                         ? "target not reached: silent input"
                         : "fell short by " + fixedText(*jobs[i].targetLufs - r.output.integratedLufs, 2) + " LU (" +
                               r.targetLimit + ")";
        }
        out << "  " << padded(fixedText(static_cast<double>(r.frames) / r.sampleRate, 2), 8, true) << "  "
            << padded(fixedText(r.input.integratedLufs, 2), 8, true) << "  "
            << padded(fixedText(r.output.integratedLufs, 2), 8, true) << "  "
            << padded(fixedText(r.output.rangeLu, 2), 7, true) << "  "
            << padded(fixedText(r.output.truePeakDbtp, 2), 8, true)
            << (anyTarget ? "  " + padded(fixedText(r.outputGainDb, 2), 7, true) : "") << "  " << result << "\n";
    }
    return out.str();
}

// Entries follow the order of the jobs, not the order in which they finished, and failed files get
// an entry too.
std::string batchJson(const std::vector<RenderJob>& jobs, const std::vector<RenderResult>& results) {
    std::string out;
    JsonWriter w(out, 2);
    w.beginObject().key("files").beginArray();
    for (std::size_t i = 0; i < jobs.size(); ++i)
        results[i].code == kExitOk ? writeJsonReport(w, jobs[i], results[i]) : writeFailedReport(w, jobs[i], results[i]);
    w.endArray().endObject();
    return out + "\n";
}

}  // namespace

RenderJob jobTemplate(const Options& options, const MasteringConfig& config) {
    RenderJob job;
    job.input = options.input;
    job.output = options.output;
    job.telemetryPath = options.telemetryPath;
    job.jsonReportPath = options.jsonReportPath;
    job.htmlReportPath = options.htmlReportPath;
    job.settingsName = settingsName(options);
    job.config = config;
    job.bufferFrames = options.bufferFrames;
    job.analyzer = options.analyzer;
    // Without a target the optional stays empty, which is how the summary table tells that there
    // is none.
    if (options.hasTarget) job.targetLufs = options.targetLufs;
    job.truePeakCeilingDb = options.truePeakCeiling;
    return job;
}

// Expects at least one entry in options.inputs, as the message for an empty batch names the first.
// Use jobs only when this returns true: after a name clash it holds the jobs planned up to that
// point.
bool planBatch(const Options& options, const RenderJob& base, std::vector<RenderJob>& jobs, std::string& error) {
    // The "x." makes a file name of the format, so it passes through the same lower-casing and
    // lookup as a real extension: "FLAC" is checked as "flac".
    if (!options.format.empty() && !sndfile::isAudioExtension(lowerExtension("x." + options.format))) {
        error = "--format " + inQuotes(options.format) + " names no audio format that can be written";
        return false;
    }
    std::vector<fs::path> inputs;
    for (const std::string& input : options.inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            if (!listFolder(input, inputs, error)) return false;
        } else {
            inputs.emplace_back(input);  // a missing or unreadable file fails as that file's render
        }
    }
    // Inputs that are not folders are always added, so this happens only when all of them are
    // folders without audio files.
    if (inputs.empty()) {
        error = "no audio files in " + inQuotes(options.inputs.front()) +
                (options.inputs.size() > 1 ? " and the other inputs" : "");
        return false;
    }
    std::map<fs::path, std::string> outputs;  // output name -> the input that writes it
    jobs.clear();
    for (const fs::path& input : inputs) {
        fs::path name = input.filename();
        // This can make names collide that were distinct before: with the format flac, song.wav
        // and song.aiff both become song.flac.
        if (!options.format.empty()) name.replace_extension(options.format);
        RenderJob job = base;
        job.jsonReportPath.clear();  // the batch writes one report of every file
        job.input = input.string();
        job.output = (fs::path(options.outputDir) / name).string();
        const fs::path key = fs::path(options.outputDir) / name;
        // emplace keeps the first entry, so it->second is the earlier input. The same file given
        // twice is refused here as well.
        if (const auto [it, inserted] = outputs.emplace(key, job.input); !inserted) {
            error = "inputs " + inQuotes(it->second) + " and " + inQuotes(job.input) + " would both write " +
                    inQuotes(job.output) + "; rename one or render them apart";
            return false;
        }
        jobs.push_back(std::move(job));
    }
    std::error_code ec;
    // Done after the clash check, so a refused batch creates no folder.
    fs::create_directories(options.outputDir, ec);
    // What counts is whether the folder is there now, be it new or old; ec only supplies the
    // reason.
    if (!fs::is_directory(options.outputDir)) {
        error = "cannot create output folder " + inQuotes(options.outputDir) + (ec ? ": " + ec.message() : "");
        return false;
    }
    return true;
}

int runBatch(const std::vector<RenderJob>& jobs, unsigned parallel, const std::string& jsonReportPath,
             std::string& error) {
    // hardware_concurrency() may return 0 when the number is unknown, so at least one worker is
    // used.
    if (parallel == 0) parallel = std::max(1u, std::thread::hardware_concurrency());
    // Eight threads for three jobs become three. With no jobs there are no workers, and the
    // waiting loop below ends at once.
    parallel = std::min<unsigned>(parallel, static_cast<unsigned>(jobs.size()));

    TextFileWriter report;
    std::string why;
    // Opened before any rendering, so that a bad report path fails at once and not after all the
    // work is done.
    if (!jsonReportPath.empty() && !report.open(jsonReportPath, why)) {
        error = "cannot write report " + inQuotes(jsonReportPath) + ": " + why;
        return kExitBadInput;
    }

    // Sized before the workers start and not resized after, so each worker can write its own
    // element without a lock.
    std::vector<RenderResult> results(jobs.size());
    const std::unique_ptr<FileProgress[]> progress(new FileProgress[jobs.size()]);
    std::atomic<std::size_t> next{0}, finished{0}, failedCount{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < parallel; ++w) {
        workers.emplace_back([&] {
            // fetch_add hands out each index once. Every worker stops on its first index past the
            // end, so five jobs and two workers leave next at 7.
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                FileProgress& p = progress[i];
                // An exception leaving a thread function would terminate the whole program; caught
                // here, it fails just this file.
                try {
                    results[i] = renderFile(jobs[i], [&p](std::uint64_t done, std::uint64_t total, int rate) {
                        p.done.store(done, std::memory_order_relaxed);
                        p.total.store(total, std::memory_order_relaxed);
                        p.rate.store(rate, std::memory_order_relaxed);
                    });
                } catch (const std::exception& e) {
                    results[i].code = kExitFailure;
                    results[i].error = std::string("internal error: ") + e.what();
                }
                if (results[i].code != kExitOk) failedCount.fetch_add(1);
                // Counted last, after the result and the failure are stored, so the waiting loop
                // cannot end before failedCount is complete.
                finished.fetch_add(1);
            }
        });
    }

    // The progress line: files finished, audio mastered and the speed of the batch.
    const bool showProgress = os::isTerminal(os::StandardStream::Error);
    bool shown = false;
    while (finished.load() < jobs.size()) {
        // Sleeping also paces the loop when no progress is shown. The batch may therefore end up
        // to about 200 ms after its last file, which the elapsed time includes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!showProgress) continue;
        double audioSeconds = 0;
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (const int rate = progress[i].rate.load(std::memory_order_relaxed); rate > 0)
                audioSeconds += static_cast<double>(progress[i].done.load(std::memory_order_relaxed)) / rate;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cerr << "\rostrel-render: " << finished.load() << " of " << jobs.size() << " files done ("
                  << failedCount.load() << " failed), " << fixedText(audioSeconds, 1) << " s of audio, "
                  << fixedText(audioSeconds / std::max(elapsed, 1e-9), 1) << "x real time   " << std::flush;
        shown = true;
    }
    // A std::thread that is still joinable when destroyed terminates the program, and results may
    // be read freely only after the joins.
    for (std::thread& t : workers) t.join();
    if (shown) std::cerr << "\r" << std::string(78, ' ') << "\r" << std::flush;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Checked before the report is written, so an interrupted batch prints its table but puts no
    // JSON report in place.
    if (os::stopRequested()) {
        error = "interrupted; the files not finished were not written";
        std::cout << summaryTable(jobs, results, elapsed) << std::flush;
        return kExitInterrupted;
    }
    // commit runs only after a complete write, and why holds the reason of whichever step failed.
    // The report is written even if some files failed.
    if (!jsonReportPath.empty() && (!report.write(batchJson(jobs, results), why) || !report.commit(why))) {
        std::cout << summaryTable(jobs, results, elapsed) << std::flush;
        error = "cannot write report " + inQuotes(jsonReportPath) + ": " + why;
        return kExitFailure;
    }
    std::cout << summaryTable(jobs, results, elapsed) << std::flush;
    // One failed file makes the exit code a failure, though the files that succeeded stay in
    // place.
    if (failedCount.load() > 0) {
        error = std::to_string(failedCount.load()) + " of " + std::to_string(jobs.size()) + " files failed";
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace ostrel::render
