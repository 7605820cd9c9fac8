// Strict decoding of a generated 16 MiB push body (workspaces, folders, conversations with
// model references, message bodies and tombstones), in MB/s, next to nlohmann's parse of
// the same bytes into a generic value for scale.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvelith_core/decode.hpp"
#include "korvelith_testing/sync_records.hpp"

namespace kd = korvelith_core::decode;
using korvelith_testing::sync::PushBatch;

namespace {

// Five arrays grow side by side, one record of each kind per step, and records of one step refer
// to each other: message m7 belongs to conversation c7, which sits in folder f7 of workspace w7.
// The size is tested before a step and leaves out the envelope, so the result comes out a little
// longer than `target`.
std::string body(std::size_t target) {
  std::string out = R"({"device_id":"bench-device","device_name":"Bench","batch_id":"b-1","cursor":42,)";
  auto n = [](std::size_t i) { return std::to_string(i); };
  std::string ws = "\"workspaces\":[", fs = "\"folders\":[", cs = "\"conversations\":[", ms = "\"messages\":[",
              ts = "\"tombstones\":[";
  for (std::size_t i = 0; ws.size() + fs.size() + cs.size() + ms.size() + ts.size() < target; ++i) {
    // No comma before the first record, since JSON allows none there. The parentheses after `sep`
    // make the right side a std::string first; two plain literals could not be added.
    const char* sep = i ? "," : "";
    // The index runs straight into ".5", so record 3 gets sort_order 3.5 and the number parser
    // meets fractions as well as integers.
    ws += sep + (R"({"id":"w)" + n(i) + R"(","name":"Workspace )" + n(i) +
                 R"(","color":"#a0b0c0","sort_order":)" + n(i) + R"(.5,"archived":false,"created_at":1700000000000,)"
                 R"("clock":{"name":1,"color":2,"sort_order":3,"archived":4}})");
    fs += sep + (R"({"id":"f)" + n(i) + R"(","workspace_id":"w)" + n(i) + R"(","name":"Folder","sort_order":1.25,)"
                 R"("created_at":1700000000001,"clock":{"name":5,"sort_order":6}})");
    cs += sep + (R"({"id":"c)" + n(i) + R"(","workspace_id":"w)" + n(i) + R"(","folder_id":"f)" + n(i) +
                 R"(","title":"A conversation about \"things\"","provider_id":"openai","model":"gpt",)"
                 R"("model_ref":{"kind":"remote","params":[1,2.5,{"deep":[true,null]}]},"origin_device":"phone",)"
                 R"("created_at":1700000000002,"updated_at":1700000000003,"clock":{"title":7,"folder_id":8}})");
    ms += sep + (R"({"id":"m)" + n(i) + R"(","conversation_id":"c)" + n(i) +
                 R"(","role":"assistant","created_at":1700000000004,"content":[{"type":"text","text":"H\u00e9llo, )"
                 R"(this is message number )" + n(i) + R"( with a line\nbreak and some more words to make it long."}]})");
    ts += sep + (R"({"kind":"message","id":"old)" + n(i) + R"(","deleted_at":1700000000005,"conversation_id":"c)" +
                 n(i) + R"("})");
  }
  return out + ws + "]," + fs + "]," + cs + "]," + ms + "]," + ts + "]}";
}

template <class F>
double best_seconds(F&& f) {
  // Starts above any real run, so the first time replaces it. The fastest of five is kept because
  // interruptions only ever add time.
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string text = body(16u << 20);
  // Decimal megabytes: 16 MiB is 16,777,216 bytes and prints as 16.8.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::size_t records = 0;
  // The batch dies inside the lambda, so freeing its records is part of the measured time.
  double decode = best_seconds([&] {
    auto batch = kd::from_bytes<PushBatch>(text);
    if (!batch) {
      std::fprintf(stderr, "decode failed: %s\n", batch.error().text().c_str());
      std::exit(1);
    }
    records = batch->workspaces.size() + batch->folders.size() + batch->conversations.size() +
              batch->messages.size() + batch->tombstones.size();
  });
  double generic = best_seconds([&] { (void)korvelith_core::json::Json::parse(text); });
  std::printf("decode push body: %.1f MB, %zu records\n", mb, records);
  std::printf("  strict decode into records: %.0f MB/s\n", mb / decode);
  std::printf("  generic parse (nlohmann):   %.0f MB/s\n", mb / generic);
}
