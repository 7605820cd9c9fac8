// The GTK dialogs on a real (virtual) display: the page's text is shown as plain text,
// the buttons answer as labelled, and nothing runs a loop of its own while one is open.

#include "korvelith_native/dialogs.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

GtkMessageDialog* wait_for_message_dialog() {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration();
    GList* tops = gtk_window_list_toplevels();
    GtkMessageDialog* found = nullptr;
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_MESSAGE_DIALOG(l->data);
    g_list_free(tops);
    if (found) return found;
    g_usleep(10'000);
  }
  return nullptr;
}

std::string button_label(GtkMessageDialog* d, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
  return b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

TEST(GtkDialogs, ConfirmShowsPlainTextAndAnswersItsButtons) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto dialogs = korvelith_native::make_gtk_dialogs();
  for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    std::optional<bool> answer;
    const std::string message = "<b>server</b> %s %n & <i>more</i>";
    dialogs->confirm({"Approve MCP server?", message}, [&](bool a) { answer = a; });
    GtkMessageDialog* d = wait_for_message_dialog();
    ASSERT_NE(d, nullptr);
    gchar* text = nullptr;
    gboolean markup = TRUE;
    g_object_get(d, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_EQ(std::string(text), message);
    EXPECT_FALSE(markup);
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Approve MCP server?");
    EXPECT_EQ(button_label(d, GTK_RESPONSE_ACCEPT), "Approve");
    EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "Cancel");
    gtk_dialog_response(GTK_DIALOG(d), response);
    while (gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, response == GTK_RESPONSE_ACCEPT);
  }
}

TEST(GtkDialogs, MessageAnswersThePressedButtonOverItsWindowWithoutWaiting) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(parent, "main");
  gtk_widget_show(parent);
  auto dialogs = korvelith_native::make_gtk_dialogs();
  struct Case {
    int response;
    std::optional<std::string> answer;
  };
  for (const Case& c : {Case{1, "Later"}, Case{0, "Update"}, Case{GTK_RESPONSE_DELETE_EVENT, std::nullopt}}) {
    bool answered = false;
    std::optional<std::string> answer;
    korvelith_native::MessageRequest request{"main", "Update ready", "Restart <now>?", "warning", {"Update", "Later"}};
    dialogs->message(std::move(request), [&](std::optional<std::string> a) {
      answered = true;
      answer = std::move(a);
    });
    // The request returned at once; the dialog shows from the loop.
    EXPECT_FALSE(answered);
    GtkMessageDialog* d = wait_for_message_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(parent));
    gchar* secondary = nullptr;
    g_object_get(d, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(secondary, "Restart <now>?");
    g_free(secondary);
    EXPECT_EQ(button_label(d, 0), "Update");
    EXPECT_EQ(button_label(d, 1), "Later");
    gtk_dialog_response(GTK_DIALOG(d), c.response);
    while (gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer, c.answer);
  }
  gtk_widget_destroy(parent);
}

}  // namespace
