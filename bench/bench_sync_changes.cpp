// Pages through a change log of 100,000 entries (25,000 each of workspaces, folders,
// conversations and messages, pushed in batches of 10,000) with pages of 2,000 changes:
// milliseconds per page, parents included.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvelith_testing/testing.hpp"
#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

namespace model = korvelithd::sync::model;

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

  std::vector<double> ms;
  std::size_t changes = 0, parents = 0;
  std::int64_t since = 0;
  for (bool more = true; more;) {
    const auto start = std::chrono::steady_clock::now();
    auto page = store->changes(since, 2000, std::nullopt);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!page) {
      std::fprintf(stderr, "changes: %s\n", page.error().c_str());
      return 1;
    }
    changes += page->changes.size();
    parents += page->parents.size();
    since = page->next;
    more = page->has_more;
  }
  double total = 0;
  for (double m : ms) total += m;
  std::printf("sync changes: %zu pages of up to 2000 over %zu entries (%zu parents): %.2f ms per page "
              "(min %.2f, max %.2f)\n",
              ms.size(), changes, parents, total / static_cast<double>(ms.size()), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()));
  return 0;
}
