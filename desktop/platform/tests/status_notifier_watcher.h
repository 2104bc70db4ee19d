// A StatusNotifierWatcher on the session bus, as the panel of a desktop runs
// it: it owns "org.kde.StatusNotifierWatcher" on a connection of its own,
// records the items that register, and says whether a panel (a host) shows
// them. Callbacks run on the thread-default main context of the thread that
// made it; callers iterate that context while they wait. Beside it, how a
// panel reads the item's menu.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ossler_test {

class FakeWatcher {
public:
    // Connects to the session bus and takes the watcher's name, with or
    // without a host; `ready()` says whether both worked.
    explicit FakeWatcher(bool host) : host_(host) {
        GError * error = nullptr;
        gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) {
            g_clear_error(&error);
            return;
        }
        conn_ = g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!conn_) {
            g_clear_error(&error);
            return;
        }
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {nullptr}};
        object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant * reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                       "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                                                       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            owned_ = code == 1;  // the primary owner
            g_variant_unref(reply);
        }
    }

    ~FakeWatcher() { stop(); }
    FakeWatcher(const FakeWatcher &) = delete;
    FakeWatcher & operator=(const FakeWatcher &) = delete;

    bool ready() const { return conn_ && object_ && owned_; }

    // A panel starts or ends: the watcher says so to everyone listening.
    void set_host(bool host) {
        if (host == host_ || !conn_) return;
        host_ = host;
        g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

    // The watcher ends: its connection closes and its name is free again.
    void stop() {
        if (!conn_) return;
        if (object_) g_dbus_connection_unregister_object(conn_, object_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        conn_ = nullptr;
        if (info_) g_dbus_node_info_unref(info_);
        info_ = nullptr;
    }

    const std::vector<std::string> & items() const { return items_; }

private:
    static constexpr const char * kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

    static void on_call(GDBusConnection *, const gchar * sender, const gchar *, const gchar *, const gchar * method, GVariant * params,
                        GDBusMethodInvocation * inv, gpointer data) {
        auto * self = static_cast<FakeWatcher *>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar * service = nullptr;
            g_variant_get(params, "(&s)", &service);
            self->items_.push_back(service && service[0] == '/' ? std::string(sender) + service : std::string(service ? service : ""));
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    static GVariant * on_get(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar * prop, GError **, gpointer data) {
        auto * self = static_cast<FakeWatcher *>(data);
        const std::string_view p = prop;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        if (p == "RegisteredStatusNotifierItems") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto & item : self->items_) g_variant_builder_add(&b, "s", item.c_str());
            return g_variant_builder_end(&b);
        }
        return nullptr;
    }

    bool host_ = false;
    GDBusConnection * conn_ = nullptr;
    GDBusNodeInfo * info_ = nullptr;
    guint object_ = 0;
    bool owned_ = false;
    std::vector<std::string> items_;
};

// Iterates the default main context until `pred` holds or `limit` passes.
template <class Pred>
bool iterate_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

// An entry of the menu's top level as a panel reads it.
struct MenuEntry {
    int id = 0;
    std::optional<std::string> label;
    std::optional<std::string> type;  // "separator" for a separator
};

// The top-level entries of a com.canonical.dbusmenu GetLayout answer,
// "(u(ia{sv}av))", in their order.
inline std::vector<MenuEntry> menu_entries(GVariant * reply) {
    std::vector<MenuEntry> out;
    GVariant * layout = g_variant_get_child_value(reply, 1);
    GVariant * children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant * boxed = g_variant_get_child_value(children, i);
        GVariant * child = g_variant_get_variant(boxed);
        MenuEntry e;
        gint32 id = 0;
        GVariant * props = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
        e.id = id;
        const gchar * text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
        if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
        out.push_back(std::move(e));
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return out;
}

}  // namespace ossler_test
