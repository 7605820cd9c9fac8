// One push of 10,000 records (2,500 each of workspaces, folders, conversations and
// messages) into a new sync database on disk: records per second and the push's time.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_testing/testing.hpp"
#include "korvelithd/sync/model.hpp"
#include "korvelithd/sync/store.hpp"

namespace model = korvelithd::sync::model;

int main() {
  constexpr int kEach = 2500;
  constexpr std::int64_t kNow = 1'700'000'000'000;
  model::PushBatch batch;
  batch.device_id = "bench-device";
  batch.batch_id = "bench-batch";
  for (int i = 0; i < kEach; ++i) {
    // One number ties the four records together: folder f7 is in workspace w7, conversation c7 is
    // in both, and message m7 is in c7. Every parent is therefore in the same batch as its child.
    const std::string n = std::to_string(i);
    batch.workspaces.push_back({"w" + n, "Workspace " + n, "#a0b0c0", i + 0.5, false, kNow, {1, 2, 3, 4}});
    batch.folders.push_back({"f" + n, "w" + n, "Folder " + n, 1.25, kNow, {5, 6}});
    batch.conversations.push_back({"c" + n, "w" + n, "f" + n, "Conversation " + n, "openai", "gpt",
                                   model::Json::parse(R"({"kind":"remote","params":[1,2.5]})"), "phone", kNow,
                                   kNow + 1, {7, 8}});
    // Messages are pushed as plain JSON, unlike the other three kinds. Each names the same image
    // by a 64-character digest, and nothing here puts that image into the asset store.
    batch.messages.push_back(model::Json{{"id", "m" + n},
                                         {"conversation_id", "c" + n},
                                         {"role", "assistant"},
                                         {"created_at", kNow + 2},
                                         {"content", "Message number " + n + " with a few more words in it."},
                                         {"images", model::Json::array({{{"sha256", std::string(64, 'a')}}})}});
  }
  // Declared before the stores, so it is destroyed after them and they are closed before the
  // folder goes.
  korvelith_testing::TempDir dir;
  auto store = korvelithd::sync::store::Store::open(dir / "korvelith-sync.sqlite3");
  auto blobs = korvelithd::sync::assets::AssetStore::open(dir / "assets");
  if (!store || !blobs) {
    std::fprintf(stderr, "open: %s\n", (store ? blobs.error() : store.error()).c_str());
    return 1;
  }
  // Building the batch and opening both stores stay outside the measured time.
  const auto start = std::chrono::steady_clock::now();
  auto result = store->push(batch, kNow, *blobs);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "push: %s\n", result.error().c_str());
    return 1;
  }
  // Four kinds of record per pass of the loop above, kept in step with it by hand.
  const double records = 4.0 * kEach;
  // The aim is only printed; a slower push still exits with 0.
  std::printf("sync push: %.0f records in %.3f s, %.0f records/s (aim: within 1 s)\n", records, seconds,
              records / seconds);
  return 0;
}
