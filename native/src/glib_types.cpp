#include "korvelith_native/glib_types.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace korvelith_native {

void register_shared_glib_types() {
  g_type_ensure(G_TYPE_DBUS_CONNECTION);
  g_type_ensure(G_TYPE_DBUS_PROXY);
  g_type_ensure(G_TYPE_DBUS_OBJECT_MANAGER_CLIENT);
  g_type_ensure(SECRET_TYPE_SERVICE);
}

}  // namespace korvelith_native
