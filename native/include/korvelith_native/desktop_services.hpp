#pragma once

// Desktop services outside the windows: showing a notification through the desktop's
// notification service, opening an address in the owner's default handler, and showing a
// file in the file manager. Callable from any thread; the first two block briefly, the
// last returns at once.

#include <expected>
#include <functional>
#include <string>

namespace korvelith_native {

// Through the session bus's notification service (org.freedesktop.Notifications), under
// the application's name. The body is plain text: for a service that reads bodies as
// markup (it lists "body-markup", asked once) its "&", "<" and ">" are escaped. Fails when
// no such service answers.
std::expected<void, std::string> show_notification(const std::string& app_name, const std::string& title,
                                                   const std::string& body);

// Calls `action` on the thread that called this (its main loop) each time the owner acts
// on one of the notifications shown above: "tap" for a click on the notification itself,
// else the action's key. Once per process.
void on_notification_action(std::function<void(const std::string& action)> action);

// The owner's default handler for the address's scheme (a browser, a mail client).
std::expected<void, std::string> open_uri(const std::string& uri);

// The file: address of a local path, escaped as the desktop's handlers take it.
std::string file_uri(const std::string& path);

// Asks the file manager to show `path` selected (org.freedesktop.FileManager1 on the
// session bus) without waiting for it; when no file manager answers, opens the path's
// folder in the default handler instead, and a failure of that is logged. Fails at once
// only while 8 earlier requests are still unanswered.
std::expected<void, std::string> reveal_in_file_manager(const std::string& path);

}  // namespace korvelith_native
