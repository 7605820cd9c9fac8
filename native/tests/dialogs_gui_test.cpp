// The GTK consent dialog on a real (virtual) display: the page's text is shown as plain
// text, and the buttons answer as labelled.

#include "korvelith_native/dialogs.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
