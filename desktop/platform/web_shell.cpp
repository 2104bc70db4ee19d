/*
 * Runs a GTK application whose one window shows a WebKit page, and carries calls between that
 * page, the program's callbacks and the desktop. create_web_shell opens the display and sets up
 * the application; run() then turns the main loop, whose first activation calls on_ready, and
 * open_window builds the window and view. Messages from the page reach the program through
 * on_message and are answered on the main thread, while events go out as scripts through emit. GTK
 * objects belong to the main thread, so work from elsewhere is posted there and checks first that
 * the window or view still exists.
 */
#include "platform/web_shell.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names a type Status; this file means platform::Status.
#undef Status
#endif
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/main_thread.h"
#include "platform/status_notifier.h"

namespace platform {

// Each axis is limited on its own, so an area with only one known side still limits that side.
// With 1280 x 920 asked, a minimum height of 800 and an area of 1366 x 728, the width stays 1280
// while the height and the minimum height both become 728. Lowering the minimum too matters: a
// minimum above the area would push the window back over its edge.
WindowFit fit_window(int width, int height, int min_width, int min_height, int area_width, int area_height) {
    WindowFit f{width, height, min_width, min_height};
    if (area_width > 0) {
        f.width = std::min(f.width, area_width);
        f.min_width = std::min(f.min_width, area_width);
    }
    if (area_height > 0) {
        f.height = std::min(f.height, area_height);
        f.min_height = std::min(f.min_height, area_height);
    }
    return f;
}

namespace {

// Takes ownership of the error: the message is copied out before the error is freed, so the caller
// must not use or free it afterwards. Null gives "unknown error".
std::string take(GError * e) {
    std::string s = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return s;
}

bool own_page(const char * uri) {
    if (!uri) return false;
    const std::string_view u = uri;
    const std::string prefix = std::string(kPageOrigin) + "/";
    return u == kPageOrigin || u.starts_with(prefix);
}

// Wayland does not tell a client where its window stands, so positions are reported on an X11
// display only. The test is made at run time, as a GTK built with X11 support may still be running
// on Wayland.
bool positions_known() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

// The main window's operations, each carried out on the main thread.
class GtkMainWindow final : public Window {
public:
    explicit GtkMainWindow(GtkWindow * w) : w_(w) {}

    // Called when GTK destroys the window. Callers may still hold this object through the shared
    // pointer from window(); from here on their posted operations do nothing and their questions
    // are answered with none.
    void forget() { w_ = nullptr; }
    void set_fullscreen(bool fs) { fullscreen_ = fs; }

    void unminimize() override { post([](GtkWindow * w) { gtk_window_deiconify(w); }); }
    void show() override { post([](GtkWindow * w) { gtk_widget_show(GTK_WIDGET(w)); }); }
    void hide() override { post([](GtkWindow * w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
    void focus() override { post([](GtkWindow * w) { gtk_window_present(w); }); }

    // GTK sizes are logical pixels, so the asked size is divided by the scale: at scale 2 a width
    // of 1281 becomes 640, which inner_size then reports as 1280. The lower bound of 1 is there
    // because GTK refuses a size of 0.
    void set_inner_size(Size s) override {
        post([s](GtkWindow * w) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
            gtk_window_resize(w, std::max(1, static_cast<int>(s.width) / scale), std::max(1, static_cast<int>(s.height) / scale));
        });
    }
    // The same conversion as for sizes, but with no lower bound, since a position may be zero or
    // negative on a screen with several monitors.
    void set_outer_position(Position p) override {
        post([p](GtkWindow * w) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
            gtk_window_move(w, p.x / scale, p.y / scale);
        });
    }
    // No size means a minimum of 1 x 1, which in effect lifts an earlier limit; the hints replace
    // the ones build_window set.
    void set_min_size(std::optional<Size> s) override {
        post([s](GtkWindow * w) {
            GdkGeometry g{};
            g.min_width = s ? static_cast<int>(s->width) : 1;
            g.min_height = s ? static_cast<int>(s->height) : 1;
            gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
        });
    }

    // None when the display does not reveal positions, as well as when the window is gone.
    // Otherwise the logical position is multiplied back by the scale, the reverse of
    // set_outer_position.
    std::optional<Position> outer_position() override {
        return ask<Position>([](GtkWindow * w) -> std::optional<Position> {
            if (!positions_known()) return std::nullopt;
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
            int x = 0, y = 0;
            gtk_window_get_position(w, &x, &y);
            return Position{x * scale, y * scale};
        });
    }
    std::optional<Size> inner_size() override {
        return ask<Size>([](GtkWindow * w) -> std::optional<Size> {
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            return Size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
        });
    }
    std::optional<double> scale_factor() override {
        return ask<double>([](GtkWindow * w) -> std::optional<double> { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); });
    }
    // Answers from the state that the last window-state event left in fullscreen_, as GTK 3 has no
    // direct query for it on a GtkWindow.
    std::optional<bool> is_fullscreen() override {
        return ask<bool>([this](GtkWindow *) -> std::optional<bool> { return fullscreen_; });
    }
    std::optional<bool> is_visible() override {
        return ask<bool>([](GtkWindow * w) -> std::optional<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
    }

private:
    template <class F>
    void post(F f) {
        // w_ is read when the work runs, not when it is posted, so a window destroyed in between
        // is simply skipped. The caller gets no word of that.
        post_main([this, f] {
            if (w_) f(w_);
        });
    }
    template <class T, class F>
    std::optional<T> ask(F f) {
        // The lambda writes into this local by reference, so the result is read only after
        // run_main has returned. It stays none when the window is gone or the work did not run;
        // the caller cannot tell these apart.
        std::optional<T> out;
        run_main([&] {
            if (w_) out = f(w_);
        });
        return out;
    }

    GtkWindow * w_;  // main thread only
    // Written by on_state from the main thread and read there through ask, so it needs no lock of
    // its own.
    bool fullscreen_ = false;
};

// The pointer passed to the GLib and WebKit callbacks as user data is this object, so it has to
// stay in place and alive while the main loop can still deliver them.
class Shell final : public WebShell {
public:
    explicit Shell(WebShellOptions o) : o_(std::move(o)) {}

