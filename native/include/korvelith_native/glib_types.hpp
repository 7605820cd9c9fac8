#pragma once

namespace korvelith_native {

// Registers the D-Bus connection type before our threads race to: GLib deadlocks when one
// thread registers it (the battery/lid watch connecting to the system bus) while another
// initialises a class that needs it (the keyring's secret service). Safe to call again.
void register_shared_glib_types();

}  // namespace korvelith_native
