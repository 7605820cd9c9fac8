#pragma once

// Grants come only from the owner's own choice in a native dialog: the folder and file
// pickers, and the one consent dialog of the core. The dialogs answer on their own
// thread; the awaiting command never blocks a runtime thread.

#include <memory>
#include <mutex>
#include <string>

#include "korvelith_core/runtime.hpp"
#include "korvelith_native/dialogs.hpp"

namespace korvelith_lib {
class AppState;
}
namespace korvelith_lib::ipc {
class Dispatcher;
}

namespace korvelith_lib::access {

// The dialogs the app shows: the platform's by default; tests and headless hosts put a
// scripted set in their place.
class DialogHost {
 public:
  explicit DialogHost(std::shared_ptr<korvelith_native::Dialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  std::shared_ptr<korvelith_native::Dialogs> get() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  void set(std::shared_ptr<korvelith_native::Dialogs> dialogs) {
    std::lock_guard lock(mutex_);
    dialogs_ = std::move(dialogs);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<korvelith_native::Dialogs> dialogs_;
};

// Dialogs for browser tests, which cannot answer the platform's pickers: each folder or
// files picker reads the next unread line of the file at `path` when it opens (a folder,
// a JSON list of files, or `null` to cancel); no line left cancels. A confirmation takes
// the next line when it reads `approve` or `decline` and declines otherwise; other dialogs
// are closed, as a scripted set does.
std::shared_ptr<korvelith_native::Dialogs> dialogs_answered_from(std::string path);

// Asks the owner with a warning dialog ("Approve" / "Cancel"); true when approved. One
// such dialog is on screen at a time, later callers waiting in order. The message is
// shown as plain text. A dialog that cannot be shown counts as not approved.
korvelith_core::rt::Task<bool> native_confirm(AppState& app, std::string title, std::string message);

// Installs pick_files, pick_models_folder and pick_workspace_folder.
void install_picker_commands(ipc::Dispatcher& dispatcher, AppState& app);

}  // namespace korvelith_lib::access
