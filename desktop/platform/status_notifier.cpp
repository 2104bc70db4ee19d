/*
 * Puts an icon with a menu into the desktop's panel over D-Bus, serving one object for the item
 * and one for its menu on the session bus. Setters store the new state on the main thread and then
 * emit a signal without the data; the panel answers by reading properties or the layout again,
 * which is served from the same stored state. Clicks come back as menu events and end in the
 * caller's handlers. Alongside runs a small state machine that follows the watcher and its panels
 * and decides whether the item counts as visible.
 */
#include "platform/status_notifier.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/main_thread.h"

namespace platform {

namespace {

// The watcher is told only the item's bus name, so a panel looks for the item at this conventional
// path. The menu's path is free to differ, because the item's Menu property reports it.
constexpr const char * kItemPath = "/StatusNotifierItem";
constexpr const char * kMenuPath = "/MenuBar";
// Serves as the watcher's bus name and as its interface name alike.
constexpr const char * kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char * kWatcherPath = "/StatusNotifierWatcher";

// The order of the two interfaces matters: start() registers the first at the item path and the
// second at the menu path, by index. GDBus turns away calls whose method or argument types do not
// match this text before on_call runs, so the formats on_call unpacks with must agree with it. A
// property added here needs a branch in on_get.
constexpr const char * kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Counts items in this process; it is raised before use, so the first item's bus name ends in -1.
std::atomic<int> g_count{0};

// How long a question to the watcher may stay unanswered.
constexpr int kWatcherWaitMs = 5000;

// dbusmenu labels read "_" as a mnemonic mark; texts are shown as written.
std::string escape_label(const std::string & text) {
    // Doubling the mark makes it literal: "a_b" becomes "a__b", which a panel draws as "a_b".
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

// A guess from the theme's name, whatever its case: "Adwaita-Dark" is lowered to "adwaita-dark"
// and matches. No name counts as not dark.
bool contains_dark(const char * name) {
    if (!name) return false;
    std::string lower(name);
    // std::tolower is undefined for negative values, which a plain char of a UTF-8 name can have,
    // hence the cast to unsigned char first.
    for (char & c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("dark") != std::string::npos;
}

// Except for shown_ and rect_, the changing state has no lock and belongs to the main thread; the
// setters get there through run_main. The D-Bus and GTK callbacks hold a plain pointer to this
// object, not a reference, so whoever creates it must keep it alive for as long as the main loop
// can deliver them.
class Notifier final : public StatusItem, public std::enable_shared_from_this<Notifier> {
public:
    // The menu is numbered at once, so that bus_ids_ matches setup_.menu before any panel can ask
    // for a layout.
    Notifier(StatusItemSetup setup, std::function<void()> on_quit) : setup_(std::move(setup)), on_quit_(std::move(on_quit)) {
        number_menu();
    }

    ~Notifier() override {
        // The item lives as long as the program; nothing is torn down here.
    }

    // Must succeed before any setter is used, since signal() needs conn_. GDBus delivers the
    // callbacks registered here in the main context of the calling thread, and they touch fields
    // without a lock, so the call belongs on the main thread.
    Status start() {
        GError * error = nullptr;
        conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!conn_) return fail(take(error));
        info_ = g_dbus_node_info_new_for_xml(kXml, &error);
        if (!info_) return fail(take(error));
        static const GDBusInterfaceVTable vtable = {&Notifier::on_call, &Notifier::on_get, nullptr, {nullptr}};
        // Both objects are registered before the name is requested and the watcher is followed, so
        // a panel that hears of the item finds something that answers. An id of 0 means the
        // registration failed and error is set.
        item_id_ = g_dbus_connection_register_object(conn_, kItemPath, info_->interfaces[0], &vtable, this, nullptr, &error);
        if (!item_id_) return fail(take(error));
        menu_id_ = g_dbus_connection_register_object(conn_, kMenuPath, info_->interfaces[1], &vtable, this, nullptr, &error);
        if (!menu_id_) return fail(take(error));
        // on_watcher sends name_ to the watcher, so it has to be set before the watch below
        // begins.
        name_ = status_notifier_name(++g_count);
        g_bus_own_name_on_connection(conn_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
        // A panel that starts or ends later tells the watcher, which tells us.
        g_dbus_connection_signal_subscribe(conn_, kWatcher, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &Notifier::on_watcher_signal, this, nullptr);
        // The watch also reports the state at the start: on_watcher runs if a watcher is already
        // there, on_no_watcher if none is. That first report is what registers the item, so no
        // separate call is needed here.
        g_bus_watch_name_on_connection(conn_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Notifier::on_watcher, &Notifier::on_no_watcher,
                                       this, nullptr);
        if (GtkSettings * settings = gtk_settings_get_default()) {
            g_signal_connect_swapped(settings, "notify::gtk-theme-name", G_CALLBACK(&Notifier::on_theme), this);
            g_signal_connect_swapped(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&Notifier::on_theme), this);
        }
        // The starting value that on_theme compares with; without it a dark desktop would be
        // served the light icon until the theme changed.
        dark_ = panel_dark();
        return {};
    }

    bool set_icon(const Pixmap & light, const Pixmap & dark) override {
        // The lambda captures the arguments by reference, which holds only because run_main waits
        // for it. NewIcon carries no image: the panel reads IconPixmap again, so both variants
        // must be stored before the signal goes out.
        return run_main([&] {
            setup_.light = light;
            setup_.dark = dark;
            signal("org.kde.StatusNotifierItem", "NewIcon", nullptr);
        });
    }

    bool set_tooltip(const std::string & text) override {
        return run_main([&] {
            setup_.tooltip = text;
            signal("org.kde.StatusNotifierItem", "NewToolTip", nullptr);
        });
    }

    bool set_menu(const Menu & menu) override {
        // The order counts: the ids are matched to the new rows and the revision raised before
        // panels are told. The first change raises the revision from 1 to 2, and GetLayout then
        // reports 2 as well. Parent 0 in the signal is the root, so the whole menu is to be read
        // again.
        return run_main([&] {
            setup_.menu = menu;
            number_menu();
            ++revision_;
            signal("com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
        });
    }

    // Empty until a panel has passed a position with one of its activation calls. The lock is
    // needed because on_call writes the value on the main thread while any thread may read it.
    std::optional<Rect> rect() override {
        std::lock_guard lock(rect_m_);
        return rect_;
    }

    bool shown() override { return shown_.load(); }

    bool reduce_motion() override {
        // The setting is read on the main thread, where GTK must be used. Without settings, or
        // without an answer from call_main, the result is true, so animation is left out when in
        // doubt.
        auto answer = call_main<bool>([] {
            GtkSettings * settings = gtk_settings_get_default();
            if (!settings) return true;
            gboolean animations = TRUE;
            g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
            return !animations;
        });
        return answer.value_or(true);
    }

private:
    // Takes over the error: the message is copied before the error is freed, so the caller must
    // not use it afterwards. A null error gives a fixed text.
    static std::string take(GError * e) {
        std::string s = e ? e->message : "unknown error";
        if (e) g_error_free(e);
        return s;
    }

    static bool panel_dark() {
        GtkSettings * settings = gtk_settings_get_default();
        if (!settings) return false;
        gchar * theme = nullptr;
        gboolean prefer_dark = FALSE;
        // g_object_get hands out a copy of the theme name, which is freed below. Either sign is
        // enough: the preference for dark, or a theme whose name says so.
        g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        const bool dark = prefer_dark || contains_dark(theme);
        g_free(theme);
        return dark;
    }

    // Connected "swapped", so GTK passes the Notifier first. One theme switch can change both
    // watched settings; comparing with dark_ keeps that from telling panels twice about the same
    // icon.
    static void on_theme(Notifier * self) {
        const bool dark = panel_dark();
        if (dark == self->dark_) return;
        self->dark_ = dark;
        self->signal("org.kde.StatusNotifierItem", "NewIcon", nullptr);
    }

    // The path follows from the interface, since the item and its menu are separate objects. No
    // destination is given, so every listener on the bus gets the signal, and a floating args is
    // consumed by the emission.
    void signal(const char * iface, const char * name, GVariant * args) {
        const char * path = std::string_view(iface) == "com.canonical.dbusmenu" ? kMenuPath : kItemPath;
        g_dbus_connection_emit_signal(conn_, nullptr, path, iface, name, args, nullptr);
    }

    // The watcher's answers arrive later; one for an earlier watcher (gone
    // since) is dropped by its generation.
    struct Asked {
        // A plain pointer, not a reference. Each Asked is made with new for one call and is freed
        // by the callback that receives the answer, on every path, through a unique_ptr.
        Notifier * self;
        std::uint64_t generation;
    };

    // Each watcher starts from nothing: it knows neither the item nor what an earlier one
    // answered. The generation is raised before the questions are sent so that they carry the new
    // number. If a question left with generation 1 and the watcher has since gone and another
    // come, the count is 3 and the late answer is dropped.
    static void on_watcher(GDBusConnection * conn, const gchar *, const gchar *, gpointer data) {
        auto * self = static_cast<Notifier *>(data);
        ++self->generation_;
        self->watcher_ = true;
        self->registered_ = self->host_ = self->host_known_ = false;
        g_dbus_connection_call(conn, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherWaitMs,
                               nullptr, &Notifier::on_registered, new Asked{self, self->generation_});
        self->ask_host();
    }

    // Raising the generation here too makes answers still under way from the lost watcher count
    // for nothing. The item is reported as not shown at once, with no wait for a reply.
    static void on_no_watcher(GDBusConnection *, const gchar *, gpointer data) {
        auto * self = static_cast<Notifier *>(data);
        ++self->generation_;
        self->watcher_ = false;
        self->registered_ = self->host_ = self->host_known_ = false;
        self->update_shown();
    }

    static void on_watcher_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar * signal,
                                  GVariant *, gpointer data) {
        auto * self = static_cast<Notifier *>(data);
        const std::string_view name = signal;
        // With no watcher known, a stray signal must not set host_; on_watcher asks for the state
        // afresh when one appears.
        if (!self->watcher_) return;
        if (name == "StatusNotifierHostRegistered") {
            // The signal itself proves that a panel is there, so no question is needed, unlike
            // when a panel leaves.
            self->host_ = self->host_known_ = true;
            self->update_shown();
        } else if (name == "StatusNotifierHostUnregistered") {
            // Another panel may still be there: ask again.
            self->ask_host();
        }
    }

    // Asks the watcher's property whether any panel is registered. The reply is handled in
    // on_host_answer and is tied to the present generation.
    void ask_host() {
        g_dbus_connection_call(conn_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, kWatcherWaitMs, nullptr, &Notifier::on_host_answer,
                               new Asked{this, generation_});
    }

    static void on_registered(GObject * source, GAsyncResult * result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked *>(data));
        GError * error = nullptr;
        GVariant * reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        Notifier * self = asked->self;
        if (reply) g_variant_unref(reply);
        // Checked before any field is changed, but after the reply has been collected, since the
        // error and the reply have to be released even when the answer is out of date.
        if (asked->generation != self->generation_) {
            if (error) g_error_free(error);
            return;
        }
        if (error) std::fprintf(stderr, "[menu bar] the status notifier watcher refused the menubar item: %s\n", error->message);
        // A refusal and a timeout both leave this false, and the item then stays not shown even if
        // a panel exists.
        self->registered_ = reply != nullptr;
        if (error) g_error_free(error);
        self->update_shown();
    }

    static void on_host_answer(GObject * source, GAsyncResult * result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked *>(data));
        // The error is not asked for: a failed question leaves reply null and is treated as "no
        // panel".
        GVariant * reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        Notifier * self = asked->self;
        if (asked->generation != self->generation_) {
            if (reply) g_variant_unref(reply);
            return;
        }
        bool host = false;
        if (reply) {
            GVariant * value = nullptr;
            g_variant_get(reply, "(v)", &value);
            // The call guarantees only that the reply is one variant, not what is inside it, so
            // the type is checked before the boolean is read.
            host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        self->host_ = host;
        // Set after a failed question too; otherwise update_shown would go on waiting for an
        // answer and never report that the item is invisible.
        self->host_known_ = true;
        self->update_shown();
    }

    // Visible takes all three: a watcher, its acceptance of the item, and a panel. The notice is
    // held back while an answer is outstanding: with watcher and registration in place but
    // host_known_ false nothing is printed, and once the answer is "no panel" it is. A refused
    // item gets no notice here, as on_registered has already reported it.
    void update_shown() {
        const bool now = watcher_ && registered_ && host_;
        shown_.store(now);
        if (now) {
            // Being visible again rearms the notice, so the next loss is reported too.
            told_missing_ = false;
            return;
        }
        // Said once per loss, and only once the watcher has answered.
        if (told_missing_ || !(!watcher_ || (registered_ && host_known_))) return;
        told_missing_ = true;
        std::fputs("[menu bar] no status notifier host runs on this desktop; the menubar item is not visible until one starts\n", stderr);
    }

    GVariant * pixmap_variant() const {
        const Pixmap & p = dark_ ? setup_.dark : setup_.light;
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        // A pixmap whose byte count does not fit its size gives an empty list, as the panel would
        // otherwise get an image that contradicts its own width and height. The product is
        // computed as size_t, so large sizes do not overflow int.
        if (p.width > 0 && p.height > 0 && p.rgba.size() == static_cast<std::size_t>(p.width) * p.height * 4) {
            // ARGB32 in network byte order, straight alpha.
            std::vector<guchar> argb(p.rgba.size());
            // Moves alpha from last to first: the pixel 10, 20, 30, 255 becomes 255, 10, 20, 30.
            // Writing bytes rather than whole words keeps that order on any processor.
            for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
                argb[i] = p.rgba[i + 3];
                argb[i + 1] = p.rgba[i];
                argb[i + 2] = p.rgba[i + 1];
                argb[i + 3] = p.rgba[i + 2];
            }
            // The bytes are copied into the variant, so argb may end with this block.
            GVariant * bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", p.width, p.height, bytes);
        }
        return g_variant_builder_end(&list);
    }

