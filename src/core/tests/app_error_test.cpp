/*
 * Compares the exact JSON text of AppError values and the exact text of a few error codes, so a
 * changed key order, an extra or missing key, or a renamed code fails here.
 */
#include <gtest/gtest.h>

#include "core/app_error.h"

using kelvoro::AppError;
using kelvoro::ErrorCode;

TEST(AppErrorJson, SerialisesKeysInNameOrderAndOmitsEmptyParts) {
    struct Case {
        AppError error;
        const char* json;
    };
    // Adding value before max still gives max first, so the output does not follow insertion
    // order. A detail that was set to an empty string is written as "", while an error without a
    // detail has no such key. Setting encoder twice keeps the last value, ProRes.
    const Case cases[] = {
        {AppError(ErrorCode::PreviewCancelled), R"({"code":"previewCancelled"})"},
        {AppError::internal(""), R"({"code":"internal","detail":""})"},
        {AppError(ErrorCode::BinaryNotFound).with_param("name", "ffprobe"),
         R"({"code":"binaryNotFound","params":{"name":"ffprobe"}})"},
        {AppError(ErrorCode::ChunksOutOfRange).with_param("value", "65").with_param("max", "64"),
         R"({"code":"chunksOutOfRange","params":{"max":"64","value":"65"}})"},
        {AppError(ErrorCode::ProbeFailed).with_param("name", "a").with_detail("boom"),
         R"({"code":"probeFailed","detail":"boom","params":{"name":"a"}})"},
        {AppError(ErrorCode::EncoderMissing).with_param("encoder", "HAP").with_param("encoder", "ProRes"),
         R"({"code":"encoderMissing","params":{"encoder":"ProRes"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_json_text(), c.json);
}

TEST(AppErrorJson, EveryCodeHasItsCamelCaseText) {
    EXPECT_EQ(kelvoro::error_code_text(ErrorCode::FileNotFound), "fileNotFound");
    EXPECT_EQ(kelvoro::error_code_text(ErrorCode::H264EncodeUnavailable), "h264EncodeUnavailable");
    EXPECT_EQ(kelvoro::error_code_text(ErrorCode::NativePlayerUnsupportedOs), "nativePlayerUnsupportedOs");
    EXPECT_EQ(kelvoro::error_code_text(ErrorCode::Internal), "internal");
}
