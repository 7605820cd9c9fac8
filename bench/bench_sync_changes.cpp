// Pages through a change log of 100,000 entries (25,000 each of workspaces, folders,
// conversations and messages, pushed in batches of 10,000) with pages of 2,000 changes:
// milliseconds per page, parents included. Then the store's side of a device's first sync
// of 1,000 chats of 20 messages, read in the app's pages of 500: the whole read and the
// milliseconds per page. Both rows time the hub's side only; the device applying the pages
// to its chat files is in bench/first_sync.mjs, which times the whole first sync.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvelith_testing/testing.hpp"
#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

namespace model = korvelithd::sync::model;

namespace {

struct Paged {
  std::vector<double> ms;
  std::size_t changes = 0, parents = 0;
};

// Reads the whole log from cursor 0 in pages of `limit`; false after printing a failure.
bool read_all(korvelithd::sync::store::Store& store, std::uint64_t limit, Paged& out) {
  std::int64_t since = 0;
  for (bool more = true; more;) {
    const auto start = std::chrono::steady_clock::now();
    auto page = store.changes(since, limit, std::nullopt);
    out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!page) {
      std::fprintf(stderr, "changes: %s\n", page.error().c_str());
      return false;
    }
    out.changes += page->changes.size();
    out.parents += page->parents.size();
    since = page->next;
    more = page->has_more;
  }
  return true;
}

double sum(const std::vector<double>& ms) {
  double total = 0;
  for (double m : ms) total += m;
  return total;
}

// 1,000 chats of 20 messages, each chat pushed with its messages as the app pushes them; the
// hub's reading of the pages only, not the device's applying of them.
int first_sync_of_chats() {
  constexpr int kChats = 1000;
  constexpr int kMessages = 20;
  constexpr std::int64_t kNow = 1'700'000'000'000;
  korvelith_testing::TempDir dir;
  auto store = korvelithd::sync::store::Store::open(dir / "korvelith-sync.sqlite3");
  auto blobs = korvelithd::sync::assets::AssetStore::open(dir / "assets");
  if (!store || !blobs) {
    std::fprintf(stderr, "open: %s\n", (store ? blobs.error() : store.error()).c_str());
    return 1;
  }
  for (int c = 0; c < kChats; ++c) {
    const std::string id = "chat-" + std::to_string(c);
    model::PushBatch batch;
    batch.device_id = "bench-device";
    batch.conversations.push_back({id, std::nullopt, std::nullopt, "Chat " + std::to_string(c), std::nullopt, std::nullopt,
                                   std::nullopt, "laptop", kNow, kNow + kMessages, {kNow, kNow}});
    for (int m = 0; m < kMessages; ++m) {
      std::string words;
      for (int w = 0; w < 8; ++w) words += "Some words of the chat. ";
      batch.messages.push_back(model::Json{{"id", id + "-m" + std::to_string(m)},
                                           {"conversation_id", id},
                                           {"role", m % 2 ? "assistant" : "user"},
                                           {"created_at", kNow + m},
                                           {"content", "Message " + std::to_string(m) + " of " + id + ". " + words}});
    }
    auto pushed = store->push(batch, kNow, *blobs);
    if (!pushed) {
      std::fprintf(stderr, "push: %s\n", pushed.error().c_str());
      return 1;
    }
  }
  Paged paged;
  if (!read_all(*store, 500, paged)) return 1;
  std::printf("sync changes, first sync of %d chats of %d messages: %zu pages of up to 500 over %zu entries "
              "(%zu parents): %.1f ms in all, %.2f ms per page (max %.2f)\n",
              kChats, kMessages, paged.ms.size(), paged.changes, paged.parents, sum(paged.ms),
              sum(paged.ms) / static_cast<double>(paged.ms.size()), *std::max_element(paged.ms.begin(), paged.ms.end()));
  return 0;
}

}  // namespace

int main() {
  constexpr int kBatches = 10;
  constexpr int kEach = 2500;
  constexpr std::int64_t kNow = 1'700'000'000'000;
  korvelith_testing::TempDir dir;
  auto store = korvelithd::sync::store::Store::open(dir / "korvelith-sync.sqlite3");
  auto blobs = korvelithd::sync::assets::AssetStore::open(dir / "assets");
  if (!store || !blobs) {
    std::fprintf(stderr, "open: %s\n", (store ? blobs.error() : store.error()).c_str());
    return 1;
  }
  for (int b = 0; b < kBatches; ++b) {
    model::PushBatch batch;
    batch.device_id = "bench-device";
    for (int j = 0; j < kEach; ++j) {
      const std::string n = std::to_string(b * kEach + j);
      batch.workspaces.push_back({"w" + n, "Workspace " + n, "#a0b0c0", j + 0.5, false, kNow, {1, 2, 3, 4}});
      batch.folders.push_back({"f" + n, "w" + n, "Folder " + n, 1.25, kNow, {5, 6}});
      batch.conversations.push_back({"c" + n, "w" + n, "f" + n, "Conversation " + n, "openai", "gpt", std::nullopt,
                                     "phone", kNow, kNow + 1, {7, 8}});
      batch.messages.push_back(model::Json{{"id", "m" + n},
                                           {"conversation_id", "c" + n},
                                           {"role", "assistant"},
                                           {"created_at", kNow + 2},
                                           {"content", "Message number " + n + " with a few more words in it."}});
    }
    auto pushed = store->push(batch, kNow, *blobs);
    if (!pushed) {
      std::fprintf(stderr, "push: %s\n", pushed.error().c_str());
      return 1;
    }
  }

  Paged paged;
  if (!read_all(*store, 2000, paged)) return 1;
  const auto& ms = paged.ms;
  std::printf("sync changes: %zu pages of up to 2000 over %zu entries (%zu parents): %.2f ms per page "
              "(min %.2f, max %.2f)\n",
              ms.size(), paged.changes, paged.parents, sum(ms) / static_cast<double>(ms.size()),
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
  return first_sync_of_chats();
}
