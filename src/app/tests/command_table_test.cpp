// The application's real command table: exactly the nineteen commands the page may call, with
// the two that are answered at once and the seventeen that run as tasks; and the text of every
// error code as the page receives it.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/run.h"
#include "core/app_error.h"

using namespace kelvoro;

namespace {

// Takes a copy to sort, so the expected lists can stay grouped by subject. The dispatcher's own
// lists are not sorted here: sync_names and async_names must already answer in ascending order.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The lists are compared whole, so a command that is added, removed or moved between the two kinds
// fails here until its entry follows.
TEST(CommandTable, HoldsExactlyTheCommandsWithTheirSyncAndAsyncSplit) {
    const std::vector<std::string> sync = {"get_third_party_notices", "recommended_hap_chunks"};
    const std::vector<std::string> async = {
        "start_preview_session",     "close_tab",
        "probe_video",               "generate_preview_proxy",
        "generate_full_preview_proxy", "check_encoders",
        "convert_video",             "export_image_sequence",
        "cancel_conversion",         "start_native_player",
        "update_native_player_rect", "set_native_player_playing",
        "seek_native_player",        "set_native_player_volume",
        "set_native_player_checkerboard", "set_native_player_visible",
        "stop_native_player",
    };
    EXPECT_EQ(application_dispatcher().sync_names(), sorted(sync));
    EXPECT_EQ(application_dispatcher().async_names(), sorted(async));
}

TEST(ErrorCodes, EveryCodeHasItsTextInDeclarationOrder) {
    // The position in this array is the numeric value of the code: "fileNotFound" stands for 0 and
    // "internal" for 22. A new code needs its text at the same place as in the enum.
    const char* const texts[] = {
        "fileNotFound",         "destinationDirectoryMissing", "sameSourceAndDestination",
        "outputFolderExists",   "destinationWriteFailed",      "invalidDestinationPath",
        "invalidSourcePath",    "noVideoStream",               "probeFailed",
        "convertFailed",        "sequenceExportFailed",        "previewProxyFailed",
        "convertOutputMissing", "sequenceOutputMissing",       "jobAlreadyRunning",
        "binaryNotFound",       "encoderMissing",              "h264EncodeUnavailable",
        "chunksOutOfRange",     "nativePlayerUnsupportedOs",   "previewCancelled",
        "conversionCancelled",  "internal",
    };
    // The array takes its length from its entries, so a text dropped by mistake stops the build
    // here.
    static_assert(std::size(texts) == 23);
    // Relies on Internal being the last code: 22 + 1 = 23 texts. It is an ASSERT so that the loop
    // does not run with texts matched to the wrong codes.
    ASSERT_EQ(static_cast<std::size_t>(ErrorCode::Internal) + 1, std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const auto code = static_cast<ErrorCode>(i);
        EXPECT_EQ(error_code_text(code), texts[i]) << i;
        // A code without parameters or detail is written as the code alone, as in
        // {"code":"fileNotFound"}, with no empty members beside it.
        EXPECT_EQ(AppError(code).to_json_text(), std::string(R"({"code":")") + texts[i] + R"("})");
    }
}
