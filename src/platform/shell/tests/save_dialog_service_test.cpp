// The save dialog in a real window under Xvfb: the chooser GTK shows is found among the
// toplevel windows and answered as a user would answer it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "platform/shell/save_dialog.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the GTK main loop on the test's own thread until `done` holds, and returns false once the
// limit has passed. The condition is tested first, so nothing is run if it holds already.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // The call does not block when there is nothing to do, so the deadline is still checked in
        // a quiet window. The short sleep afterwards keeps the wait from using a whole core.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The shown toplevel dialog of the given type, or null.
template <class Check>
GtkWidget* shown_toplevel(Check is_type) {
    // The caller frees the list but does not own the widgets in it, so the returned pointer
    // carries no reference and is valid only while the dialog lives. If several match, the last
    // one is returned.
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (is_type(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

std::string current_folder(GtkWidget* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    // GTK returns null while no folder is set, which becomes an empty text; otherwise it returns a
    // copy that must be freed.
    std::string out = folder ? folder : "";
    g_free(folder);
    return out;
}

// The chooser once it shows its folder.
GtkWidget* wait_for_chooser() {
    GtkWidget* chooser = nullptr;
    // The chooser may be visible before its folder is set, and reading the folder or name too
    // early would give wrong results. After a timeout the result is whatever the last look found,
    // possibly null, so callers check it.
    spin_until([&] {
        chooser = shown_toplevel([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
        return chooser && !current_folder(chooser).empty();
    });
    return chooser;
}

GtkWidget* wait_for_question() {
    GtkWidget* question = nullptr;
    // The assignment inside the condition is intended: it keeps the widget found and ends the wait
    // once there is one.
    spin_until([&] { return (question = shown_toplevel([](gpointer w) { return GTK_IS_MESSAGE_DIALOG(w); })); });
    return question;
}

std::string current_name(GtkWidget* chooser) {
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

class SaveDialogTest : public ::testing::Test {
protected:
    // gtk_init_check reports a missing display instead of ending the process. When SetUp fails the
    // test body is skipped but TearDown still runs, which is why it checks `window_` for null.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvoro-save-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_widget_show(GTK_WIDGET(window_));
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
        spin_until([] { return true; });
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Shows the dialog proposing `name` in the test folder with an MP4 filter.
    void show(const std::string& name) {
        // Clears the result of an earlier dialog, which wait_answer would otherwise take for the
        // new one.
        answered_ = false;
        answer_.reset();
        nlohmann::json args = {{"defaultPath", (dir_ / name).string()},
                               {"filters", {{{"name", "MP4"}, {"extensions", {"mp4"}}}}}};
        // Returns before the user has answered. The callback runs later from the main loop and
        // writes into the fixture, so the fixture must outlive the dialog.
        show_save_dialog(window_, args, [this](std::optional<std::string> path) {
            answered_ = true;
            answer_ = std::move(path);
        });
    }

    // Types a name into the chooser and presses its accept button.
    static void accept_with(GtkWidget* chooser, const std::string& name) {
        // The name goes in first, since the response makes the dialog read it.
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    }

    bool wait_answer() { return spin_until([this] { return answered_; }); }

    fs::path dir_;
    GtkWindow* window_ = nullptr;
    // Kept apart from `answer_`, because an empty `answer_` can mean either no answer yet or a
    // cancelled dialog.
    bool answered_ = false;
    std::optional<std::string> answer_;
};

TEST_F(SaveDialogTest, ProposesThePathWithItsFilterAndAsksBeforeReplacing) {
    show("clip-converted.mp4");
    GtkWidget* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser)));
    EXPECT_EQ(current_name(chooser), "clip-converted.mp4");
    EXPECT_EQ(fs::path(current_folder(chooser)), dir_);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "MP4");

    // Cancelling must still call back, with an empty path; a page waiting for the dialog would
    // otherwise never get its answer.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(wait_answer());
    EXPECT_FALSE(answer_.has_value());
}

TEST_F(SaveDialogTest, ANameWithoutExtensionGetsTheFiltersExtension) {
    show("clip-converted.mp4");
    GtkWidget* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    // The chooser is given a bare name, so the ".mp4" in the answer can only come from the filter
    // in the arguments.
    accept_with(chooser, "typed");
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer_, (dir_ / "typed.mp4").string());
}

TEST_F(SaveDialogTest, TheCompletedNameOfAnExistingFileIsReplacedOnlyAfterTheUserAgrees) {
    // The file exists under the completed name only. There is none called "typed", so a check of
    // the name as typed would find nothing to replace; the question has to come after the
    // extension is added.
    std::ofstream(dir_ / "typed.mp4") << "precious";

    // Declined: the chooser comes back with the completed name.
    show("clip-converted.mp4");
    GtkWidget* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    accept_with(chooser, "typed");
    GtkWidget* question = wait_for_question();
    ASSERT_NE(question, nullptr);
    // While the question is open no answer may have gone out, as the user can still decline.
    EXPECT_FALSE(answered_);
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    // The completed name is shown, so the user sees which file the question was about and can
    // change it.
    EXPECT_EQ(current_name(chooser), "typed.mp4");
    EXPECT_FALSE(answered_);

    // Agreed: the completed path is the answer.
    accept_with(chooser, "typed");
    question = wait_for_question();
    ASSERT_NE(question, nullptr);
    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer_, (dir_ / "typed.mp4").string());
}

}  // namespace
}  // namespace shell
