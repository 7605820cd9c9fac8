// GTK 3 dialogs: GtkFileChooserNative (the desktop portal's chooser where there is one)
// and GtkMessageDialog for messages and confirmations. Every dialog is built and shown on the
// default main context and answers from its "response" signal; nothing waits in a
// nested loop.

#include "korvelith_native/dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <utility>

namespace korvelith_native {

namespace {

void on_main(std::function<void()> fn) {
  // The callable moves to the heap because it may have to outlive this call: GLib runs it at once
  // when the calling thread owns the default context, and otherwise from a later iteration of that
  // context. The destroy notify deletes it in both cases.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run is all the closures passed here can take: they move their callback out, so a
        // second run would find it empty.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GTK has been opened on a display; otherwise no dialog can be shown and nothing would
// ever run the main context.
bool have_display() { return gdk_display_get_default() != nullptr; }

// GTK's patterns are case-sensitive; the extension is matched in any case.
std::string any_case_pattern(const std::string& ext) {
  // "mp3" becomes "*.[mM][pP]3" and "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]".
  std::string pattern = "*.";
  // The bytes are read as unsigned char because std::isalpha and std::toupper are undefined for
  // negative values, which plain char can hold for non-ASCII text.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A glob character inside brackets stands for itself, so "c*" matches a literal star and not
      // any ending.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Gives nothing for a null file and for one without a local path, such as a remote location. The
// caller keeps its reference to the file; the string GLib allocates is copied and freed here.
std::optional<std::string> local_path(GFile* file) {
  if (!file) return std::nullopt;
  char* path = g_file_get_path(file);
  if (!path) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

// The app's window with this label (the shell names each toolkit window by its label).
GtkWindow* window_labelled(const std::string& label) {
  // An empty label means no parent, and so does a label that matches no window: both give null,
  // which GTK takes as a dialog without a parent.
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (GTK_IS_WINDOW(it->data) && label == gtk_widget_get_name(GTK_WIDGET(it->data))) {
      found = GTK_WINDOW(it->data);
      break;
    }
  }
  // The list belongs to this function but the windows in it do not, so the list alone is freed and
  // the result is a borrowed pointer.
  g_list_free(all);
  return found;
}

void add_filter(GtkFileChooser* fc, const FileFilter& f) {
  // A new filter has a floating reference, which the chooser takes over when the filter is added;
  // nothing is left to release here.
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
  gtk_file_chooser_add_filter(fc, filter);
}

std::vector<std::string> chosen_paths(GtkFileChooser* fc) {
  std::vector<std::string> out;
  // The list and a reference to each file in it are handed over, and g_slist_free_full gives back
  // both. Files without a local path are left out, so an accepted choice can yield fewer paths
  // than files, or none.
  GSList* files = gtk_file_chooser_get_files(fc);
  for (GSList* f = files; f; f = f->next)
    if (auto path = local_path(G_FILE(f->data))) out.push_back(std::move(*path));
  g_slist_free_full(files, g_object_unref);
  return out;
}

// Carries the completion callback through the signal's untyped data pointer. It is allocated when
// the signal is connected, and the response handler takes it into a unique_ptr, which frees it
// after the answer.
template <typename Answer>
struct Pending {
  Answer done;
};

// Tells a cancelled dialog (nullopt) from an accepted one (a list, even if empty).
void files_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Dialogs::FilesAnswer>> p(static_cast<Pending<Dialogs::FilesAnswer>*>(data));
  std::optional<std::vector<std::string>> answer;
  // The paths are read before the unref below, which gives up the reference that came from
  // creating the chooser.
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_paths(GTK_FILE_CHOOSER(dialog));
  g_object_unref(dialog);
  p->done(std::move(answer));
}

// Unlike files_response, a cancelled dialog answers with an empty list, the same as an accepted
// one without local paths.
void choose_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Dialogs::ChooseAnswer>> p(static_cast<Pending<Dialogs::ChooseAnswer>*>(data));
  std::vector<std::string> answer;
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_paths(GTK_FILE_CHOOSER(dialog));
  g_object_unref(dialog);
  p->done(std::move(answer));
}

// The buttons answer with their index; a closed message answers with a negative code.
struct PendingMessage {
  std::vector<std::string> buttons;
  Dialogs::MessageAnswer done;
};

void message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingMessage> p(static_cast<PendingMessage*>(data));
  // GTK itself owns top-level widgets, so the message is destroyed, where the native choosers are
  // unreferenced. The labels live in the pending record and survive this.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // With buttons "Yes" and "No", response 1 answers "No", while 2 or GTK_RESPONSE_DELETE_EVENT
  // answers nullopt.
  if (response < 0 || static_cast<std::size_t>(response) >= p->buttons.size()) return p->done(std::nullopt);
  p->done(p->buttons[static_cast<std::size_t>(response)]);
}

void folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Dialogs::FolderAnswer>> p(static_cast<Pending<Dialogs::FolderAnswer>*>(data));
  std::optional<std::string> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    // This returns a new reference or null. local_path accepts null, but g_object_unref does not,
    // hence the check before releasing it.
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    answer = local_path(file);
    if (file) g_object_unref(file);
  }
  g_object_unref(dialog);
  p->done(std::move(answer));
}

void confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<Dialogs::ConfirmAnswer>> p(static_cast<Pending<Dialogs::ConfirmAnswer>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Approval needs the accept button; Cancel, Escape and closing the window all count as a
  // refusal.
  p->done(response == GTK_RESPONSE_ACCEPT);
}

class GtkDialogs final : public Dialogs {
 public:
  void pick_files(OpenFilesRequest request, FilesAnswer done) override {
    // Without a display the callback runs right here, before pick_files returns; otherwise it runs
    // later, from the response handler.
    if (!have_display()) return done(std::nullopt);
    // The lambda is mutable so that the callback can be moved out of it into the pending record.
    on_main([request = std::move(request), done = std::move(done)]() mutable {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      auto* fc = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(fc, TRUE);
      if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
      if (request.filter) add_filter(fc, *request.filter);
      // Connected before the dialog is shown, so that no response can come without a handler to
      // free the record and answer.
      g_signal_connect(chooser, "response", G_CALLBACK(files_response),
                       new Pending<FilesAnswer>{std::move(done)});
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  void pick_folder(FolderAnswer done) override {
    if (!have_display()) return done(std::nullopt);
    on_main([done = std::move(done)]() mutable {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      g_signal_connect(chooser, "response", G_CALLBACK(folder_response),
                       new Pending<FolderAnswer>{std::move(done)});
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  void confirm(ConfirmRequest request, ConfirmAnswer done) override {
    // Nobody can be asked, so the answer is a refusal.
    if (!have_display()) return done(false);
    on_main([request = std::move(request), done = std::move(done)]() mutable {
      // "%s" keeps the message plain text: no format directives, no markup.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                                 "%s", request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Approve", GTK_RESPONSE_ACCEPT);
      // Enter activates Cancel, so a stray key press does not approve.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      // The dialog has no parent to stay in front of, so the window manager is asked to keep it
      // above other windows.
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(confirm_response),
                       new Pending<ConfirmAnswer>{std::move(done)});
      gtk_widget_show_all(dialog);
    });
  }

  void choose(ChooseRequest request, ChooseAnswer done) override {
    if (!have_display()) return done({});
    on_main([request = std::move(request), done = std::move(done)]() mutable {
      // Save wins when both save and directory are set.
      GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
      // The parent is looked up inside the lambda because walking GTK's windows belongs on the
      // main context's thread.
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          request.title.empty() ? nullptr : request.title.c_str(), window_labelled(request.parent_window), action,
          request.save ? "_Save" : "_Open", "_Cancel");
      GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      // GTK does not allow multiple selection in save mode, so save turns it off.
      gtk_file_chooser_set_select_multiple(fc, request.multiple && !request.save);
      if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (request.folder_or_file) {
        std::filesystem::path where(*request.folder_or_file);
        // With an error code, a path that does not exist simply counts as no directory; the other
        // overload could throw through GLib's C frames.
        std::error_code ec;
        if (std::filesystem::is_directory(where, ec)) {
          gtk_file_chooser_set_current_folder(fc, where.c_str());
        } else {
          // "/tmp/out/report.txt" opens "/tmp/out", and a save dialog also suggests "report.txt".
          // A bare "report.txt" has no parent, so the starting folder is left to GTK.
          if (where.has_parent_path()) gtk_file_chooser_set_current_folder(fc, where.parent_path().c_str());
          if (request.save) gtk_file_chooser_set_current_name(fc, where.filename().c_str());
        }
      }
      for (const auto& filter : request.filters) add_filter(fc, filter);
      g_signal_connect(chooser, "response", G_CALLBACK(choose_response),
                       new Pending<ChooseAnswer>{std::move(done)});
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  void message(MessageRequest request, MessageAnswer done) override {
    if (!have_display()) return done(std::nullopt);
    on_main([request = std::move(request), done = std::move(done)]() mutable {
      // A kind other than "error" or "warning" is shown as information.
      GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                            : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
      GtkWidget* dialog = gtk_message_dialog_new(window_labelled(request.parent_window), GTK_DIALOG_MODAL, type,
                                                 GTK_BUTTONS_NONE, "%s", request.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
      // Each button's index is its response code. Indexes start at 0 and GTK's own codes are
      // negative, so message_response can tell them apart.
      for (std::size_t i = 0; i < request.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<int>(i));
      // The labels are moved out only now, after the loop above has read them; their order must
      // stay the same for the indexes to fit.
      auto* pending = new PendingMessage{std::move(request.buttons), std::move(done)};
      g_signal_connect(dialog, "response", G_CALLBACK(message_response), pending);
      gtk_widget_show_all(dialog);
    });
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace korvelith_native
