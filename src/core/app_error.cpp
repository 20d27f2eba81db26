/*
 * Turns error codes into their JSON names and errors into the JSON object sent to the page. An
 * error is built from a code, extended by chained calls on a temporary, and written out by
 * to_json, which looks its name up in the table below.
 */
#include "core/app_error.h"

#include <array>

namespace kelvoro {

namespace {
// Indexed by the enumerator's value, so the order must follow ErrorCode: PreviewCancelled is 20
// and takes the 21st text.
constexpr std::array<std::string_view, 23> kCodeTexts = {
    "fileNotFound",        "destinationDirectoryMissing", "sameSourceAndDestination",
    "outputFolderExists",  "destinationWriteFailed",      "invalidDestinationPath",
    "invalidSourcePath",   "noVideoStream",               "probeFailed",
    "convertFailed",       "sequenceExportFailed",        "previewProxyFailed",
    "convertOutputMissing", "sequenceOutputMissing",      "jobAlreadyRunning",
    "binaryNotFound",      "encoderMissing",              "h264EncodeUnavailable",
    "chunksOutOfRange",    "nativePlayerUnsupportedOs",   "previewCancelled",
    "conversionCancelled", "internal",
};
// Compares counts only: two swapped texts still compile, and Internal must stay the last
// enumerator.
static_assert(kCodeTexts.size() == static_cast<size_t>(ErrorCode::Internal) + 1);
}  // namespace

std::string_view error_code_text(ErrorCode code) {
    return kCodeTexts.at(static_cast<size_t>(code));
}

AppError AppError::internal(std::string detail) {
    AppError e(ErrorCode::Internal);
    e.detail = std::move(detail);
    return e;
}

// A second value for the same name replaces the first.
AppError AppError::with_param(std::string name, std::string value) && {
    params[std::move(name)] = std::move(value);
    return std::move(*this);
}

AppError AppError::with_detail(std::string text) && {
    detail = std::move(text);
    return std::move(*this);
}

nlohmann::json AppError::to_json() const {
    // nlohmann::json keeps object keys sorted, which is exactly the required name order.
    nlohmann::json j = nlohmann::json::object();
    j["code"] = std::string(error_code_text(code));
    // Tests presence, not content: an empty detail is still written.
    if (detail) j["detail"] = *detail;
    if (!params.empty()) j["params"] = params;
    return j;
}

}  // namespace kelvoro
