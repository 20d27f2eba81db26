// The shell's GTK 3 + WebKitGTK 4.1 backend.
#include "platform/shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/shell/local_file_http.h"
#include "platform/shell/local_file_scope.h"
#include "platform/shell/local_file_server.h"
#include "platform/shell/main_queue.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/page_life.h"
#include "platform/shell/page_operations.h"
#include "platform/shell/video_layer.h"
#include "core/dispatcher.h"

// The layer under the web view that holds the native video views: a GtkFixed that asks for no
// size of its own. A GtkFixed asks for the union of its children's rectangles, which would make
// every video view a minimum size of the window.
extern "C" {
typedef struct {
    GtkFixed parent;
} KelvoroVideoLayer;
typedef struct {
    GtkFixedClass parent_class;
} KelvoroVideoLayerClass;
}

G_DEFINE_TYPE(KelvoroVideoLayer, kelvoro_video_layer, GTK_TYPE_FIXED)

static void kelvoro_video_layer_no_size(GtkWidget*, gint* minimum, gint* natural) {
    *minimum = 0;
    *natural = 0;
}

static void kelvoro_video_layer_class_init(KelvoroVideoLayerClass* layer_class) {
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(layer_class);
    widget_class->get_preferred_width = kelvoro_video_layer_no_size;
    widget_class->get_preferred_height = kelvoro_video_layer_no_size;
}

static void kelvoro_video_layer_init(KelvoroVideoLayer*) {}

namespace shell {

namespace {

constexpr const char* kAssetScheme = "kelvoro";
constexpr const char* kMessageHandler = "kelvoro";
// How often, and how long at most, the end of a page waits for the commands it left running.
constexpr guint kSettleCheckMs = 50;
constexpr auto kSettleBound = std::chrono::seconds(15);
// A page whose web process ends again this soon after it was loaded anew is not loaded again:
// a page that cannot live would otherwise load for ever.
constexpr auto kReloadAfterEndSpacing = std::chrono::seconds(10);

std::thread::id g_main_thread;

// A web context whose website data (the page's local storage among it) persists in the user's
// data folder, so the page's stored choices survive a restart; caches go to the user's cache
// folder. The one page is loaded once from the application itself: the web process keeps no
// memory cache of pages and resources for it.
WebKitWebContext* new_web_context(const std::string& product_name) {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), product_name.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), product_name.c_str(), nullptr);
    WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
        WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// Holds a page message's reply until the answer arrives, then returns it on the main thread,
