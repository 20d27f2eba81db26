/*
 * Sends commands by name through a Dispatcher over a FakeApp, blocks in call() until each answer
 * arrives, and compares the value or the rejection. The command table is built afresh in each test
 * that dispatches, from the core commands plus two small coroutines. The argument readers and the
 * reply serialiser are called directly, without a dispatcher or an app.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/dispatcher.h"
#include "core/testing/fake_app.h"
#include "support/fixtures.h"

using namespace kelvoro;
using kelvoro::testing::call;
using kelvoro::testing::FakeApp;
using nlohmann::json;

namespace {

// A table of two commands shaped like the real ones: one reads a tab id and echoes it, one
// runs a blocking closure that fails abruptly when asked to.
Dispatcher test_dispatcher() {
    Dispatcher d;
    // The notices test relies on this line for get_third_party_notices; the two commands added
    // below are defined here only.
    register_core_commands(d);
    d.add_async("close_tab", [](Args args, AppHandle&) -> asio::awaitable<Answer> {
        auto tab = args.arg<std::uint64_t>("tabId");
        if (!tab) co_return reject_text(tab.error());
        co_return json(*tab);
    });
    d.add_async("probe_video", [](Args args, AppHandle& app) -> asio::awaitable<Answer> {
        auto path = args.arg<std::string>("path");
        if (!path) co_return reject_text(path.error());
        // The closure holds its own copy of the path, so it needs nothing from the coroutine's
        // locals while it runs on a blocking thread.
        auto job = [p = *path]() -> std::string {
            if (p == "explode") throw std::runtime_error("kaboom");
            return p;
        };
        auto r = co_await app.runtime().blocking(std::move(job));
        // A closure that throws arrives here as an error text instead of an exception: for
        // "explode" it is "task panicked: kaboom", which the prefix turns into the full detail
        // that the failure test compares.
        if (!r) co_return reject(AppError::internal("probe_video task failed: " + r.error()));
        co_return json(*r);
    });
    return d;
}

// Flattens an answer to searchable text. A success or an AppError gives a marker that contains
// none of the expected phrases, so a rejection of the wrong kind fails the search and the marker
// shows up in the failure message.
std::string plain_text(const Answer& a) {
    if (a) return "<ok>";
    const auto* s = std::get_if<std::string>(&a.error());
    return s ? *s : "<app error>";
}

}  // namespace

TEST(Dispatcher, MatchesNamesExactlyAndReadsArgumentsByKey) {
    FakeApp app;
    Dispatcher d = test_dispatcher();
    struct Case {
        std::string name;
        json args;
        std::optional<json> ok;           // expected result
        std::string rejection_contains;   // expected plain-text rejection
    };
    // Names must match in case and trailing space, and extra keys are ignored.
    // 18446744073709551615 is the largest 64-bit unsigned value and must come back exact; one more
    // no longer fits, so the parser makes it a floating-point number. The texts 1e2 and 1.0 are
    // parsed as floating-point too and are refused although their values are whole.
    const Case cases[] = {
        {"close_tab", {{"tabId", 7}}, json(7), ""},
        {"close_tab", {{"tabId", 7}, {"other", "x"}}, json(7), ""},
        {"close_tab", {{"tabId", 18446744073709551615ull}}, json(18446744073709551615ull), ""},
        {"Close_tab", {{"tabId", 7}}, std::nullopt, "Command Close_tab not found"},
        {"close_tab ", {{"tabId", 7}}, std::nullopt, "not found"},
        {"close_tab", json::object(), std::nullopt, "missing required key tabId"},
        {"close_tab", {{"tabId", "7"}}, std::nullopt, "invalid args `tabId` for command `close_tab`"},
        {"close_tab", {{"tabId", -1}}, std::nullopt, "`tabId` for command `close_tab`"},
        {"close_tab", {{"tabId", 1.5}}, std::nullopt, "`tabId` for command `close_tab`"},
        {"close_tab", json::parse("{\"tabId\": 1e2}"), std::nullopt, "`tabId` for command `close_tab`"},
        {"close_tab", json::parse("{\"tabId\": 1.0}"), std::nullopt, "`tabId` for command `close_tab`"},
        {"close_tab", json::parse("{\"tabId\": 18446744073709551616}"), std::nullopt, "`tabId`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        Answer a = call(d, app, c.name, c.args);
        if (c.ok) {
            ASSERT_TRUE(a) << plain_text(a);
            EXPECT_EQ(*a, *c.ok);
        } else {
            ASSERT_FALSE(a);
            EXPECT_NE(plain_text(a).find(c.rejection_contains), std::string::npos) << plain_text(a);
        }
    }
}

TEST(Dispatcher, AFailedBlockingClosureAnswersInternalAndTheNextCallWorks) {
    FakeApp app;
    Dispatcher d = test_dispatcher();
    Answer failed = call(d, app, "probe_video", {{"path", "explode"}});
    ASSERT_FALSE(failed);
    // std::get throws if the rejection is plain text, so this also requires the structured form of
    // error.
    const auto& err = std::get<AppError>(failed.error());
    EXPECT_EQ(err.code, ErrorCode::Internal);
    EXPECT_EQ(err.detail.value_or(""), "probe_video task failed: task panicked: kaboom");
    Answer next = call(d, app, "probe_video", {{"path", "fine"}});
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, json("fine"));
}

TEST(Dispatcher, ArgumentTypesFollowTheReaderTable) {
    // 4294967295 is the largest 32-bit unsigned value, so one more is refused rather than wrapped
    // to 0.
    EXPECT_FALSE(json_to_u32(json(4294967296ull)));
    EXPECT_EQ(*json_to_u32(json(4294967295ull)), 4294967295u);
    EXPECT_FLOAT_EQ(*json_to_f32(json(0.1)), 0.1f);
    EXPECT_EQ(*json_to_f64(json(3)), 3.0);
    EXPECT_FALSE(json_to_bool(json(1)));
    const std::vector<std::string_view> names = {"png", "exr"};
    EXPECT_EQ(*json_to_enum_index(json("exr"), names, "ImageSequenceFormat"), 1u);
    // A variant may also be given as an object whose one key is its name and whose value is null;
    // a value other than null or a second key is refused, as the cases below show.
    EXPECT_EQ(*json_to_enum_index(json::parse(R"({"png":null})"), names, "ImageSequenceFormat"), 0u);
    EXPECT_FALSE(json_to_enum_index(json("PNG"), names, "ImageSequenceFormat"));
    EXPECT_FALSE(json_to_enum_index(json::parse(R"({"png":1})"), names, "ImageSequenceFormat"));
    EXPECT_FALSE(json_to_enum_index(json::parse(R"({"png":null,"exr":null})"), names, "ImageSequenceFormat"));
}

TEST(ThirdPartyNotices, ReadsTheFileOrNamesThePathAndTheSystemError) {
    test_support::TempDir dir;
    FakeApp app(dir.path());
    Dispatcher d = test_dispatcher();
    Answer missing = call(d, app, "get_third_party_notices", json::object());
    ASSERT_FALSE(missing);
    const auto& err = std::get<AppError>(missing.error());
    EXPECT_EQ(err.code, ErrorCode::Internal);
    auto expected_path = (dir.path() / "resources/licenses/THIRD_PARTY_FFMPEG.md").string();
    EXPECT_EQ(err.detail.value_or(""), "could not read the license file (" + expected_path + "): No such file or directory");

    std::filesystem::create_directories(dir.path() / "resources/licenses");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next call reads it.
    std::ofstream(dir.path() / "resources/licenses/THIRD_PARTY_FFMPEG.md") << "FFmpeg notice ✓\n";
    Answer ok = call(d, app, "get_third_party_notices", json::object());
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, json("FFmpeg notice ✓\n"));

    // Opening the stream again truncates the file, so only these bytes remain; 0xFF cannot occur
    // anywhere in UTF-8.
    std::ofstream(dir.path() / "resources/licenses/THIRD_PARTY_FFMPEG.md", std::ios::binary) << "\xff\xfe bad";
    Answer bad = call(d, app, "get_third_party_notices", json::object());
    ASSERT_FALSE(bad);
    EXPECT_NE(std::get<AppError>(bad.error()).detail->find("valid UTF-8"), std::string::npos);
}

// Serialising an answer never throws: a text that is not UTF-8 (a file name, a tool's output)
// turns the reply into an "internal" error that says the answer could not be written.
TEST(ReplyText, AnAnswerThatCannotBeWrittenBecomesAnError) {
    EXPECT_EQ(reply_text(json(7)), R"({"ok":7})");
    EXPECT_EQ(reply_text(reject_text("Command x not found")), R"({"err":"Command x not found"})");
    EXPECT_EQ(reply_text(reject(AppError(ErrorCode::PreviewCancelled))), R"({"err":{"code":"previewCancelled"}})");

    // One bad text for each shape of answer: a success value, an AppError detail and a plain-text
    // rejection. The byte 0xE9 opens a three-byte UTF-8 sequence, but a full stop follows it, so
    // the file name is invalid.
    const Answer unwritable[] = {
        Answer(nlohmann::ordered_json("/tmp/caf\xE9.mov")),
        reject(AppError(ErrorCode::ProbeFailed).with_detail("bad \xFF byte")),
        reject_text("bad \xFF text"),
    };
    for (const auto& answer : unwritable) {
        const std::string text = reply_text(answer);
        auto reply = json::parse(text);  // valid JSON, valid UTF-8
        EXPECT_EQ(reply["err"]["code"], "internal") << text;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the detail begins with this prefix; what follows it is left open.
        EXPECT_EQ(reply["err"]["detail"].get<std::string>().rfind("could not write the answer: ", 0), 0u) << text;
    }
    EXPECT_EQ(json_text(nlohmann::ordered_json("ok")), std::optional<std::string>(R"("ok")"));
    EXPECT_EQ(json_text(nlohmann::ordered_json("\xFF")), std::nullopt);
}
