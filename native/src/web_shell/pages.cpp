// The pages' side of the shell: the app's URI scheme, the one script message handler
// through which a page calls the core, and the events the core sends to pages.

#include "web_shell/shell.hpp"

#include "korvelith_core/json.hpp"

#include <libsoup/soup.h>

#include <atomic>

namespace korvelith_native::gtk {

void GtkWebShell::send_event(std::string window, std::string name, std::string payload_json) {
  invoke_on_main([this, window = std::move(window), name = std::move(name),
                  payload = std::move(payload_json)] {
    for (auto& [label, w] : windows_) {
      if (!window.empty() && label != window) continue;
      call_page_deliver(w.get(), kDeliverEvent, name, payload);
    }
  });
}

void GtkWebShell::send_channel(std::string window, std::string id, std::string payload_json) {
  invoke_on_main([this, window = std::move(window), id = std::move(id), payload = std::move(payload_json)] {
    if (Window* w = find(window)) call_page_deliver(w, kDeliverChannel, id, payload);
  });
}

// Runs before any page script: names the window, says whether tests drive it, and queues
// events that arrive before the page's IPC module has taken over delivery.
void GtkWebShell::install_page_script(WebKitUserContentManager* content, const std::string& label, bool test_hooks) {
  std::string source =
      "(() => {\n"
      "  const queue = [];\n"
      "  window.__korvelithWindow = " + korvelith_core::json::dump(korvelith_core::json::Json(label)) + ";\n" +
      (test_hooks ? "  window.__korvelithTestHooks = true;\n" : "") +
      "  window.__korvelithQueue = queue;\n"
      "  window.__korvelithDeliver = (name, payload) => { queue.push([name, payload]); };\n"
      "})();\n";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Channel messages are not queued: a page opens a channel only once its IPC module runs.
const char* const GtkWebShell::kDeliverEvent =
    "if (typeof window.__korvelithDeliver === 'function') window.__korvelithDeliver(name, payload);";
const char* const GtkWebShell::kDeliverChannel =
    "if (typeof window.__korvelithChannel === 'function') window.__korvelithChannel(name, payload);";

void GtkWebShell::call_page_deliver(Window* w, const char* body, const std::string& name, const std::string& payload) {
  if (!is_own_page(webkit_web_view_get_uri(w->view))) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", name.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(
      w->view, body, -1, args, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      nullptr);
}

gboolean GtkWebShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWebShell* shell = w->shell;
  // The handler exists in every frame of the view; only the main frame of our own
  // origin may speak to the core. Frames cannot load at all under the pages' policy
  // (frame-src 'none'), so a page of our origin in the view's main frame is the sender.
  if (!is_own_page(webkit_web_view_get_uri(w->view)) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "message refused");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  if (!shell->options_.handlers.message) {
    webkit_script_message_reply_return_error_message(reply, "no message handler");
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  shell->options_.handlers.message(
      w->label, std::move(message), [reply, context, answered](std::string answer) {
        if (answered->exchange(true)) return;
        invoke_on_main([reply, context, answer = std::move(answer)] {
          JSCValue* result = jsc_value_new_string(context, answer.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
  return TRUE;
}

void GtkWebShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GtkWebShell* shell = GtkWebShell::current();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  SchemeResponse res;
  if (!shell || !shell->options_.handlers.serve) {
    res = {503, "text/plain", "no page server", {}};
  } else if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    res = {405, "text/plain", "method not allowed", {}};
  } else if (view && shell->view_label(view).empty()) {
    res = {403, "text/plain", "not one of the app's windows", {}};
  } else {
    const char* path = webkit_uri_scheme_request_get_path(request);
    res = shell->options_.handlers.serve(path ? path : "/");
  }
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  if (!res.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header set replaces the response's own, Content-Type included.
  if (!res.content_type.empty()) soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  for (auto& [name, value] : res.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string GtkWebShell::view_label(WebKitWebView* view) const {
  for (auto& [label, w] : windows_) {
    if (w->view == view) return label;
  }
  return {};
}

}  // namespace korvelith_native::gtk