    static GVariant * empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

    // Reads the state the setters stored, so a panel that asks after a signal gets the new values.
    // The values returned are floating and GDBus takes them over.
    static GVariant * on_get(GDBusConnection *, const gchar *, const gchar *, const gchar * iface, const gchar * prop,
                             GError **, gpointer data) {
        auto * self = static_cast<Notifier *>(data);
        const std::string_view p = prop;
        if (std::string_view(iface) == "com.canonical.dbusmenu") {
            if (p == "Version") return g_variant_new_uint32(3);
            if (p == "TextDirection") return g_variant_new_string("ltr");
            if (p == "Status") return g_variant_new_string("normal");
            if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
            return nullptr;
        }
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->setup_.id.c_str());
        if (p == "Title") return g_variant_new_string(self->setup_.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "IconPixmap") return self->pixmap_variant();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        // The four parts are icon name, icon images, title and description; the text goes into the
        // title.
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->setup_.tooltip.c_str(), "");
        // Tells the panel that the item has nothing but its menu, so an ordinary click should open
        // that menu.
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // Menu ids on the bus: 0 is the root; an item keeps the id it got when it
    // first appeared for as long as the item runs. A panel sends the id of
    // the row clicked in the menu it last read, which may be older than a
    // change: the click then reaches the item that row showed, or nothing
    // when that item is gone, never the one that took its place.
    void number_menu() {
        // Only the list by place is rebuilt; known_ids_ is kept. The rows show, separator, quit
        // get 1, 2, 3; if line0 is then put in after show, the list becomes 1, 4, 2, 3, and a
        // click on 3 from the older menu still means quit.
        bus_ids_.clear();
        std::set<std::string> used;
        int separators = 0;
        for (std::size_t i = 0; i < setup_.menu.size(); ++i) {
            const MenuItem & item = setup_.menu[i];
            // Separators and Quit get keys that start with a control character, Normal items keys
            // that start with "=". An item whose id is "quit" therefore has the key "=quit" and
            // does not share the number of the real Quit row.
            std::string key(1, '\x1f');
            if (item.kind == MenuItem::Kind::Separator) key.append("separator").append(std::to_string(separators++));
            else if (item.kind == MenuItem::Kind::Quit) key.append("quit");
            else key.assign(1, '=').append(item.id);
            // The place is part of the key, so a repeated id that moves to another row gets
            // another number.
            if (used.contains(key)) key.append(1, '\x1f').append(std::to_string(i));  // an id given twice: each its own
            used.insert(key);
            // try_emplace leaves a known key's number alone, and the counter advances only when a
            // number was really given out.
            const auto [at, fresh] = known_ids_.try_emplace(key, next_bus_id_);
            if (fresh) ++next_bus_id_;
            bus_ids_.push_back(at->second);
        }
    }

