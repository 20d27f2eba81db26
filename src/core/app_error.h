// The one error that crosses from the core to the page: a code, named parameters and an
// optional technical detail. A plain value; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace kelvoro {

enum class ErrorCode : std::uint8_t {
    FileNotFound,
    DestinationDirectoryMissing,
    SameSourceAndDestination,
    OutputFolderExists,
    DestinationWriteFailed,
    InvalidDestinationPath,
    InvalidSourcePath,
    NoVideoStream,
    ProbeFailed,
    ConvertFailed,
    SequenceExportFailed,
    PreviewProxyFailed,
    ConvertOutputMissing,
    SequenceOutputMissing,
    JobAlreadyRunning,
    BinaryNotFound,
    EncoderMissing,
    H264EncodeUnavailable,
    ChunksOutOfRange,
    NativePlayerUnsupportedOs,
    PreviewCancelled,
    ConversionCancelled,
    Internal,
};

// The JSON text of a code ("fileNotFound", ...).
std::string_view error_code_text(ErrorCode code);

struct AppError {
    ErrorCode code = ErrorCode::Internal;
    std::map<std::string, std::string> params;  // ordered by name
    std::optional<std::string> detail;

    AppError() = default;
    explicit AppError(ErrorCode c) : code(c) {}

    static AppError internal(std::string detail);
    AppError with_param(std::string name, std::string value) &&;
    AppError with_detail(std::string text) &&;

    // {"code", "detail"?, "params"?} with keys in name order.
    nlohmann::json to_json() const;
    std::string to_json_text() const { return to_json().dump(); }

    bool operator==(const AppError&) const = default;
};

template <class T>
using AppResult = common::Expected<T, AppError>;
using AppStatus = common::Status<AppError>;

inline common::Unexpected<AppError> fail(AppError e) { return {std::move(e)}; }
inline common::Unexpected<AppError> fail(ErrorCode c) { return {AppError(c)}; }

}  // namespace kelvoro
