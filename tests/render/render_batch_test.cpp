// ostrel-render's batches: a folder and single files into an output folder, several at a time; every
// output is the bytes of a single render, a failing file is reported and the others are finished.
#include <sndfile.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "tests/render/render_test_support.h"

using namespace rendertest;
namespace fs = std::filesystem;

// Each case runs one batch, checks its summary, folder and report, then renders the good inputs
// singly and compares bytes. Tracks of different length, rate and channel count would expose state
// carried from one file to the next.
TEST(RenderBatch, AFolderAndFilesGiveTheBytesOfSingleRenders) {
    TempDir dir;
    fs::create_directories(dir.path() / "album");
    writeSound(dir / "album/01 intro.wav", makeSignal(30000, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSound(dir / "album/02 song.flac", makeSignal(50000, 2, 44100, 0.8f), 2, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeSound(dir / "album/03 mono.wav", makeSignal(20000, 1, 48000), 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // The extension makes this a batch member although its content cannot be decoded. It counts
    // towards the 5 files, whereas the text file and the hidden file do not.
    std::ofstream(dir / "album/04 broken.wav") << "not audio";
    std::ofstream(dir / "album/notes.txt") << "left out: no audio extension";
    std::ofstream(dir / "album/.hidden.wav") << "left out: hidden";
    writeSound(dir / "bonus.aiff", makeSignal(10000, 2, 48000), 2, 48000, SF_FORMAT_AIFF | SF_FORMAT_FLOAT);

    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> outputs;  // the good files' outputs, in input order
    };
    // The job count is given once as a separate argument and once attached. Without --format an
    // output keeps its input's extension; with it, "02 song.flac" becomes "02 song.wav".
    const Case cases[] = {
        {{"-j", "3"}, {"01 intro.wav", "02 song.flac", "03 mono.wav", "bonus.aiff"}},
        {{"-j1", "--format", "wav", "--target-lufs", "-18"}, {"01 intro.wav", "02 song.wav", "03 mono.wav", "bonus.wav"}},
    };
    // Runs parallel to the outputs of each case, index by index, so the broken file has no entry
    // here.
    const std::vector<std::string> inputs = {dir / "album/01 intro.wav", dir / "album/02 song.flac",
                                             dir / "album/03 mono.wav", dir / "bonus.aiff"};
    for (const Case& c : cases) {
        // Removes the previous case's outputs, which would otherwise turn up in the directory
        // listing below.
        fs::remove_all(dir.path() / "out");
        std::vector<std::string> args = c.extra;
        for (const std::string& a : {std::string("--output-dir"), dir / "out", std::string("--report"), dir / "batch.json",
                                     dir / "album", dir / "bonus.aiff"})
            args.push_back(a);
        const RunResult r = runRender(args);
        // Exit code 1 means that the batch ran and some file failed; a batch refused beforehand
        // ends with 2.
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("1 of 5 files failed"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("batch of 5 files: 4 mastered, 1 failed"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("04 broken.wav"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("failed: cannot read input"), std::string::npos) << r.out;
        std::vector<std::string> expectedFiles = c.outputs;
        // Directory iteration has no defined order, so both lists are sorted before they are
        // compared. Equality also shows that the broken input left no file behind.
        std::sort(expectedFiles.begin(), expectedFiles.end());
        std::vector<std::string> written;
        for (const auto& e : fs::directory_iterator(dir.path() / "out")) written.push_back(e.path().filename().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, expectedFiles);

        ostrel::JsonValue report;
        ASSERT_TRUE(ostrel::parseJson(fileBytes(dir / "batch.json"), report));
        ASSERT_EQ(report.member("files")->items().size(), 5u);
        // The report keeps input order even with several jobs: the broken file is the fourth input
        // and must sit at index 3.
        EXPECT_NE(report.member("files")->items()[3].member("error"), nullptr);

        // Each output is what a single render of its input with the same settings writes.
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::vector<std::string> single;
            // Carries over only the options that shape the sound. "-j" and "--format" are dropped
            // with their values and "-j1" on its own, so the second case leaves "--target-lufs
            // -18" and the first leaves nothing.
            for (std::size_t k = 0; k < c.extra.size(); ++k) {
                if (c.extra[k] == "--format") ++k;
                else if (c.extra[k].rfind("-j", 0) != 0) single.push_back(c.extra[k]);
                else if (c.extra[k] == "-j") ++k;
            }
            single.push_back(inputs[i]);
            // The name ends in the batch output's extension, which lets the single render choose
            // the same file format without --format.
            single.push_back(dir / ("single-" + c.outputs[i]));
            const RunResult one = runRender(single);
            ASSERT_EQ(one.exitCode, 0) << one.err;
            EXPECT_EQ(fileBytes(dir / ("out/" + c.outputs[i])), fileBytes(dir / ("single-" + c.outputs[i]))) << c.outputs[i];
            // Clears the file so that the next case cannot be compared with a leftover of the same
            // name.
            fs::remove(dir / ("single-" + c.outputs[i]));
        }
    }
}

TEST(RenderBatch, PlansThatCannotWorkAreRefusedBeforeAnyRender) {
    TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    fs::create_directories(dir.path() / "empty");
    writeSound(dir / "a/x.wav", makeSignal(1000, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeSound(dir / "b/x.wav", makeSignal(1000, 2, 48000), 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Folder b holds two inputs that share a stem. Their output names collide only once --format
    // gives them the same extension.
    writeSound(dir / "b/x.flac", makeSignal(1000, 2, 48000), 2, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Outputs are named without their source folder, so x.wav from a and x.wav from b land on the
    // same path.
    const Case cases[] = {
        {{dir / "a", dir / "b/x.wav"}, "would both write"},
        {{"--format", "wav", dir / "b"}, "would both write"},
        {{"--format", "xyz", dir / "a"}, "--format \"xyz\" names no audio format"},
        {{dir / "empty"}, "no audio files in"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--output-dir", dir / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runRender(args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The output folder may exist after a refusal, but then it must be empty.
        EXPECT_FALSE(fs::exists(dir.path() / "out") && !fs::is_empty(dir.path() / "out")) << c.message;
    }
    // Options of a single file stay out of a batch; -j and --format need one.
    EXPECT_NE(runRender({"--output-dir", dir / "out", "--telemetry", dir / "t.jsonl", dir / "a"}).err.find("cover one file"),
              std::string::npos);
    // Without --output-dir the two names are an input and an output, so -j has no batch to apply
    // to.
    EXPECT_NE(runRender({"-j", "2", dir / "a/x.wav", dir / "y.wav"}).err.find("belong to a batch"), std::string::npos);
}
