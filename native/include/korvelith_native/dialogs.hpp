#pragma once

// The platform's own dialogs for choosing files and folders, for messages and for asking
// the owner's consent. A request returns at once; its one answer comes through the
// callback, on any thread. A callback dropped without being called (the dialog could not
// be shown) counts as a cancel. Extensions in filters match in any case.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvelith_native {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenFilesRequest {
  std::optional<std::string> start_folder;
  std::optional<FileFilter> filter;
};

// A chooser for a page's dialog: open (files or a folder, one or several) or save.
struct ChooseRequest {
  std::string parent_window;  // label of the window it belongs to; empty or unknown: none
  std::string title;
  std::optional<std::string> folder_or_file;  // where it opens (a file name for save)
  std::vector<FileFilter> filters;
  bool directory = false;
  bool multiple = false;
  bool save = false;
};

// A message with buttons of the page's choosing.
struct MessageRequest {
  std::string parent_window;
  std::string title;
  std::string message;  // plain text
  std::string kind;     // "info", "warning" or "error"
  std::vector<std::string> buttons;
};

struct ConfirmRequest {
  std::string title;
  std::string message;  // shown as plain text, never as markup
};

class Dialogs {
 public:
  // Local paths of the chosen files, or none when the owner cancelled.
  using FilesAnswer = std::function<void(std::optional<std::vector<std::string>>)>;
  // The chosen folder's local path, or none.
  using FolderAnswer = std::function<void(std::optional<std::string>)>;
  // True when the owner chose "Approve".
  using ConfirmAnswer = std::function<void(bool)>;
  // The chosen paths, empty when the owner cancelled.
  using ChooseAnswer = std::function<void(std::vector<std::string>)>;
  // The pressed button's text, none when the message was closed.
  using MessageAnswer = std::function<void(std::optional<std::string>)>;

  virtual ~Dialogs() = default;
  // An open dialog for several files.
  virtual void pick_files(OpenFilesRequest request, FilesAnswer done) = 0;
  // A choose-folder dialog for one folder.
  virtual void pick_folder(FolderAnswer done) = 0;
  // A warning with the buttons "Approve" (accepting) and "Cancel".
  virtual void confirm(ConfirmRequest request, ConfirmAnswer done) = 0;
  virtual void choose(ChooseRequest request, ChooseAnswer done) = 0;
  virtual void message(MessageRequest request, MessageAnswer done) = 0;
};

// GTK's native file chooser (through the desktop portal where there is one) and a GTK
// message dialog, run on the default GLib main context, which must be the one the
// desktop shell's event loop runs. Without a display every dialog answers as cancelled.
std::shared_ptr<Dialogs> make_gtk_dialogs();

// Answers from a script, for tests and headless hosts: each request takes the next
// answer of its kind in order; with none left it answers as cancelled (a page's chooser
// and message always do).
class ScriptedDialogs : public Dialogs {
 public:
  struct Shown {
    enum class Kind { Files, Folder, Confirm, Choose, Message } kind;
    OpenFilesRequest files;
    ConfirmRequest confirm;
    ChooseRequest choose;
    MessageRequest message;
  };

  void answer_files(std::optional<std::vector<std::string>> paths);
  void answer_folder(std::optional<std::string> path);
  // When `hold` is set the answer is given only when release() is called, so a test can
  // see what is on screen meanwhile.
  void answer_confirm(bool approve, bool hold = false);
  // Gives the oldest held confirmation its answer; false when none is held.
  bool release();

  // Every request so far, in order.
  std::vector<Shown> shown() const;
  // Confirmations shown and not yet answered.
  int open_confirmations() const;

  void pick_files(OpenFilesRequest request, FilesAnswer done) override;
  void pick_folder(FolderAnswer done) override;
  void confirm(ConfirmRequest request, ConfirmAnswer done) override;
  void choose(ChooseRequest request, ChooseAnswer done) override;
  void message(MessageRequest request, MessageAnswer done) override;

 private:
  struct ConfirmScript {
    bool approve;
    bool hold;
  };
  mutable std::mutex mutex_;
  std::deque<std::optional<std::vector<std::string>>> files_;
  std::deque<std::optional<std::string>> folders_;
  std::deque<ConfirmScript> confirms_;
  std::deque<std::pair<bool, ConfirmAnswer>> held_;
  std::vector<Shown> shown_;
  int open_ = 0;
};

}  // namespace korvelith_native