    Status init() {
        // An id that is not a valid D-Bus name is dropped rather than refused. The application
        // then runs as non-unique, and a second start is not handed over to the first.
        const char * id = g_application_id_is_valid(o_.app_id.c_str()) ? o_.app_id.c_str() : nullptr;
        app_ = gtk_application_new(id, id ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
        if (!app_) return fail("the application could not be created");
        // GTK emits "query-end" only for an application registered with the session manager, so
        // without this property on_query_end would not be called.
        g_object_set(app_, "register-session", TRUE, nullptr);
        g_signal_connect(app_, "activate", G_CALLBACK(&Shell::on_activate), this);
        g_signal_connect(app_, "query-end", G_CALLBACK(&Shell::on_query_end), this);

        GSimpleAction * quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(&Shell::on_quit_action), this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
        // The action map keeps its own reference, so the one from creation is given back.
        g_object_unref(quit);
        return {};
    }

    // Blocks until the loop ends. The order counts: registration decides whether this process is
    // the first instance before signal handlers are installed and the loop is attached.
    int run() override {
        GError * error = nullptr;
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            std::fprintf(stderr, "[shell] the application could not register on the session bus: %s\n", take(error).c_str());
        } else if (g_application_get_is_remote(G_APPLICATION(app_))) {
            std::fputs("[shell] Tavelle Ossler already runs with this data folder; its window comes to the front\n", stderr);
            // Another process already owns the id. Activating here forwards the activation to it,
            // where on_activate runs, and this process ends with 0 without starting a loop.
            g_application_activate(G_APPLICATION(app_));
            return 0;
        }
        static const char * const accels[] = {"<Primary>q", nullptr};
        gtk_application_set_accels_for_action(app_, "app.quit", accels);
        // GLib calls these handlers from the main loop and not inside the raw signal, so on_signal
        // may lock, allocate and call the program's callbacks.
        g_unix_signal_add(SIGTERM, &Shell::on_signal, this);
        g_unix_signal_add(SIGINT, &Shell::on_signal, this);
        g_unix_signal_add(SIGHUP, &Shell::on_signal, this);
        // Asked for asynchronously so that a slow or absent system bus does not delay the start;
        // on_system_bus takes the answer once the loop runs.
        g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, &Shell::on_system_bus, this);

        attach_main_loop();
        g_application_run(G_APPLICATION(app_), 0, nullptr);
        detach_main_loop();
        // The code comes from the last quit(), not from g_application_run, whose own status is
        // ignored. A loop that ends because the last window closed gives 0 unless quit() stored
        // something else.
        return exit_code_.load();
    }

