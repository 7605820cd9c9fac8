// The set-up builds the real llama-server; this proves it loads our tiny model and
// streams a chat completion over loopback.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvelith_testing/llama_server.hpp"
#include "korvelith_testing/testing.hpp"

namespace fs = std::filesystem;

namespace {

// libcurl calls this once for each piece of the body that arrives. Returning fewer bytes than it
// was given makes curl abort the transfer, so the full size * n is reported back.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
};

// A transfer that fails leaves status at 0, so a check for 200 covers both an unreachable server
// and an HTTP error. A null post_body makes a GET. curl keeps only the pointer to the POST text,
// so the string must live until the transfer ends.
Response request(const std::string& url, const std::string* post_body, long timeout_s) {
  Response r;
  CURL* c = ::curl_easy_init();
  curl_slist* headers = ::curl_slist_append(nullptr, "Content-Type: application/json");
  ::curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  ::curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  ::curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  ::curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (post_body) {
    ::curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    ::curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  if (::curl_easy_perform(c) == CURLE_OK) {
    ::curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle owns this string and frees it in cleanup, so it is copied before that. It stays
    // null when the response had no such header.
    char* ct = nullptr;
    ::curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  }
  ::curl_slist_free_all(headers);
  ::curl_easy_cleanup(c);
  return r;
}

}  // namespace

TEST(LlamaServerSmoke, LoadsTinyModelAndStreamsChatCompletion) {
  const fs::path server = korvelith_testing::sidecar_dir() / "llama-server";
  ASSERT_TRUE(fs::exists(server)) << server << " is missing: run scripts/setup";

  const korvelith_testing::TinyLlamaServer llama;
  ASSERT_TRUE(llama.healthy()) << "llama-server did not turn healthy; its log:\n" << llama.log();
  const std::string base = llama.base();

  const std::string body = R"({"messages":[{"role":"user","content":"Hello"}],)"
                           R"("stream":true,"max_tokens":8,"temperature":0})";
  const Response r = request(base + "/v1/chat/completions", &body, 120);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.content_type.find("text/event-stream"), std::string::npos) << r.content_type;

  std::vector<std::string> events;
  size_t pos = 0;
  // Walks the event stream line by line. For "data: [DONE]\n" at pos 0, end is 12 and substr(6, 12
  // - 0 - 6) gives "[DONE]". A last line without a newline is taken to the end of the body.
  while ((pos = r.body.find("data: ", pos)) != std::string::npos) {
    const size_t end = r.body.find('\n', pos);
    std::string event = r.body.substr(pos + 6, end == std::string::npos ? end : end - pos - 6);
    if (!event.empty() && event.back() == '\r') event.pop_back();
    events.push_back(std::move(event));
    pos = end == std::string::npos ? r.body.size() : end;
  }
  // Two is the minimum: one chunk and the closing marker.
  ASSERT_GE(events.size(), 2u) << r.body;
  EXPECT_EQ(events.back(), "[DONE]") << r.body;
  EXPECT_NE(events.front().find("chat.completion.chunk"), std::string::npos) << events.front();
}
