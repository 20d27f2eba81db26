// The page's bridge contract (ui/src/bridge/contract.json), which the page's tests use for their
// fake bridge, checked against the application's real command table, argument reading, error
// codes, error texts and event payloads.
#include <gtest/gtest.h>

#include <fstream>

#include "app/run.h"
#include "core/testing/fake_app.h"
#include "native_player/events.h"
#include "native_player/player_registry.h"
#include "platform/shell/page_operations.h"
#include "video/job_runner.h"

using namespace kelvoro;
using kelvoro::testing::call;
using kelvoro::testing::FakeApp;
using nlohmann::json;

namespace {

// The file is read and parsed once, at the first call, and shared by the tests. One that cannot be
// opened or parsed makes json::parse throw, which fails the calling test. The value is const, so
// looking up a key with [] cannot add it: the key has to be in the contract.
const json& contract() {
    static const json value = [] {
        std::ifstream in(KELVORO_PAGE_CONTRACT);
        return json::parse(in);
    }();
    return value;
}

std::string fill(std::string text, const std::string& name, const std::string& value) {
    const std::string slot = "{" + name + "}";
    // The search goes on behind the inserted value, so a value that itself contains the slot is
    // not filled again and the loop ends. With "id" for "{key}" found at 5, it resumes at 7.
    for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value.size()))
        text.replace(at, slot.size(), value);
    return text;
}

// Reduces an answer to one comparable string. An error holds either plain text or an AppError;
// success and an AppError become markers, so that a failed comparison shows which of them came
// instead of the text.
std::string plain_text(const Answer& a) {
    if (a) return "<ok>";
    const auto* s = std::get_if<std::string>(&a.error());
    return s ? *s : "<app error>";
}

// An ordered_json keeps the order in which its keys were added, so comparing this list with a
// contract array checks the order of the keys too.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(PageContract, EveryCommandOfThePageIsInTheApplicationsTable) {
    // With no commands the loop below would pass without having checked anything.
    ASSERT_FALSE(contract()["commands"].empty());
    for (const auto& [name, entry] : contract()["commands"].items())
        EXPECT_TRUE(application_dispatcher().has(name)) << name;
    FakeApp app;
    EXPECT_EQ(plain_text(call(application_dispatcher(), app, "no_such_command", json::object())),
              fill(contract()["texts"]["unknownCommand"], "command", "no_such_command"));
}

TEST(PageContract, TheApplicationReadsEveryArgumentKeyThePageSends) {
    FakeApp app;
    for (const auto& [name, entry] : contract()["commands"].items()) {
        const json& sample = entry["args"];
        for (const auto& [key, value] : sample.items()) {
            // Exactly one key is missing while the others keep their sample values, so the answer
            // can name only this one.
            json without = sample;
            without.erase(key);
            std::string expected = fill(fill(contract()["texts"]["missingKey"], "command", name), "key", key);
            EXPECT_EQ(plain_text(call(application_dispatcher(), app, name, without)), expected) << name << " " << key;

            json mistyped = sample;
            // The replacement always has another JSON type: a string becomes the number 5, and
            // anything else becomes the string "x".
            mistyped[key] = value.is_string() ? json(5) : json("x");
            // Only the beginning is compared, up to the colon and space; the reason that follows
            // is left open.
            EXPECT_EQ(plain_text(call(application_dispatcher(), app, name, mistyped))
                          .rfind("invalid args `" + key + "` for command `" + name + "`: ", 0),
                      0u)
                << name << " " << key << " accepts a value of the wrong type";
        }
    }
}

TEST(PageContract, ThePageKnowsEveryErrorCodeAndTheErrorShape) {
    const json& codes = contract()["errorCodes"];
    // The order of the contract's codes counts, as each index is cast to an ErrorCode. The size is
    // settled first so that no index goes past Internal.
    ASSERT_EQ(codes.size(), static_cast<size_t>(ErrorCode::Internal) + 1);
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i].get<std::string>(), error_code_text(static_cast<ErrorCode>(i)));

    // Both a parameter and a detail are set, so that the members an error carries only when it has
    // them appear as well.
    AppError full = AppError(ErrorCode::BinaryNotFound).with_param("name", "ffprobe").with_detail("not on PATH");
    const json shape = full.to_json();
    std::vector<std::string> keys;
    // A plain json object iterates in alphabetical order of its keys, so errorKeys in the contract
    // has to be listed that way.
    for (const auto& [key, value] : shape.items()) keys.push_back(key);
    EXPECT_EQ(json(keys), contract()["errorKeys"]);
}

TEST(PageContract, ADialogPickWhoseNameIsNotTextNamesTheFileInTheParameterThePageReads) {
    const std::string param = contract()["unreadableFileName"]["param"];
    for (bool save : {false, true}) {
        // The byte E9 followed by "." is not valid UTF-8. The name given to the page has U+FFFD in
        // its place, the bytes EF BF BD, and keeps the rest of the path. Opening and saving must
        // answer alike.
        auto answer = shell::dialog_answer(save, "/tmp/caf\xE9.mov");
        ASSERT_FALSE(answer);
        const auto* error = std::get_if<AppError>(&answer.error());
        ASSERT_NE(error, nullptr);
        ASSERT_TRUE(error->params.count(param)) << param;
        EXPECT_EQ(error->params.at(param), "/tmp/caf\xEF\xBF\xBD.mov");
    }
}

TEST(PageContract, APlayerCommandForATabWithoutAPlayerAnswersTheTextThePageExpects) {
    FakeApp app;
    // The registry is there but holds no player, so the command gets as far as looking for the
    // tab's player and fails on that.
    app.states().manage(std::make_shared<NativePlayerState>());
    auto answer = call(application_dispatcher(), app, "set_native_player_playing",
                       contract()["commands"]["set_native_player_playing"]["args"]);
    ASSERT_FALSE(answer);
    const auto* error = std::get_if<AppError>(&answer.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ErrorCode::Internal);
    EXPECT_EQ(error->detail, contract()["texts"]["noPlayerSession"].get<std::string>());
}

TEST(PageContract, EventsCarryTheNamesAndPayloadKeysThePageReads) {
    const json& events = contract()["events"];
    // Default values are enough because only keys are compared; it also means that to_json has to
    // write each listed key even when nothing has been set.
    EXPECT_EQ(json(keys_of(PlaybackStatus{}.to_json())), events[std::string(kStatusEvent)]);
    EXPECT_EQ(json(keys_of(FirstFrameEvent{}.to_json())), events[std::string(kFirstFrameEvent)]);

    FakeApp app;
    progress_sink(app)(ConvertProgress{0.5, 1.25});
    auto emitted = app.events();
    ASSERT_EQ(emitted.size(), 1u);
    // Ends the test before the lookup below, which needs the event's name to be in the contract.
    ASSERT_TRUE(events.contains(emitted[0].first)) << emitted[0].first;
    EXPECT_EQ(json(keys_of(emitted[0].second)), events[emitted[0].first]);
}
