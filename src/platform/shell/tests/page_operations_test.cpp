/*
 * Drives the operations a page can call on the shell, without a web view: a request goes in as a
 * name with JSON arguments, and the answer is caught by a responder while the events are recorded.
 * The automation hooks stand in for the user, by staging drops or by queuing the answer the next
 * dialog will give, so most of this runs without a dialog on screen. The rest checks the helpers
 * behind the dialogs: the filter patterns, the argument check and the handling of file names that
 * are not UTF-8.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "core/testing/fake_app.h"
#include "platform/shell/page_operations.h"

using kelvoro::testing::CapturingResponder;
using nlohmann::json;
using shell::PageOperations;

namespace {

struct Recorded {
    std::vector<std::pair<std::string, json>> events;
};

// `context` and `recorded` are declared before `ops`, so they exist before it is built and outlive
// it. The event callback keeps `this`, so an Operations must stay where it was created.
struct Operations {
    kelvoro::config::AppContext context = build();
    Recorded recorded;
    PageOperations ops;

    explicit Operations(bool automation)
        : ops(context, {shell::Plugin::Opener, shell::Plugin::Dialog, shell::Plugin::FileSystem},
              [this](std::string_view event, const nlohmann::ordered_json& payload) {
                  // Parsing the dumped text again gives a plain json, which compares without
                  // regard to the order of keys. The name is copied because a string_view does not
                  // own its text.
                  recorded.events.emplace_back(std::string(event), json::parse(payload.dump()));
              },
              automation) {}

    static kelvoro::config::AppContext build() {
        auto context = kelvoro::config::build_app_context();
        // Runs while the members are being initialised, where the ASSERT macros cannot be used;
        // gtest reports the exception as a failure.
        if (!context) throw std::runtime_error(context.error());
        return std::move(context).value();
    }

    // Waits at most a second, because an operation may answer after perform has returned.
    kelvoro::Answer perform(const std::string& op, json args) {
        auto responder = std::make_shared<CapturingResponder>();
        ops.perform(op, args, responder);
        return responder->wait(std::chrono::seconds(1));
    }
};

// The bracketed texts are not rejections themselves: they keep a comparison readable when an
// answer turns out to be a success or a structured error.
std::string plain_text(const kelvoro::Answer& a) {
    if (a) return "<ok>";
    const auto* s = std::get_if<std::string>(&a.error());
    return s ? *s : "<app error>";
}

}  // namespace

// A letter becomes a pair of both cases and a digit stays as it is. "*" and "?" are put in
// brackets so that they match themselves and not any text.
TEST(OpenDialogFilter, MatchesItsExtensionsInAnyLetterCase) {
    EXPECT_EQ(shell::case_insensitive_extension_pattern("mov"), "*.[mM][oO][vV]");
    EXPECT_EQ(shell::case_insensitive_extension_pattern("m4v"), "*.[mM]4[vV]");
    EXPECT_EQ(shell::case_insensitive_extension_pattern("a*?"), "*.[aA][*][?]");

    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter starts with a floating reference. Sinking it makes the test the owner, so the
    // unref at the end releases it.
    g_object_ref_sink(filter);
    for (const char* ext : {"mov", "mp4", "m4v", "avi", "mkv", "mxf"})
        gtk_file_filter_add_pattern(filter, shell::case_insensitive_extension_pattern(ext).c_str());
    const std::pair<const char*, bool> cases[] = {
        {"clip.mov", true}, {"CLIP.MOV", true}, {"Clip.Mxf", true}, {"a.M4V", true},
        {"clip.mov.txt", false}, {"clipmov", false}, {"notes.txt", false}, {"clip.m4a", false},
    };
    for (const auto& [name, accepted] : cases) {
        GtkFileFilterInfo info{};
        // GTK reads only the fields named in `contains`; a pattern is compared with the display
        // name.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, accepted) << name;
    }
    g_object_unref(filter);
}

TEST(AutomationHooks, ExistOnlyWhenTheApplicationRunsForAutomation) {
    Operations plain(false);
    for (const char* op : {"automation:drop", "automation:answer_next_dialog", "automation:dialog_pending"}) {
        // Both keys are passed to all three hooks, so the refusal cannot be due to a missing
        // argument.
        EXPECT_EQ(plain_text(plain.perform(op, {{"paths", {"/tmp/a.mov"}}, {"path", nullptr}})),
                  std::string(op) + " not allowed");
    }
    EXPECT_TRUE(plain.recorded.events.empty());

    Operations automated(true);
    EXPECT_EQ(*automated.perform("automation:dialog_pending", json::object()), false);
    // A null path is a valid answer, meaning that the dialog is cancelled. "Pending" here means
    // that an answer is queued, not that a dialog is open.
    EXPECT_TRUE(automated.perform("automation:answer_next_dialog", {{"path", nullptr}}));
    EXPECT_EQ(*automated.perform("automation:dialog_pending", json::object()), true);
    // A path must be a text or null, and one wrong entry in `paths` is enough to refuse the whole
    // drop.
    EXPECT_FALSE(automated.perform("automation:answer_next_dialog", {{"path", 5}}));
    EXPECT_FALSE(automated.perform("automation:drop", {{"paths", {"/a.mov", 3}}}));
    EXPECT_FALSE(automated.perform("automation:unknown", json::object()));
}

// GTK sends a leave just before the drop itself. Passed on to the page, it would look as if the
// drag had gone away, so it must not appear among the events.
TEST(Drops, ReachThePageAsEnterOverDropWithoutTheLeaveGtkSendsFirst) {
    Operations automated(true);
    ASSERT_TRUE(automated.perform("automation:drop", {{"paths", {"/v/one.mov", "/v/two words — 動画.mov"}}, {"x", 7}, {"y", 9}}));
    // Whatever the main loop runs next, no leave follows the drop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::vector<std::string> names;
    for (const auto& [name, payload] : automated.recorded.events) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{PageOperations::kDragEnterEvent, PageOperations::kDragOverEvent,
                                               PageOperations::kDragDropEvent}));
    // The x and y of the request arrive together as `position`.
    EXPECT_EQ(automated.recorded.events.back().second,
              (json{{"paths", {"/v/one.mov", "/v/two words — 動画.mov"}}, {"position", {{"x", 7}, {"y", 9}}}}));

    // A second drag starts with an enter again.
    ASSERT_TRUE(automated.perform("automation:drop", {{"paths", json::array()}}));
    // The first drag left three events, so index 3 is the first event of the second drag.
    EXPECT_EQ(automated.recorded.events[3].first, PageOperations::kDragEnterEvent);
}

// Every page-side operation answers arguments of the wrong shape with a rejection naming the
// key and the operation, and does nothing else.
TEST(PageOperationArguments, AWrongTypeIsRefusedForEveryOperation) {
    // Automation is off, so the refusals come from the argument check that ordinary pages meet.
    Operations ops(false);
    struct Case {
        const char* op;
        json args;
        // Searched for inside the answer, so a row may give just the part that matters, such as
        // the key and the operation.
        const char* rejection;
    };
    // No value is converted: 0 is not taken for false, nor a single text for a list. An operation
    // called with no keys of its own, such as window:is_fullscreen, still needs an object.
    const Case cases[] = {
        {"event:listen", json(5), "invalid args for operation `event:listen`: expected an object"},
        {"event:listen", {{"event", 5}}, "invalid args `event` for operation `event:listen`: expected a text"},
        {"event:unlisten", json::object(), "invalid args `event` for operation `event:unlisten`: missing"},
        {"window:is_fullscreen", json::array(), "invalid args for operation `window:is_fullscreen`: expected an object"},
        {"window:set_fullscreen", {{"fullscreen", "yes"}}, "`fullscreen` for operation `window:set_fullscreen`: expected true or false"},
        {"dialog:open", json("x"), "invalid args for operation `dialog:open`: expected an object"},
        {"dialog:open", {{"title", 1}}, "`title` for operation `dialog:open`: expected a text"},
        {"dialog:open", {{"filters", "mov"}}, "`filters` for operation `dialog:open`"},
        {"dialog:open", {{"filters", {{{"name", "v"}, {"extensions", {"mov", 4}}}}}}, "`filters` for operation `dialog:open`"},
        {"dialog:open", {{"multiple", 0}}, "`multiple` for operation `dialog:open`: expected true or false"},
        {"dialog:save", {{"defaultPath", {1, 2}}}, "`defaultPath` for operation `dialog:save`: expected a text"},
        {"fs:read_text_file", json(5), "invalid args for operation `fs:read_text_file`: expected an object"},
        {"fs:read_text_file", {{"path", 5}}, "`path` for operation `fs:read_text_file`: expected a text"},
        {"opener:open_url", {{"url", nullptr}}, "`url` for operation `opener:open_url`: expected a text"},
        {"opener:open_url", json(nullptr), "invalid args for operation `opener:open_url`: expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
        auto answer = ops.perform(c.op, c.args);
        ASSERT_FALSE(answer);
        EXPECT_NE(plain_text(answer).find(c.rejection), std::string::npos) << plain_text(answer);
    }
    // Optional keys may be null, as the page's own calls leave them.
    EXPECT_FALSE(shell::operation_argument_problem("dialog:save", {{"defaultPath", nullptr}, {"filters", nullptr}}));
    // operation_argument_problem returns nothing when the arguments are fine. It is asked directly
    // because performing a valid dialog:save would go on to open the dialog.
    EXPECT_FALSE(shell::operation_argument_problem("fs:read_text_file", {{"path", "a"}, {"baseDir", "resource"}}));
    EXPECT_TRUE(ops.recorded.events.empty());
}

// A file name is bytes; one that is not UTF-8 text cannot travel to the page as a path. A drop
// hands the page the readable names and a readable form of the others; a dialog answers the
// path error with the name as its parameter "name" and in its detail.
TEST(UnreadableFileNames, ReachThePageAsAnErrorInsteadOfAPath) {
    Operations automated(true);
    // %E9 decodes to the single byte E9, which is no complete UTF-8 character. In the readable
    // form it is replaced by U+FFFD, the bytes EF BF BD.
    ASSERT_TRUE(automated.perform("automation:drop", {{"uris", {"file:///v/caf%E9.mov", "file:///v/ok.mov"}}}));
    const json& drop = automated.recorded.events.back().second;
    EXPECT_EQ(drop["paths"], json({"/v/ok.mov"}));
    EXPECT_EQ(drop["unreadablePaths"], json({"/v/caf\xEF\xBF\xBD.mov"}));
    // dump throws on text that is not UTF-8, so a raw byte left anywhere in the payload would fail
    // here.
    EXPECT_EQ(drop.dump(), json::parse(drop.dump()).dump());  // it serialises

    // The dialogs themselves need a display: the end-to-end tests open them.
    for (bool save : {false, true}) {
        // The same name gives a different code for opening and for saving, so that the page can
        // tell a bad source from a bad destination.
        auto answer = shell::dialog_answer(save, "/tmp/caf\xE9.mov");
        ASSERT_FALSE(answer);
        EXPECT_EQ(kelvoro::rejection_value(answer.error()),
                  json({{"code", save ? "invalidDestinationPath" : "invalidSourcePath"},
                        {"detail", "/tmp/caf\xEF\xBF\xBD.mov: the file name is not UTF-8 text"},
                        {"params", {{"name", "/tmp/caf\xEF\xBF\xBD.mov"}}}}));
    }
    EXPECT_EQ(*shell::dialog_answer(false, "/tmp/ok.mov"), json("/tmp/ok.mov"));
    // A cancelled dialog is a success with the value null, not a rejection.
    EXPECT_EQ(*shell::dialog_answer(true, nullptr), json(nullptr));
}

TEST(AutomationHooks, ASaveDialogAnswerIsCompletedLikeATypedName) {
    Operations automated(true);
    const json args = {{"defaultPath", "/m/clip-converted.mp4"}, {"filters", {{{"name", "MP4"}, {"extensions", {"mp4"}}}}}};
    // "typed" has no extension and gets the filter's "mp4"; "typed.mkv" below has one and keeps
    // it, although the filter does not list it.
    ASSERT_TRUE(automated.perform("automation:answer_next_dialog", {{"path", "/m/typed"}}));
    EXPECT_EQ(*automated.perform("dialog:save", args), "/m/typed.mp4");
    ASSERT_TRUE(automated.perform("automation:answer_next_dialog", {{"path", "/m/typed.mkv"}}));
    EXPECT_EQ(*automated.perform("dialog:save", args), "/m/typed.mkv");
    ASSERT_TRUE(automated.perform("automation:answer_next_dialog", {{"path", nullptr}}));
    EXPECT_EQ(*automated.perform("dialog:save", args), nullptr);
    // Three answers were queued and three dialogs shown, and none is left over: a dialog uses up
    // the answer it is given.
    EXPECT_EQ(*automated.perform("automation:dialog_pending", json::object()), false);
}