    Status open_window() override {
        Status out;
        run_main([&] { out = build_window(); });
        return out;
    }

    // The lock covers the copy of the pointer only. It is null until the first window is built,
    // and after the window is destroyed it still points to an object that has forgotten its
    // window.
    std::shared_ptr<Window> window() override {
        std::lock_guard lock(window_m_);
        return window_;
    }

    // The name must arrive already quoted as a JSON string: "tick" with its quotes and {"n":1}
    // give window.__osslerShell.emit("tick",{"n":1}). The test in front of the call keeps a page
    // that has not defined the object yet from raising an error. True means the script was posted,
    // not that the page received it.
    bool emit(std::string_view name, std::string_view payload_json) override {
        if (!has_view_.load()) return false;
        std::string script = "window.__osslerShell && window.__osslerShell.emit(";
        script += name;  // already a JSON string literal
        script += ",";
        script += payload_json;
        script += ");";
        return post_main([this, script = std::move(script)] {
            // The flag above was read on the calling thread, and the window may have been
            // destroyed since, so the view itself is checked again here.
            if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    // The code is stored before the loop is told to end, so run() finds it when it reads the value
    // after the loop.
    void quit(int code) override {
        exit_code_.store(code);
        post_main([this] { g_application_quit(G_APPLICATION(app_)); });
    }

    void request_close() override {
        post_main([this] {
            // Goes through GTK's "delete-event" like the close button, so on_delete still lets the
            // program hold the close back.
            if (window_gtk_) gtk_window_close(window_gtk_);
        });
    }

    Result<std::optional<Saved>> save_dialog(const std::string & suggested, const std::string & filter_name,
                                             const std::string & extension) override {
        // Three layers: the outer optional is empty when the lambda never ran, the Result carries
        // a failure, and the inner optional is empty when the person cancelled. Only the first
        // case becomes the error below.
        std::optional<Result<std::optional<Saved>>> out;
        const bool asked = run_main([&] {
            // May be null before the window opens or after it closes; the dialog then stands
            // without a parent.
            GtkWindow * parent = window_gtk_;
            GtkFileChooserNative * dialog = gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
            GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, suggested.c_str());
            GtkFileFilter * filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, filter_name.c_str());
            gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
            // The person takes as long as they need; the main loop runs on
            // meanwhile, and so does every other request.
            const gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
            if (answer != GTK_RESPONSE_ACCEPT) {
                // Assigned explicitly, so that a cancelled dialog counts as an answer and is not
                // mistaken for one that could not be shown.
                out = std::optional<Saved>();
            } else if (gchar * path = gtk_file_chooser_get_filename(chooser)) {
                // A local path is preferred. The address is asked for only when there is none, as
                // with a remote folder, and the flag tells the caller which of the two it got.
                out = std::optional<Saved>(Saved{path, false});
                g_free(path);
            } else if (gchar * uri = gtk_file_chooser_get_uri(chooser)) {
                out = std::optional<Saved>(Saved{uri, true});
                g_free(uri);
            } else {
                out = std::optional<Saved>();
            }
            // A native dialog is not a widget owned by a parent, so the reference from its
            // creation has to be released here, after the chooser has been read.
            g_object_unref(dialog);
        });
        if (!asked || !out) return fail("the save dialog could not be shown");
        return std::move(*out);
    }

    Result<std::optional<std::string>> open_dialog(const std::string & title, const std::string & filter_name,
                                                   const std::vector<std::string> & extensions,
                                                   std::chrono::seconds limit) override {
        std::optional<Result<std::optional<std::string>>> out;
        const bool asked = run_main([&] {
            GtkFileChooserNative * dialog =
                gtk_file_chooser_native_new(title.c_str(), window_gtk_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
            GtkFileChooser * chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_local_only(chooser, TRUE);
            GtkFileFilter * filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, filter_name.c_str());
            for (const auto & ext : extensions) {
                // Either case of every letter: "*.[gG][gG][uU][fF]".
                std::string pattern = "*.";
                // Patterns are case-sensitive, so each letter becomes a pair, while characters
                // without case stay as they are: "mp3" gives "*.[mM][pP]3". The casts to unsigned
                // char are needed because tolower and toupper are undefined for negative values.
                for (char ch : ext) {
                    const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    pattern += lo == up ? std::string(1, ch) : std::string("[") + lo + up + "]";
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);
            // Nobody answers a dialog left open for ever: it closes by itself.
            const guint timer = g_timeout_add_seconds(
                static_cast<guint>(limit.count()),
                [](gpointer d) -> gboolean {
                    // Hiding the dialog ends gtk_native_dialog_run with a response other than
                    // accept, so running out of time takes the same path as a cancel.
                    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
                    return G_SOURCE_REMOVE;
                },
                dialog);
            const gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
            // The timer must not outlive the dialog it points to. If it has already fired, its
            // source is gone and the search finds nothing; removing it by id alone would then log
            // a GLib warning.
            if (GSource * source = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(source);
            out = std::optional<std::string>();
            if (answer == GTK_RESPONSE_ACCEPT) {
                // With no local path the answer set above stays as it is, the same as for a
                // cancel.
                if (gchar * path = gtk_file_chooser_get_filename(chooser)) {
                    out = std::optional<std::string>(std::string(path));
                    g_free(path);
                }
            }
            g_object_unref(dialog);
        });
        if (!asked || !out) return fail("the open dialog could not be shown");
        return std::move(*out);
    }

    // The status item's quit request is routed through request_quit as a user's request, so it
    // meets the same callback as Ctrl+Q.
    Result<std::shared_ptr<StatusItem>> create_status_item(StatusItemSetup setup) override {
        std::optional<Result<std::shared_ptr<StatusItem>>> out;
        const bool asked = run_main([&] {
            out = create_status_notifier(std::move(setup), [this] { request_quit(QuitRequest::User); });
        });
        if (!asked || !out) return fail("the main thread could not be asked");
        return std::move(*out);
    }

    // Without a view, done is called at once, before this method returns; otherwise it is called
    // later from the main loop.
    void call_js(std::string body, std::function<void(Result<std::string>)> done) override {
        if (!view_) {
            done(fail("there is no page"));
            return;
        }
        // A C callback carries only a plain pointer, so the function moves to the heap. on_js_done
        // takes it back into a unique_ptr, which frees it on success and on failure alike.
        auto * box = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       &Shell::on_js_done, box);
    }

private:
    // The shared end of Ctrl+Q, the status item, signals and the end of the session. With a
    // callback set, the program decides, and nothing stops until it calls quit(); without one the
    // loop ends with code 0.
    void request_quit(QuitRequest why) {
        if (o_.on_quit_request) o_.on_quit_request(why);
        else quit(0);
    }

    // The first activation starts the program; later ones, such as those a second launch forwards,
    // only call on_reopen.
    static void on_activate(GtkApplication *, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        if (!self->ready_) {
            self->ready_ = true;
            // The application ends with its last window; until a window
            // opens it is held, and released once the first one exists.
            g_application_hold(G_APPLICATION(self->app_));
            if (self->o_.on_ready) self->o_.on_ready();
            // If on_ready opened the window, the hold is released here, because held_ was still
            // false when build_window looked at it. Otherwise held_ records that the hold is still
            // owed, and build_window releases it later. Either way it is released once.
            if (self->window_gtk_) g_application_release(G_APPLICATION(self->app_));
            else self->held_ = true;
        } else if (self->o_.on_reopen) {
            self->o_.on_reopen();
        }
    }

    static void on_query_end(GtkApplication *, gpointer data) {
        static_cast<Shell *>(data)->request_quit(QuitRequest::SessionEnd);
    }

    static void on_quit_action(GSimpleAction *, GVariant *, gpointer data) { static_cast<Shell *>(data)->request_quit(QuitRequest::User); }

    static gboolean on_signal(gpointer data) {
        static_cast<Shell *>(data)->request_quit(QuitRequest::Signal);
        // Keeps the handler installed, so a further signal is again passed on as a request and
        // does not kill the process by its default action.
        return G_SOURCE_CONTINUE;
    }

    static void on_system_bus(GObject *, GAsyncResult * res, gpointer data) {
        GDBusConnection * bus = g_bus_get_finish(res, nullptr);
        if (!bus) return;  // no system bus: shutdowns arrive as signals
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                           "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Shell::on_shutdown, data,
                                           nullptr);
    }

    static void on_shutdown(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant * params,
                            gpointer data) {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &starting);
        // The login manager sends this signal with true before a shutdown and with false after it,
        // so only true asks the program to quit.
        if (starting) static_cast<Shell *>(data)->request_quit(QuitRequest::SessionEnd);
    }

