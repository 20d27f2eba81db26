/*
 * Checks how ffmpeg's encoder listing becomes a choice of H.264 backend and the flags that
 * `check_encoders` answers. The path under test runs from the listing, through a match on encoder
 * names, to a test encode that decides whether the hardware encoder is usable. Scripted cases
 * write a shell script named ffmpeg into a temporary folder, then pass its path or make that
 * folder the PATH; two cases use the ffmpeg installed on the machine. The script saves its
 * arguments to a file, which shows afterwards whether a test encode ran.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/testing/fake_app.h"
#include "support/fixtures.h"
#include "video/commands.h"
#include "video/encoders.h"

using namespace kelvoro;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each row sets a trap for a looser match: libx264 is a prefix of libx264rgb, hap and prores_ks
// turn up in descriptions, one row starts with a hyphen, one heading has hap as its second word,
// and the last row has a single word. One row ends in CRLF.
const char* kListing =
    "Encoders:\n"
    " V..... = Video\n"
    " A..... = Audio\n"
    " ------\n"
    " V....D libx264rgb           libx264 H.264 / AVC (codec h264)\r\n"
    " V....D hap_alpha            not a real name, hap mentioned later\n"
    " V....D prores_aw            Apple ProRes (codec prores) prores_ks\n"
    " V....D h264_videotoolbox    VideoToolbox H.264 Encoder (codec h264)\n"
    "-V..... libx264              a line starting with a hyphen\n"
    "Encoders: hap\n"
    "  lonely\n";

// A stand-in ffmpeg that lists `listing` and answers a test encode with `encode_exit`,
// leaving its arguments in "encode-args" when it runs one.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& listing, int encode_exit) {
    std::ofstream(dir / "listing.txt") << listing;
    const fs::path script = dir / "ffmpeg";
    // The second argument tells the two uses apart: a listing call has -encoders there, a test
    // encode has -loglevel. The temporary stream closes at the end of the statement, so the script
    // is complete on disk before it is run.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "if [ \"$2\" = -encoders ]; then cat '" << (dir / "listing.txt").string() << "'; exit 0; fi\n"
                          << "printf '%s\\n' \"$@\" > '" << (dir / "encode-args").string() << "'\n"
                          << "exit " << encode_exit << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts `dir` alone on the PATH for the life of the object.
class PathOverride {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. PATH must be set at this point, and the change holds for the
    // whole process.
    explicit PathOverride(const fs::path& dir) : saved_(std::getenv("PATH")) { setenv("PATH", dir.c_str(), 1); }
    ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

}  // namespace

TEST(EncoderListing, MatchesTheSecondWordOfEncoderLinesOnly) {
    // "=" counts as an encoder because the legend row " V..... = Video" has the shape of an
    // encoder row with "=" as its second word. "Video" is the third word there and does not count.
    const std::pair<const char*, bool> cases[] = {
        {"h264_videotoolbox", true}, {"libx264rgb", true}, {"libx264", false}, {"hap", false},
        {"hap_alpha", true},         {"prores_ks", false}, {"prores_aw", true}, {"=", true},
        {"V....D", false},           {"lonely", false},   {"Video", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(encoder_listing_contains(kListing, name), expected) << name;
}

TEST(EncoderSelection, TestEncodeDecidesTheHardwareEncoder) {
    test_support::TempDir dir;
    // kListing alone offers libx264rgb but not libx264, so the software fallback needs this extra
    // row.
    const std::string with_x264 = std::string(kListing) + " V....D libx264              libx264 H.264\n";
    struct Case {
        const char* what;
        std::string listing;
        int encode_exit;
        std::optional<H264Backend> expected;
        bool encode_runs;
    };
    const Case cases[] = {
        {"hardware encode works", kListing, 0, H264Backend::VideoToolbox, true},
        {"hardware encode fails, libx264 listed", with_x264, 1, H264Backend::Libx264, true},
        {"hardware encode fails, nothing else", kListing, 1, std::nullopt, true},
        {"hardware encoder not listed", " V....D libx264  x\n", 0, H264Backend::Libx264, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder. Without this, the arguments left by the third case would
        // make the fourth look as if it had run a test encode.
        fs::remove(dir / "encode-args");
        const fs::path ffmpeg = fake_ffmpeg(dir.path(), c.listing, c.encode_exit);
        auto listing = ffmpeg_encoder_listing(ffmpeg);
        ASSERT_TRUE(listing);
        EXPECT_EQ(*listing, c.listing);
        EXPECT_EQ(select_h264_backend(ffmpeg, *listing), c.expected);
        EXPECT_EQ(fs::exists(dir / "encode-args"), c.encode_runs);
        if (c.encode_runs) {
            // The script prints one argument per line, so this fixes both the arguments and their
            // order. The encode makes a single 64x64 black frame and sends it to the null muxer,
            // which writes no file.
            EXPECT_EQ(read_all(dir / "encode-args"),
                      "-hide_banner\n-loglevel\nerror\n-f\nlavfi\n-i\ncolor=c=black:s=64x64:d=0.04\n-frames:v\n1\n"
                      "-an\n-c:v\nh264_videotoolbox\n-q:v\n65\n-f\nnull\n-\n");
        }
    }
    EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(EncoderAvailabilityCheck, ReadsThisMachinesFfmpeg) {
    auto a = list_encoder_availability();
    ASSERT_TRUE(a) << a.error().to_json_text();
    // Holds on a machine whose ffmpeg lists libx264 and whose VideoToolbox encoder is unlisted or
    // fails its test encode.
    EXPECT_EQ(a->h264_backend, H264Backend::Libx264);
    EXPECT_EQ(a->to_json().dump(), R"({"h264":true,"proRes":true,"hap":true})");
}

TEST(EncoderAvailabilityCheck, ListingFailuresAreInternalErrors) {
    test_support::TempDir dir;
    const fs::path script = dir / "ffmpeg";
    // The C++ escape puts the raw byte 0xFF into the script. It is not valid UTF-8, so the error
    // text below shows U+FFFD in its place. `echo` is built into the shell and still works with
    // the PATH replaced.
    std::ofstream(script) << "#!/bin/sh\necho 'broken \377' >&2\nexit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    PathOverride path(dir.path());
    auto a = list_encoder_availability();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), AppError::internal("could not list ffmpeg encoders. broken \xEF\xBF\xBD\n"));

    // The PATH now names a folder with no ffmpeg in it, so the lookup itself fails and gives a
    // code of its own instead of an internal error.
    fs::remove(script);
    auto missing = list_encoder_availability();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_json_text(), R"({"code":"binaryNotFound","params":{"name":"ffmpeg"}})");
}

TEST(EncoderAvailabilityCheck, AListingThatNeverEndsIsKilledAtItsBound) {
    test_support::TempDir dir;
    const fs::path script = dir / "ffmpeg";
    // exec turns the shell into sleep, so the process that is killed at 400 ms is the sleeper
    // itself and no grandchild is left holding the pipe.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 1000\n";
    fs::permissions(script, fs::perms::owner_all);
    auto listing = ffmpeg_encoder_listing(script, CollectLimits{std::chrono::milliseconds(400), 1024});
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), AppError::internal("could not run ffmpeg: timed out after 400 ms"));
    EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(EnsureFormatSupported, NamesTheMissingFamily) {
    EncoderAvailability none;
    EncoderAvailability all{true, true, true, H264Backend::Libx264};
    const std::pair<OutputFormat, const char*> cases[] = {
        {OutputFormat::H264, "H.264"},        {OutputFormat::ProRes422, "ProRes"}, {OutputFormat::ProRes422Hq, "ProRes"},
        {OutputFormat::ProRes4444, "ProRes"}, {OutputFormat::Hap, "HAP"},          {OutputFormat::HapAlpha, "HAP"},
        {OutputFormat::HapQ, "HAP"},
    };
    for (const auto& [format, family] : cases) {
        auto missing = ensure_format_supported(format, none);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), AppError(ErrorCode::EncoderMissing).with_param("encoder", family));
        EXPECT_TRUE(ensure_format_supported(format, all));
    }
    // The third flag is the HAP one: HapQ passes with it alone while ProRes4444 is still refused.
    EncoderAvailability only_hap{false, false, true, std::nullopt};
    EXPECT_TRUE(ensure_format_supported(OutputFormat::HapQ, only_hap));
    EXPECT_FALSE(ensure_format_supported(OutputFormat::ProRes4444, only_hap));
}

TEST(CheckEncodersCommand, AnswersThreeFlags) {
    kelvoro::testing::FakeApp app;
    Dispatcher d;
    register_video_commands(d);
    auto answer = kelvoro::testing::call(d, app, "check_encoders", json::object());
    ASSERT_TRUE(answer);
    // The chosen backend stays out of the answer, which has these three keys and no more.
    EXPECT_EQ(answer->dump(), R"({"h264":true,"proRes":true,"hap":true})");
    EXPECT_TRUE(test_support::child_pids().empty());
}