    // The place in the menu of an item's bus id, when it is in the menu now.
    std::optional<std::size_t> index_of(int id) const {
        for (std::size_t i = 0; i < bus_ids_.size(); ++i)
            if (bus_ids_[i] == id) return i;
        return std::nullopt;
    }

    // The id must be 0 or in the menu now: index_of is dereferenced without a check, so callers go
    // through valid_id or take ids from bus_ids_. The result is floating and belongs to whoever
    // packs or sinks it.
    GVariant * item_properties(int id) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else {
            const MenuItem & item = setup_.menu[*index_of(id)];
            if (item.kind == MenuItem::Kind::Separator) {
                g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
            } else {
                g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(escape_label(item.text).c_str()));
                g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            }
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    bool valid_id(int id) const { return id == 0 || index_of(id).has_value(); }

    // Only the root has children, so the recursion goes one level down at most. Depth 0 gives the
    // root alone and 1 gives it with its rows; -1, meaning no limit, also gives the rows, as it
    // becomes -2 for them and they have nothing below.
    GVariant * layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0) {
            for (const int child : bus_ids_) g_variant_builder_add(&children, "v", layout(child, depth - 1));
        }
        return g_variant_new("(i@a{sv}av)", id, item_properties(id), &children);
    }

    // The root, negative ids and rows that have left the menu are ignored, as is a click on a
    // separator.
    void chosen(int id) {
        const auto at = id > 0 ? index_of(id) : std::nullopt;
        if (!at) return;
        // A copy, because the handler may call set_menu, which replaces setup_.menu while item.id
        // is still in use.
        const MenuItem item = setup_.menu[*at];
        if (item.kind == MenuItem::Kind::Quit) {
            if (on_quit_) on_quit_();
        } else if (item.kind == MenuItem::Kind::Normal && setup_.on_menu) {
            setup_.on_menu(item.id);
        }
    }

    static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar * iface, const gchar * method,
                        GVariant * params, GDBusMethodInvocation * inv, gpointer data) {
        auto * self = static_cast<Notifier *>(data);
        const std::string_view m = method;
        if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
            if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
                gint32 x = 0, y = 0;
                // These calls bring only a point on the screen, which is kept for rect(). Nothing
                // is opened here; the panel shows the menu itself.
                g_variant_get(params, "(ii)", &x, &y);
                {
                    std::lock_guard lock(self->rect_m_);
                    self->rect_ = Rect{static_cast<double>(x), static_cast<double>(y), 0, 0, false};
                }
            }
            g_dbus_method_invocation_return_value(inv, nullptr);
            return;
        }
        if (m == "GetLayout") {
            gint32 parent = 0, depth = -1;
            // The list of wanted property names is skipped, so each row comes with its full set of
            // properties.
            g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
            if (!self->valid_id(parent)) {
                g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such item");
                return;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth)));
        } else if (m == "GetGroupProperties") {
            GVariantIter * ids = nullptr;
            g_variant_get(params, "(ai^a&s)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id;
            while (g_variant_iter_next(ids, "i", &id))
                if (self->valid_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar * name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            GVariant * value = nullptr;
            if (self->valid_id(id)) {
                GVariant * props = self->item_properties(id);
                value = g_variant_lookup_value(props, name, nullptr);
                // The dictionary was built just for this lookup. Sinking its floating reference
                // first makes it an owned one, which the unref then gives back.
                g_variant_unref(g_variant_ref_sink(props));
            }
            if (!value) {
                g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
                return;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar * event = nullptr;
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            // The reply goes out before the handler runs, so a slow handler, or one that quits the
            // program, does not leave the panel waiting. Events other than "clicked" are accepted
            // and ignored.
            g_dbus_method_invocation_return_value(inv, nullptr);
            if (std::string_view(event) == "clicked") self->chosen(id);
        } else if (m == "EventGroup") {
            GVariantIter * events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            // Clicks are collected while the events are unpacked and acted on after the reply.
            // Each id is looked up again at its turn, so a row removed by an earlier handler does
            // nothing.
            std::vector<int> clicked;
            gint32 id;
            const gchar * event;
            GVariant * value;
            guint32 ts;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &value, &ts)) {
                if (std::string_view(event) == "clicked") clicked.push_back(id);
                g_variant_unref(value);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            for (int c : clicked) self->chosen(c);
        } else if (m == "AboutToShow") {
            // No update is needed before the menu opens, because set_menu announces each change
            // with LayoutUpdated when it happens.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                   g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
        }
    }

    StatusItemSetup setup_;
    std::function<void()> on_quit_;
    GDBusConnection * conn_ = nullptr;
    GDBusNodeInfo * info_ = nullptr;
    guint item_id_ = 0, menu_id_ = 0;
    std::string name_;
    guint32 revision_ = 1;
    // Main thread only: the bus id of every item key seen, the next one to
    // give, and the bus ids of setup_.menu, place by place.
    std::map<std::string, int> known_ids_;
    // Starts at 1 because 0 is the root, and numbers are not used again.
    int next_bus_id_ = 1;
    // Entry i belongs to setup_.menu[i], so number_menu must run after each replacement of the
    // menu, before anything reads it.
    std::vector<int> bus_ids_;
    bool dark_ = false;
    // Main thread only: the watcher runs, took the item, and has a panel.
    bool watcher_ = false, registered_ = false, host_ = false, host_known_ = false;
    // Raised whenever a watcher comes or goes; an answer counts only if it carries the present
    // value.
    std::uint64_t generation_ = 0;
    bool told_missing_ = false;
    // Written by update_shown on the main thread and read by shown() from any thread without a
    // lock.
    std::atomic<bool> shown_{false};
    std::mutex rect_m_;
    std::optional<Rect> rect_;
};

}  // namespace

// The process id keeps programs apart and n the items within one: process 4321 names its first
// item org.kde.StatusNotifierItem-4321-1.
std::string status_notifier_name(int n) {
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

Result<std::shared_ptr<StatusItem>> create_status_notifier(StatusItemSetup setup, std::function<void()> on_quit) {
    auto item = std::make_shared<Notifier>(std::move(setup), std::move(on_quit));
    if (auto started = item->start(); !started) return fail(started.error());
    // Converted to the base pointer by hand, since a Result cannot be made implicitly from a
    // pointer to Notifier: that would take two user-defined conversions.
    return std::shared_ptr<StatusItem>(item);
}

}  // namespace platform