    // A null value means that the script failed or its promise was rejected, and the error's text
    // goes to the caller. The source is the web view that made the call.
    static void on_js_done(GObject * source, GAsyncResult * res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> done(static_cast<std::function<void(Result<std::string>)> *>(data));
        GError * error = nullptr;
        JSCValue * value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
            (*done)(fail(take(error)));
            return;
        }
        // JavaScript's undefined has no JSON form, so a body that returns nothing is answered with
        // "null", which is still valid JSON.
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
            if (gchar * text = jsc_value_to_json(value, 0)) {
                json = text;
                g_free(text);
            }
        }
        g_object_unref(value);
        (*done)(json);
    }

    // Answers a load from the custom scheme. Another host under the scheme, or a shell without a
    // pages callback, fails with "not found"; a page the callback does not know is instead a
    // normal response with the status it chose, 404 by default.
    static void on_scheme(WebKitURISchemeRequest * request, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        const char * uri = webkit_uri_scheme_request_get_uri(request);
        if (!own_page(uri) || !self->o_.pages) {
            GError * e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        const char * path = webkit_uri_scheme_request_get_path(request);
        ServedPage page = self->o_.pages(path ? path : "/");
        // Copies the body, so the stream stays valid after the local page goes out of scope,
        // although WebKit may read it later. The three references released below are only the ones
        // made here.
        GBytes * bytes = g_bytes_new(page.body.data(), page.body.size());
        GInputStream * stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse * response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
        if (!page.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Passes a message on with a reply that may come later and from another thread. Returning TRUE
    // tells WebKit that the reply is handled, so the page's promise waits for it.
    static gboolean on_message(WebKitUserContentManager *, JSCValue * value, WebKitScriptMessageReply * reply, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        gchar * text = jsc_value_to_json(value, 0);
        std::string message = text ? text : "null";
        g_free(text);
        const char * uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
        JSCContext * context = jsc_value_get_context(value);
        // The context and the reply are borrowed for the length of this call, so both get a
        // reference of their own. These are given back once, either by the answer or by Pending's
        // destructor.
        g_object_ref(context);
        webkit_script_message_reply_ref(reply);
        // Shared by all copies of the reply function, so its destructor runs when the last copy is
        // dropped, on whichever thread that is. For that reason the destructor posts the release
        // to the main thread, and copies the two pointers because this object is gone by then.
        struct Pending {
            JSCContext * context;
            WebKitScriptMessageReply * reply;
            std::atomic<bool> sent{false};
            ~Pending() {
                // A call dropped without an answer still settles the promise.
                if (!sent.load()) {
                    JSCContext * c = context;
                    WebKitScriptMessageReply * r = reply;
                    post_main([c, r] {
                        webkit_script_message_reply_return_error_message(r, "the call ended without an answer");
                        webkit_script_message_reply_unref(r);
                        g_object_unref(c);
                    });
                }
            }
        };
        auto pending = std::make_shared<Pending>();
        pending->context = context;
        pending->reply = reply;
        auto answer = [pending](std::string envelope) {
            // The exchange lets only the first answer through, even if two threads answer
            // together. A second one would use references that are already released.
            if (pending->sent.exchange(true)) return;
            JSCContext * c = pending->context;
            WebKitScriptMessageReply * r = pending->reply;
            post_main([c, r, envelope = std::move(envelope)] {
                JSCValue * v = jsc_value_new_from_json(c, envelope.c_str());
                if (v) {
                    webkit_script_message_reply_return_value(r, v);
                    g_object_unref(v);
                } else {
                    webkit_script_message_reply_return_error_message(r, "the answer could not be read");
                }
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
            });
        };
        // With no callback set, the reply function is dropped as this method returns, and Pending
        // settles the promise with an error. The page address is empty when there is no view.
        if (self->o_.on_message) self->o_.on_message(std::move(message), uri ? uri : "", std::move(answer));
        return TRUE;
    }

    // Only capture devices and the list of them can be granted, and only while the view shows one
    // of the program's own pages. Other kinds of request are denied without asking the person.
    static gboolean on_permission(WebKitWebView * view, WebKitPermissionRequest * request, gpointer) {
        const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
        if (media && own_page(webkit_web_view_get_uri(view))) webkit_permission_request_allow(request);
        else webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_policy(WebKitWebView * view, WebKitPolicyDecision * decision, WebKitPolicyDecisionType type, gpointer) {
        // Refused whatever the target is, since the shell has just one window and no place to show
        // a second.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction * action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest * req = webkit_navigation_action_get_request(action);
            const char * target = req ? webkit_uri_request_get_uri(req) : nullptr;
            // The window shows the application's own pages only.
            if (!own_page(target) && !(target && std::string_view(target) == "about:blank")) {
                (void)view;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        // Leaves the decision to WebKit's default handling; this covers allowed navigations and
        // response decisions.
        return FALSE;
    }

    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        // TRUE stops the close. FALSE, also the result when no callback is set, lets GTK destroy
        // the window, which leads to on_destroy.
        return self->o_.on_close_request && self->o_.on_close_request() ? TRUE : FALSE;
    }

    static gboolean on_state(GtkWidget *, GdkEventWindowState * event, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        std::lock_guard lock(self->window_m_);
        if (self->window_) self->window_->set_fullscreen((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        return FALSE;
    }

    // GTK allocates the size again on many occasions without a change, so a repeated size is
    // dropped before the program hears of it.
    static void on_size(GtkWidget * widget, GdkRectangle *, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        if (width == self->last_width_ && height == self->last_height_) return;
        self->last_width_ = width;
        self->last_height_ = height;
        if (self->o_.on_resized) self->o_.on_resized(width, height);
    }

    // The page died with the web process: what it held is let go, and it is
    // loaded again, which starts a new web process.
    static void on_process_gone(WebKitWebView * view, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        const char * why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                           : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                                : "was ended";
        std::fprintf(stderr, "[shell] the window's web process %s; its page is loaded again\n", why);
        // Called before the reload, so the program can drop what belonged to the old page before
        // the new one sends its first message.
        if (self->o_.on_page_gone) self->o_.on_page_gone();
        webkit_web_view_reload(view);
    }

    // Clears the pointers that posted work checks, so work still waiting in the loop finds null
    // and not a destroyed widget. The flag goes first, which makes emit return false from then on.
    static void on_destroy(GtkWidget *, gpointer data) {
        auto * self = static_cast<Shell *>(data);
        self->has_view_.store(false);
        self->view_ = nullptr;
        self->window_gtk_ = nullptr;
        std::lock_guard lock(self->window_m_);
        if (self->window_) self->window_->forget();
    }

    // Main thread only. Nothing is stored in the members until the window is complete, so a
    // failure on the way leaves the shell as it was.
    Status build_window() {
        if (window_gtk_) return fail("the main window is already open");
        // Each identifier gets a folder of its own below "webkit", for data and for caches;
        // without one the folder is "default".
        const std::string store = o_.store ? uuid_text(*o_.store) : std::string("default");
        const std::string data_dir = (o_.storage_root / "webkit" / store).string();
        const std::string cache_dir = (o_.cache_root / "webkit" / store).string();
        WebKitWebsiteDataManager * data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                          "base-cache-directory", cache_dir.c_str(), nullptr);
        WebKitWebContext * context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        // The scheme and the message handler are set up before the view exists, so the start page
        // can already be served and its first messages are received.
        webkit_web_context_register_uri_scheme(context, kScheme, &Shell::on_scheme, this, nullptr);
        WebKitSecurityManager * security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

        WebKitUserContentManager * content = webkit_user_content_manager_new();
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "ossler", nullptr)) {
            g_object_unref(content);
            g_object_unref(context);
            return fail("the page's message handler could not be registered");
        }
        g_signal_connect(content, "script-message-with-reply-received::ossler", G_CALLBACK(&Shell::on_message), this);

        // The view takes its own references to the context and the content manager, so the ones
        // held here can go.
        GtkWidget * view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_object_unref(context);
        WebKitSettings * settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_media_stream(settings, TRUE);
        webkit_settings_set_enable_webaudio(settings, TRUE);
        webkit_settings_set_enable_mediasource(settings, TRUE);
        webkit_settings_set_enable_webrtc(settings, TRUE);
        // Lets a script start sound without a click or key press first.
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        // The swipe between pages, as on a touchpad.
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);
        if (const char * dev = std::getenv("OSSLER_DEVTOOLS"); dev && std::string_view(dev) == "1")
            webkit_settings_set_enable_developer_extras(settings, TRUE);
        g_signal_connect(view, "permission-request", G_CALLBACK(&Shell::on_permission), this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Shell::on_policy), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Shell::on_process_gone), this);

        GtkWidget * window = gtk_application_window_new(app_);
        gtk_window_set_title(GTK_WINDOW(window), o_.title.c_str());
        GdkRectangle area{0, 0, 0, 0};
        if (GdkDisplay * display = gdk_display_get_default()) {
            GdkMonitor * monitor = gdk_display_get_primary_monitor(display);
            // Wayland names no primary monitor, so the first one is used. With no monitor at all
            // the area stays 0 x 0 and fit_window leaves the sizes alone.
            if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
            if (monitor) gdk_monitor_get_workarea(monitor, &area);
        }
        const WindowFit fit = fit_window(o_.width, o_.height, o_.min_width, o_.min_height, area.width, area.height);
        gtk_window_set_default_size(GTK_WINDOW(window), fit.width, fit.height);
        // Both sides must be set: a minimum width with a minimum height of 0 gives no minimum at
        // all.
        if (fit.min_width > 0 && fit.min_height > 0) {
            GdkGeometry g{};
            g.min_width = fit.min_width;
            g.min_height = fit.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        // The new view is a floating reference until the window takes it here; from then on the
        // window owns it and destroys it with itself.
        gtk_container_add(GTK_CONTAINER(window), view);
        g_signal_connect(window, "delete-event", G_CALLBACK(&Shell::on_delete), this);
        g_signal_connect(window, "window-state-event", G_CALLBACK(&Shell::on_state), this);
        g_signal_connect(window, "size-allocate", G_CALLBACK(&Shell::on_size), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Shell::on_destroy), this);

        view_ = WEBKIT_WEB_VIEW(view);
        window_gtk_ = GTK_WINDOW(window);
        {
            std::lock_guard lock(window_m_);
            window_ = std::make_shared<GtkMainWindow>(window_gtk_);
        }
        has_view_.store(true);
        // Pays back the hold from on_activate now that a window keeps the application alive.
        // Releasing it before the window exists would let the loop end.
        if (held_) {
            held_ = false;
            g_application_release(G_APPLICATION(app_));
        }
        webkit_web_view_load_uri(view_, o_.start_uri.c_str());
        gtk_widget_show_all(window);
        return {};
    }