// unless the page that asked is gone by then: an answer never reaches the page after it.
// `command`: the message is a command, counted as under way until it answers.
class ScriptReply : public kelvoro::Responder {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, MainQueue& queue,
                std::shared_ptr<PageLife> pages, std::uint64_t page, std::unique_ptr<PageLife::Command> command)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          queue_(queue),
          pages_(std::move(pages)),
          page_(page),
          command_(std::move(command)) {}
    ~ScriptReply() override {
        auto* reply = reply_;
        auto* context = context_;
        // The last reference can drop on any thread; GLib objects are released on the main one.
        queue_.push([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    void respond(kelvoro::Answer answer) override {
        // Exactly one reply reaches the page, whatever calls this later.
        if (answered_.exchange(true)) return;
        std::string text = kelvoro::reply_text(answer);
        auto* reply = reply_;
        auto* context = context_;
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        queue_.push([reply, context, text = std::move(text), pages = pages_, page = page_] {
            if (pages->current() == page) {
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
        command_.reset();
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    MainQueue& queue_;
    std::shared_ptr<PageLife> pages_;
    std::uint64_t page_;
    std::unique_ptr<PageLife::Command> command_;
    std::atomic<bool> answered_{false};
};

}  // namespace

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

namespace {

// True when the machine has a GPU the web process could draw with: a render node.
bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

void choose_page_painting() {
    if (!has_render_node()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

std::filesystem::path resource_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

struct App::Impl {
    kelvoro::config::AppContext context;
    std::function<void(App&)> setup;
    std::vector<Plugin> plugins;
    std::shared_ptr<kelvoro::StateRegistry> states;
    InvokeHandler handler;
    Options options;
    kelvoro::Runtime runtime{2, 32};
    MainQueue queue;
    std::unique_ptr<PageOperations> operations;
    std::unique_ptr<LocalFileHttpServer> local_files;

    App* app = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* web_view = nullptr;
    std::function<void(App&, RunEvent)> on_event;
    std::string page_origin;  // navigation stays below this
    std::string page_uri;     // the page itself
    bool exited = false;

    // The pages the web view shows one after another (see page_committed).
    std::shared_ptr<PageLife> pages = std::make_shared<PageLife>();
    PageSuccession succession;
    std::optional<std::chrono::steady_clock::time_point> last_reload_after_end;
    guint settle_check = 0;                 // while the ended page's commands are waited for
    std::chrono::steady_clock::time_point settle_deadline;
    std::deque<std::function<void()>> held_messages;  // the new page's, meanwhile

    void create_window();
    void exit_application();
    void page_committed();
    void web_process_ended();
    void end_page();
    bool settle_check_tick();
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void deliver_message(const nlohmann::json& message, const std::shared_ptr<kelvoro::Responder>& responder);
    void serve_asset(WebKitURISchemeRequest* request);
    void serve_local_file(WebKitURISchemeRequest* request);
    void evaluate(const std::string& script);
};

namespace {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<App::Impl*>(data)->serve_asset(request);
}

void on_local_file_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<App::Impl*>(data)->serve_local_file(request);
}

// The policies name the local-file scheme's HTTP form by the configured placeholder; from now
// on they name the address the server really listens on.
void use_http_form(kelvoro::config::AppContext& context, const std::string& origin) {
    for (auto* policy : {&context.production_csp, &context.development_csp})
        for (auto& directive : *policy)
            for (auto& source : directive.sources)
                if (source == context.local_files.http_form) source = origin;
    context.local_files.http_form = origin;
}

// Gives the page the base of local-file addresses, read-only, before any of its scripts runs.
std::string local_file_base_script(const std::string& base) {
    return "Object.defineProperty(window, 'kelvoroLocalFileBase', { value: " + nlohmann::json(base).dump() +
           ", writable: false, configurable: false });";
}

// Answers a scheme request with a status, headers and a body stream of `length` bytes.
void finish_with(WebKitURISchemeRequest* request, int status, const std::string& mime_type,
                 const std::vector<std::pair<std::string, std::string>>& header_list, GInputStream* body,
                 gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    for (const auto& [name, value] : header_list) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_local_file(WebKitURISchemeRequest* request, LocalFileAnswer answer) {
    if (!answer.ok()) {
        GBytes* bytes = g_bytes_new(answer.reason.data(), answer.reason.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        finish_with(request, answer.status, answer.mime_type, answer.headers, stream,
                    static_cast<gint64>(answer.reason.size()));
        g_object_unref(stream);
        g_bytes_unref(bytes);
        return;
    }
    const auto status = answer.status;
    const auto length = static_cast<gint64>(answer.length);
    const std::string mime_type = answer.mime_type;
    const auto headers = answer.headers;
    GInputStream* stream = answer.take_stream();
    finish_with(request, status, mime_type, headers, stream, length);
    g_object_unref(stream);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<App::Impl*>(data)->handle_message(value, reply);
    return TRUE;
}

// Whether the web view may show this address: the page itself (a development build's server
// serves the page under more than one address), or a blank frame.
bool is_own_page(const App::Impl& impl, std::string_view uri) {
    if (uri == "about:blank") return true;
    if (impl.context.development_build) return uri.rfind(impl.page_origin, 0) == 0;
    return uri.substr(0, uri.find('#')) == impl.page_uri;
}

// The web view shows the page and nothing else: it never moves through a history (the page has
// none of its own), and an address other than the page's is handed to the system opener within
// the allowed URL patterns.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const auto& context = impl->context;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(*impl, u)) return FALSE;
    if (kelvoro::config::url_allowed_for_opening(context, u)) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page is the whole interface: the web view's own menu (back, forward, reload) never shows.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<App::Impl*>(data)->page_committed();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<App::Impl*>(data)->web_process_ended();
}

gboolean on_settle_check(gpointer data) {
    return static_cast<App::Impl*>(data)->settle_check_tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    impl->on_event(*impl->app, RunEvent::ExitRequested);  // never vetoed
    impl->exit_application();
    return TRUE;
}

// The page or the automation session closed the web view: the same as closing the window.
void on_web_view_close(WebKitWebView*, gpointer data) { on_delete(nullptr, nullptr, data); }

// SIGTERM, SIGINT and SIGHUP end the application the way closing the window does. GLib turns
// the signal into a main-loop event, so the clean-up runs on the main thread, not inside the
// signal handler.
gboolean on_terminate_signal(gpointer data) {
    on_delete(nullptr, nullptr, data);
    return G_SOURCE_REMOVE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return WEBKIT_WEB_VIEW(static_cast<App::Impl*>(data)->web_view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context.identity.product_name.c_str());
    const auto& v = impl->context.identity.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

void App::Impl::serve_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = kelvoro::config::serve_asset(context, path ? path : "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto& asset = *served;
    GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset.csp) soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
    soup_message_headers_append(headers, "Content-Type", asset.mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Files on disk within the local-file scope; everything else is refused with nothing read.
// The file is resolved and opened on a blocking thread (a slow file system must not hold the
// window), and the request is finished back on the main thread.
void App::Impl::serve_local_file(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    g_object_ref(request);
    runtime.run_detached([this, request, path = std::string(path ? path : ""),
                          range = range ? std::optional<std::string>(range) : std::nullopt] {
        auto answer =
            std::make_shared<LocalFileAnswer>(open_local_file(states->try_get<LocalFileScope>(), path, range));
        queue.push([request, answer] {
            finish_local_file(request, std::move(*answer));
            g_object_unref(request);
        });
    });
}

void App::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    const std::uint64_t page = pages->current();
    const auto kind = message.is_object() ? message.find("kind") : message.end();
    const bool command = message.is_object() && kind != message.end() && *kind == "invoke";
    auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value), queue, pages, page,
                                                   command ? pages->command_arrived() : nullptr);
    if (!message.is_object() || !message.contains("kind") ||
        (message.contains("command") && !message["command"].is_string()) ||
        (message.contains("op") && !message["op"].is_string())) {
        responder->respond(kelvoro::reject_text("malformed bridge message"));
        return;
    }
    if (settle_check) {
        // The page before this one is still being cleaned up: what this page asks comes after.
        held_messages.push_back([this, message = std::move(message), responder = std::move(responder)] {
            deliver_message(message, responder);
        });
        return;
    }
    deliver_message(message, responder);
}

void App::Impl::deliver_message(const nlohmann::json& message, const std::shared_ptr<kelvoro::Responder>& responder) {
    // A message of the wrong shape (a name that is not a text, an argument of the wrong type)
    // is refused here: nothing may throw into the main loop.
    try {
        nlohmann::json args = message.value("args", nlohmann::json::object());
        const std::string kind = message["kind"].is_string() ? message["kind"].get<std::string>() : "";
        if (kind == "invoke") {
            std::string name = message.value("command", "");
            if (!handler || !handler(name, std::move(args), responder, *app))
                responder->respond(kelvoro::reject_text(kelvoro::unknown_command_text(name)));
        } else if (kind == "operation") {
            operations->perform(message.value("op", ""), args, responder);
        } else {
            responder->respond(kelvoro::reject_text("malformed bridge message"));
        }
    } catch (const nlohmann::json::exception& e) {
        responder->respond(kelvoro::reject_text(std::string("malformed bridge message: ") + e.what()));
    } catch (const std::exception& e) {
        responder->respond(kelvoro::reject(kelvoro::AppError::internal(std::string("the call failed: ") + e.what())));
    } catch (...) {
        responder->respond(kelvoro::reject(kelvoro::AppError::internal("the call failed")));
    }
}

void App::Impl::evaluate(const std::string& script) {
    if (!web_view) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// A new document in the web view. The first is the page loaded at start-up; a later one (a
// reload, a navigation) replaces a page whose players, preview work and job nobody can reach
// any more, and ends it unless the page ended with its web process already. Messages of the
// old page all arrive before this: they come from the same web process as the notice of the
// new document.
void App::Impl::page_committed() {
    if (succession.document_committed()) end_page();
}

// The page died with its web process: its work is stopped now, and the page loads again so the
// window stays usable.
void App::Impl::web_process_ended() {
    end_page();
    succession.web_process_ended();
    const auto now = std::chrono::steady_clock::now();
    if (last_reload_after_end && now - *last_reload_after_end < kReloadAfterEndSpacing) {
        std::fprintf(stderr, "kelvoro: the page's web process ended again at once; the page is not loaded again\n");
        return;
    }
    std::fprintf(stderr, "kelvoro: the page's web process ended; the page starts again\n");
    last_reload_after_end = now;
    webkit_web_view_reload(WEBKIT_WEB_VIEW(web_view));
}

// The end of a page, the same clean-up as at exit without the exit. Commands the page left
// running may still start something (a player's start finishing its probe, say), so once they
// have all answered the clean-up runs again; until then the new page's messages wait.
void App::Impl::end_page() {
    pages->begin_next();
    held_messages.clear();  // they came from the page that just ended
    on_event(*app, RunEvent::PageEnded);
    settle_deadline = std::chrono::steady_clock::now() + kSettleBound;
    if (settle_check || pages->unanswered_of_earlier_pages() == 0) return;
    settle_check = g_timeout_add(kSettleCheckMs, on_settle_check, this);
}

// True while the ended page's commands are still waited for.
bool App::Impl::settle_check_tick() {
    const std::size_t unanswered = pages->unanswered_of_earlier_pages();
    if (unanswered > 0 && std::chrono::steady_clock::now() < settle_deadline) return true;
    if (unanswered > 0)
        std::fprintf(stderr, "kelvoro: %zu commands of an ended page did not answer within %lld s\n", unanswered,
                     static_cast<long long>(kSettleBound.count()));
    settle_check = 0;
    on_event(*app, RunEvent::PageEnded);
    auto held = std::exchange(held_messages, {});
    for (auto& deliver : held) deliver();
    return false;
}

void App::Impl::create_window() {
    const auto& w = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(w.width), static_cast<int>(w.height));
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorated);
    if (GdkPixbuf* icon = window_icon_pixbuf(context)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* video_layer = GTK_WIDGET(g_object_new(kelvoro_video_layer_get_type(), nullptr));
    gtk_widget_set_name(video_layer, kVideoLayerName);
    gtk_container_add(GTK_CONTAINER(overlay), video_layer);

    web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                       "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    GdkRGBA transparent = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(web_view), &transparent);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(web_view, "close", G_CALLBACK(on_web_view_close), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), web_view);
    gtk_container_add(GTK_CONTAINER(window), overlay);

    operations->attach(GTK_WINDOW(window), web_view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);

    // A development build loads the page from the development server; a release build serves
    // the embedded table.
    page_origin = context.development_build ? context.development.dev_url : std::string(kAssetScheme) + "://localhost/";
    page_uri = context.development_build ? context.development.dev_url : page_origin + w.page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view), page_uri.c_str());
    if (w.visible) gtk_widget_show_all(window);
}

void App::Impl::exit_application() {
    if (exited) return;
    exited = true;
    on_event(*app, RunEvent::Exit);
    fflush(stdout);
    fflush(stderr);
    // The shell's own clean-up: command tasks may still be running on the pools, and nothing
    // may outlive the process in an orderly teardown of them, so the process ends here.
    _exit(0);
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }
App::~App() = default;

void App::run(std::function<void(App&, RunEvent)> on_event) {
    impl_->on_event = std::move(on_event);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_terminate_signal, impl_.get());
    impl_->create_window();
    impl_->setup(*this);
    impl_->on_event(*this, RunEvent::Ready);
    gtk_main();
    impl_->exit_application();
    _exit(0);
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    emit_to_page(impl_->pages->current(), event, payload);
}

std::uint64_t App::current_page() const { return impl_->pages->current(); }

void App::emit_to_page(std::uint64_t page, std::string_view event, const nlohmann::ordered_json& payload) {
    auto name = kelvoro::json_text(std::string(event));
    auto body = kelvoro::json_text(payload);
    if (!name || !body) {
        // An event that cannot be written (a text that is not UTF-8) is dropped, never thrown.
        std::fprintf(stderr, "kelvoro: event %s dropped: its payload is not valid UTF-8 text\n",
                     kelvoro::json_text(std::string(event)).value_or("(unnamed)").c_str());
        return;
    }
    std::string script = "window.kelvoroShell && window.kelvoroShell.__emit(" + *name + ", " + *body + ");";
    auto* impl = impl_.get();
    // An event of work that belonged to an ended page does not reach the page after it.
    impl->queue.push([impl, page, script = std::move(script)] {
        if (impl->pages->current() == page) impl->evaluate(script);
    });
}

common::Expected<std::filesystem::path, std::string> App::resolve_resource(std::string_view relative) {
    std::filesystem::path rel(relative);
    if (rel.is_absolute()) return common::unexpected(std::string("path is not relative: ") + std::string(relative));
    return resource_folder() / rel;
}

void App::post_to_main(std::function<void()> work) { impl_->queue.push(std::move(work)); }
kelvoro::StateRegistry& App::states() { return *impl_->states; }
kelvoro::Runtime& App::runtime() { return impl_->runtime; }

GtkWindow* App::window(const std::string& label) const {
    return label == impl_->context.window.label && impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}

Builder::Builder() : states_(std::make_shared<kelvoro::StateRegistry>()) {}
Builder& Builder::setup(std::function<void(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(plugin);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
Builder& Builder::options(Options options) {
    options_ = options;
    return *this;
}

void Builder::duplicate_state(const char* type_name) {
    std::fprintf(stderr, "state of type %s is already managed\n", type_name);
    std::fflush(stderr);
    _exit(101);
}

common::Expected<std::unique_ptr<App>, std::string> Builder::build(kelvoro::config::AppContext context) {
    g_main_thread = std::this_thread::get_id();
    g_set_prgname(context.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return common::unexpected(std::string("cannot open the display"));

    auto impl = std::make_unique<App::Impl>();
    impl->context = std::move(context);
    impl->setup = setup_ ? std::move(setup_) : [](App&) {};
    impl->plugins = std::move(plugins_);
    impl->states = states_;
    impl->handler = std::move(handler_);
    impl->options = options_;

    impl->web_context = new_web_context(impl->context.identity.product_name);
    webkit_web_context_register_uri_scheme(impl->web_context, kAssetScheme, on_asset_request, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    if (impl->context.local_files.enabled) {
        webkit_web_context_register_uri_scheme(impl->web_context, kLocalFileScheme, on_local_file_request, impl.get(),
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, kLocalFileScheme);
        // The web view's media player takes no custom scheme: media loads through the HTTP form.
        auto states = impl->states;
        auto server = LocalFileHttpServer::start([states] { return states->try_get<LocalFileScope>(); });
        if (!server) return common::unexpected(std::move(server).error());
        impl->local_files = std::move(*server);
        use_http_form(impl->context, impl->local_files->origin());
    }
    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
        g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
    }

    impl->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, kMessageHandler, nullptr);
    g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(on_script_message), impl.get());
    WebKitUserScript* bridge = webkit_user_script_new(page_bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, bridge);
    webkit_user_script_unref(bridge);
    if (impl->local_files) {
        WebKitUserScript* files = webkit_user_script_new(
            local_file_base_script(impl->local_files->base()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl->content, files);
        webkit_user_script_unref(files);
    }

    auto* raw = impl.get();
    impl->operations = std::make_unique<PageOperations>(
        raw->context, raw->plugins, [raw](std::string_view event, const nlohmann::ordered_json& payload) {
            raw->app->emit(event, payload);
        },
        raw->options.automation);
    return std::unique_ptr<App>(new App(std::move(impl)));
}

}  // namespace shell
