/*
 * Registers GIO's D-Bus connection type with GLib's type system.
 */
#include "korvelith_native/glib_types.hpp"

#include <gio/gio.h>

namespace korvelith_native {

void register_shared_glib_types() { g_type_ensure(G_TYPE_DBUS_CONNECTION); }

}  // namespace korvelith_native
