// A StatusNotifierWatcher with a registered host, for tests: tray items register with it, and
// `click LABEL` lines on standard input click their menu items through com.canonical.dbusmenu.
// Prints "registered SERVICE PATH" for each item and "clicked LABEL" / "error TEXT" per click.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Only the first interface of this XML is registered, in main, so the watcher interface must stay
// first here. The methods and three properties it declares are all that callers can see.
const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// g_service and g_path hold only the item that registered last, because each registration
// overwrites both. An empty g_service means no item has registered yet, and on_get and click both
// check for that.
std::string g_service;
std::string g_path;
// Set once in main before the loop runs, and used by click for its outgoing calls.
GDBusConnection* g_bus = nullptr;

// Every method gets an empty reply, including RegisterStatusNotifierHost and unknown names. Only
// RegisterStatusNotifierItem changes state.
void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* arg = nullptr;
    // "&s" only borrows a pointer into params, so it is copied into a std::string before params
    // goes away.
    g_variant_get(params, "(&s)", &arg);
    std::string item = arg;
    // Items name either their object path (then the sender is the service) or a bus name.
    if (!item.empty() && item[0] == '/') {
      g_service = sender;
      g_path = item;
    } else {
      g_service = item;
      // Example: "org.example.Tray" gives service "org.example.Tray" and path
      // "/StatusNotifierItem". A path "/a/b" sent from ":1.42" gives service ":1.42" and path
      // "/a/b".
      g_path = "/StatusNotifierItem";
    }
    // The destination is null, so the signal is broadcast. Its argument is service and path
    // joined, such as ":1.42/a/b".
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (g_service + g_path).c_str()), nullptr);
    std::printf("registered %s %s\n", g_service.c_str(), g_path.c_str());
    // Flushed at once so a test reading stdout through a pipe sees the line without waiting on
    // buffering.
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// IsStatusNotifierHostRegistered is always true and ProtocolVersion is always 0. Any other
// property name falls through to the item list, which has at most one entry.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  std::string p = property;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!g_service.empty()) g_variant_builder_add(&items, "s", (g_service + g_path).c_str());
  return g_variant_builder_end(&items);
}

// Depth-first search of a dbusmenu layout (ia{sv}av) for the item with this label.
int find_item(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" forms hand back new references to props and children, and both are released before
  // returning.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  // The label must match exactly and case-sensitively. A node is checked before its children, and
  // the loop stops at the first hit, so the first match in pre-order wins. The result is -1 when
  // nothing matches.
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child in the av array is boxed in a variant and is unwrapped before the recursion.
    GVariant* child = g_variant_get_variant(boxed);
    found = find_item(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

// Returns the line to print rather than printing it, and every failure becomes an "error …"
// string.
std::string click(const std::string& label) {
  if (g_service.empty()) return "error no item registered";
  GError* error = nullptr;
  // The item's Menu property gives the object path of its dbusmenu. Each bus call waits at most
  // 5000 ms.
  GVariant* menu = g_dbus_connection_call_sync(
      g_bus, g_service.c_str(), g_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!menu) return std::string("error ") + error->message;
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  std::string menu_path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu);
  const gchar* none[] = {nullptr};
  // Parent 0, depth -1 and an empty property list ask for the whole tree from the root with all
  // properties.
  GVariant* layout = g_dbus_connection_call_sync(
      g_bus, g_service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (!layout) return std::string("error ") + error->message;
  // Child 0 is the layout revision, which is not used here. Child 1 is the root node.
  GVariant* root = g_variant_get_child_value(layout, 1);
  int id = find_item(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  if (id < 0) return "error no item " + label;
  // Sends a "clicked" event with an int32 0 payload and timestamp 0. The null reply type accepts
  // any reply.
  GVariant* done = g_dbus_connection_call_sync(
      g_bus, g_service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!done) return std::string("error ") + error->message;
  g_variant_unref(done);
  return "clicked " + label;
}

}  // namespace

int main() {
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "fake_sni_watcher: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // The object is registered before the name is requested, so calls arriving once the name appears
  // already find a handler.
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // "ready" is printed after the name is acquired, so tests should wait for it. Failing to get the
  // name ends the process with status 1.
  g_bus_own_name_on_connection(
      g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "fake_sni_watcher: cannot own the watcher name\n");
        std::exit(1);
      },
      nullptr, nullptr);
  // Clicks are read on a thread and carried out on the main loop, where the bus calls belong.
  std::thread([loop] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Lines without the "click " prefix are skipped. The label is the rest of the line, so
      // "click Quit" gives "Quit".
      if (line.rfind("click ", 0) != 0) continue;
      // The heap copy is owned by the idle callback, which deletes it after its single run.
      auto* label = new std::string(line.substr(6));
      g_idle_add(
          [](gpointer data) -> gboolean {
            auto* l = static_cast<std::string*>(data);
            std::printf("%s\n", click(*l).c_str());
            std::fflush(stdout);
            delete l;
            return G_SOURCE_REMOVE;
          },
          label);
    }
    // At end of input the loop stops, so closing stdin ends the process with status 0.
    g_main_loop_quit(loop);
  }).detach();
  g_main_loop_run(loop);
  return 0;
}