    WebShellOptions o_;
    GtkApplication * app_ = nullptr;
    // ready_ marks that the first activation has happened. held_ is true only while the
    // application's hold waits for a window to replace it.
    bool ready_ = false, held_ = false;
    std::atomic<int> exit_code_{0};
    WebKitWebView * view_ = nullptr;  // main thread only
    // Also marks whether a window is open: build_window refuses while it is set, and on_destroy
    // clears it. Main thread only, like view_.
    GtkWindow * window_gtk_ = nullptr;
    // Lets emit see from any thread whether there is a page, without touching view_.
    std::atomic<bool> has_view_{false};
    // Guards the window_ pointer, which window() copies on any thread while the main thread sets
    // it.
    std::mutex window_m_;
    std::shared_ptr<GtkMainWindow> window_;
    // Start at -1, a size no window has, so the first allocation is always reported.
    int last_width_ = -1, last_height_ = -1;
};

}  // namespace

// A hyphen goes in before bytes 4, 6, 8 and 10, which gives the groups of 8, 4, 4, 4 and 12
// digits. The high half of a byte comes first: 0x3f is written "3f".
std::string uuid_text(const std::array<std::uint8_t, 16> & id) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

// Must run on the main thread, as it initialises GTK. Setup that can fail sits in init() and not
// in the constructor, so the failure can be returned as a Result.
Result<std::unique_ptr<WebShell>> create_web_shell(WebShellOptions options) {
    // Unlike gtk_init, this returns false when no display opens and does not end the process, so
    // the reason can be put into words.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char * x = std::getenv("DISPLAY");
        const char * wl = std::getenv("WAYLAND_DISPLAY");
        std::string where;
        // An empty variable counts as unset. If either one has a value, both are shown, so that a
        // wrong display name can be told from a missing one.
        if ((!x || !*x) && (!wl || !*wl)) where = "neither DISPLAY nor WAYLAND_DISPLAY is set";
        else where = std::string("DISPLAY=") + (x ? x : "") + ", WAYLAND_DISPLAY=" + (wl ? wl : "");
        return fail("no graphical display is available (" + where + "); Tavelle Ossler needs a desktop session");
    }
    auto shell = std::make_unique<Shell>(std::move(options));
    if (auto ok = shell->init(); !ok) return fail(ok.error());
    return std::unique_ptr<WebShell>(std::move(shell));
}

}  // namespace platform
