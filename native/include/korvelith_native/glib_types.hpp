#pragma once

namespace korvelith_native {

// Registers the GLib object types that several of our threads use (D-Bus connections and
// proxies, the secret service). GLib can deadlock when one thread registers a type while
// another initialises a class that needs it, so this runs once, before those threads exist.
// Safe to call more than once.
void register_shared_glib_types();

}  // namespace korvelith_native
